/*
 * Converts, compares and describes the values passed to and from a control. CoerceArgs checks the
 * argument count and then sends each argument through ChangeType, which uses NumberOf as the
 * common step between numbers, bools and text. A conversion that can't be made gives nullopt,
 * never a clipped or partly read value.
 */
#include "testbed/core/Dispatch.h"

#include <charconv>
#include <limits>

namespace vsp::testbed {

// Compares the values referred to, not the pointers, so two separate references to equal values
// are equal. A null reference equals only another null one.
bool VarRef::operator==(const VarRef& other) const {
  if (!target || !other.target) return target == other.target;
  return *target == *other.target;
}

namespace {

// A number when the value is one (bools count as 0 and 1, decimal text is parsed whole).
std::optional<int64_t> NumberOf(const DispValue& value) {
  switch (value.type()) {
    case VarType::Empty:
      return 0;
    case VarType::Bool:
      return value.AsBool() ? 1 : 0;
    case VarType::I2:
      return value.AsI2();
    case VarType::I4:
      return value.AsI4();
    case VarType::Str: {
      const std::string& s = value.AsStr();
      int64_t n = 0;
      const char* begin = s.data();
      const char* end = s.data() + s.size();
      // from_chars accepts a minus sign but not a plus, so the plus is stepped over first.
      if (begin != end && *begin == '+') ++begin;
      const auto r = std::from_chars(begin, end, n);
      // The whole text has to be used: "12" gives 12, while "12 " and "12a" give nothing.
      if (begin == end || r.ec != std::errc() || r.ptr != end) return std::nullopt;
      return n;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<DispValue> ChangeType(const DispValue& value, VarType to) {
  // Must come before the switch: it is the only way Bytes converts to Bytes, and it keeps a Ref
  // from being wrapped in another Ref.
  if (value.type() == to) return value;
  switch (to) {
    case VarType::Empty:
      return DispValue();
    case VarType::Bool: {
      const auto n = NumberOf(value);
      if (!n) return std::nullopt;
      return DispValue(*n != 0);
    }
    case VarType::I2: {
      const auto n = NumberOf(value);
      // Out-of-range numbers are refused, not cut down: the text "40000" fails as I2 but converts
      // as I4.
      if (!n || *n < std::numeric_limits<int16_t>::min() ||
          *n > std::numeric_limits<int16_t>::max()) {
        return std::nullopt;
      }
      return DispValue(int16_t(*n));
    }
    case VarType::I4: {
      const auto n = NumberOf(value);
      if (!n || *n < std::numeric_limits<int32_t>::min() ||
          *n > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
      }
      return DispValue(int32_t(*n));
    }
    case VarType::Str: {
      // Handled before NumberOf, which counts Empty as 0 and would turn a missing value into the
      // text "0".
      if (value.IsEmpty()) return DispValue(std::string());
      if (value.type() == VarType::Bool) return DispValue(std::string(value.AsBool() ? "1" : "0"));
      const auto n = NumberOf(value);
      if (!n) return std::nullopt;
      return DispValue(std::to_string(*n));
    }
    case VarType::Bytes:
      return std::nullopt;
    case VarType::Ref:
      // A missing reference stays missing; anything else is passed by reference.
      if (value.IsEmpty()) return DispValue(VarRef{});
      return DispValue::RefTo(value);
  }
  return std::nullopt;
}

std::string Describe(const DispValue& value) {
  switch (value.type()) {
    case VarType::Empty:
      return "Empty";
    case VarType::Bool:
      return value.AsBool() ? "Bool(true)" : "Bool(false)";
    case VarType::I2:
      return "I2(" + std::to_string(value.AsI2()) + ")";
    case VarType::I4:
      return "I4(" + std::to_string(value.AsI4()) + ")";
    case VarType::Str:
      // The text is inserted as it is, with quotes and control characters not escaped.
      return "Str(\"" + value.AsStr() + "\")";
    case VarType::Bytes:
      return "Bytes[" + std::to_string(value.AsBytes().size()) + "]";
    case VarType::Ref:
      // Follows the reference, so a Ref to the I4 value 5 reads "Ref(I4(5))".
      return value.AsRef().target ? "Ref(" + Describe(*value.AsRef().target) + ")" : "Ref(null)";
  }
  return "?";
}

const char* StatusText(DispStatus status) {
  switch (status) {
    case DispStatus::Ok:
      return "success";
    case DispStatus::MemberNotFound:
      return "the control has no such member";
    case DispStatus::BadParamCount:
      return "wrong number of arguments";
    case DispStatus::TypeMismatch:
      return "an argument has the wrong type";
    case DispStatus::Exception:
      return "the control reported a failure";
  }
  return "unknown result";
}

std::optional<std::vector<DispValue>> CoerceArgs(const std::vector<VarType>& params,
                                                 const std::vector<DispValue>& args,
                                                 DispStatus* status) {
  // The count is checked first, so args and params can share one index below.
  if (args.size() != params.size()) {
    if (status) *status = DispStatus::BadParamCount;
    return std::nullopt;
  }
  std::vector<DispValue> out;
  out.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    auto v = ChangeType(args[i], params[i]);
    // One failed argument discards the whole list, so a caller never gets a partly converted one.
    // The status pointer may be null throughout.
    if (!v) {
      if (status) *status = DispStatus::TypeMismatch;
      return std::nullopt;
    }
    out.push_back(std::move(*v));
  }
  if (status) *status = DispStatus::Ok;
  return out;
}

}  // namespace vsp::testbed
