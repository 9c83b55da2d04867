// The dispatch interface between the test bed and a video control: members are reached by number
// (methods invoked, properties put and got), values travel as tagged variants, and the control
// reports events by number to one sink. Nothing here knows a particular control.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vsp::testbed {

using DispId = int32_t;
using Bytes = std::vector<uint8_t>;

enum class DispKind { Method, PropertyGet, PropertyPut };

// The value types that cross the interface. Str is an 8-bit string; Bytes a one-dimensional
// byte array; Ref a value passed by reference (which may be missing).
enum class VarType { Empty, Bool, I2, I4, Str, Bytes, Ref };

class DispValue;
// A value passed by reference, as an event hands over a frame; null when none is given.
struct VarRef {
  std::shared_ptr<const DispValue> target;
  bool operator==(const VarRef& other) const;
};

class DispValue {
 public:
  DispValue() = default;
  DispValue(bool v) : v_(v) {}
  DispValue(int16_t v) : v_(v) {}
  DispValue(int32_t v) : v_(v) {}
  DispValue(std::string v) : v_(std::move(v)) {}
  DispValue(const char* v) : v_(std::string(v)) {}
  DispValue(Bytes v) : v_(std::move(v)) {}
  DispValue(VarRef v) : v_(std::move(v)) {}
  static DispValue RefTo(DispValue target) {
    return VarRef{std::make_shared<const DispValue>(std::move(target))};
  }

  VarType type() const { return VarType(v_.index()); }
  bool IsEmpty() const { return type() == VarType::Empty; }
  // Accessors for a value of the matching type (precondition: type() says so).
  bool AsBool() const { return std::get<bool>(v_); }
  int16_t AsI2() const { return std::get<int16_t>(v_); }
  int32_t AsI4() const { return std::get<int32_t>(v_); }
  const std::string& AsStr() const { return std::get<std::string>(v_); }
  const Bytes& AsBytes() const { return std::get<Bytes>(v_); }
  const VarRef& AsRef() const { return std::get<VarRef>(v_); }

  bool operator==(const DispValue& other) const { return v_ == other.v_; }

 private:
  // The alternatives in VarType's order.
  std::variant<std::monostate, bool, int16_t, int32_t, std::string, Bytes, VarRef> v_;
};

// Converts a value to `to` the way an automation call coerces its arguments: numbers and bools
// into each other (within range; true is 1), decimal text into numbers and back, an empty value
// into 0, false or "", and a value into a reference to it. nullopt when it does not convert.
std::optional<DispValue> ChangeType(const DispValue& value, VarType to);

// A short description of a value for logs and test messages, e.g. I4(80) or Str("admin").
std::string Describe(const DispValue& value);

enum class DispStatus {
  Ok,
  MemberNotFound,  // no member of that number and kind
  BadParamCount,   // wrong number of arguments
  TypeMismatch,    // an argument does not convert to the member's type
  Exception,       // the member ran and failed; the description says why
};

struct DispResult {
  DispStatus status = DispStatus::Ok;
  DispValue value;          // the member's result, Empty for none
  std::string description;  // for Exception: what went wrong, as the user should read it

  bool ok() const { return status == DispStatus::Ok; }
  static DispResult Value(DispValue v) { return {DispStatus::Ok, std::move(v), {}}; }
  static DispResult Fail(DispStatus status) { return {status, {}, {}}; }
  static DispResult Raise(std::string text) { return {DispStatus::Exception, {}, std::move(text)}; }
};

const char* StatusText(DispStatus status);

// Where a control delivers its events: one call per event, arguments in order.
class IDispatchEventSink {
 public:
  virtual ~IDispatchEventSink() = default;
  virtual void OnEvent(DispId id, const std::vector<DispValue>& args) = 0;
};

// A control as the host sees it.
class IDispatchControl {
 public:
  virtual ~IDispatchControl() = default;
  // Invokes member `id` as `kind`. A property put takes the new value as its one argument.
  virtual DispResult Invoke(DispId id, DispKind kind, const std::vector<DispValue>& args) = 0;
  // Sets the one sink that receives events (nullptr: none). Events are delivered on the thread
  // the control runs on.
  virtual void Advise(IDispatchEventSink* sink) = 0;
};

// Checks `args` against the declared parameter types and converts each to its type. On failure
// `status` is BadParamCount or TypeMismatch.
std::optional<std::vector<DispValue>> CoerceArgs(const std::vector<VarType>& params,
                                                 const std::vector<DispValue>& args,
                                                 DispStatus* status);

}  // namespace vsp::testbed
