// The registry hive: the machine's registry (what Windows calls HKEY_LOCAL_MACHINE) kept in one
// SQLite database per root directory, shared by vsplinkd, the desktop programs and the tools.
//
// Keys are addressed by paths relative to the machine key, components separated by '\'
// ("SYSTEM\CurrentControlSet\Services\vsplink\Parameters"). Key and value names compare
// case-insensitively (ASCII letters folded) and keep the spelling they were created with.
// Value data is stored byte-exact with its type; string values hold UTF-16LE text with its
// terminating NUL(s), exactly as Windows stores them (see the helpers at the end).
//
// Sub-keys enumerate in the order of their folded names, values in the order they were
// created; both orders are stable while nothing is added or removed.
//
// One Hive object may be used from several threads; calls are serialised inside. Several
// processes may open the same root at once (WAL journal, busy timeout).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vsp::registry {

enum class ValueType : uint32_t {
  None = 0,
  Sz = 1,
  ExpandSz = 2,
  Binary = 3,
  Dword = 4,
  MultiSz = 7,
  Qword = 11,
};

enum class Status {
  Ok,
  NotFound,             // key or value does not exist (also: the key was deleted meanwhile)
  NoMoreItems,          // enumeration index past the end
  InvalidName,          // empty path component, name too long, or a bad character
  ChildMustBeVolatile,  // a stable key was asked for below a volatile one
  Busy,                 // another process held the database longer than the busy timeout
  Corrupt,              // the database file is damaged or not a hive
  IoError,              // any other storage failure
};

const char* StatusText(Status status);

struct Value {
  std::string name;
  ValueType type = ValueType::None;
  std::vector<uint8_t> data;
};

// Stable identity of a key while it exists. kMachineKey is the top of the hive.
using KeyId = int64_t;
inline constexpr KeyId kMachineKey = 1;

inline constexpr size_t kMaxNameLength = 255;  // characters of one key or value name

// How long a call waits for another process's write before it gives up with Status::Busy.
inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{10000};

class Hive {
 public:
  // File of the hive inside a root directory.
  static std::filesystem::path DatabasePath(const std::filesystem::path& root);

  // Opens the hive of `root`, creating the directory's database when it is absent. A file that
  // is damaged or is not a hive is never replaced: the call returns null and says why in `error`.
  static std::unique_ptr<Hive> Open(const std::filesystem::path& root, std::string* error);

  ~Hive();
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;

  // `path` may name several levels below `parent`; an empty path names `parent` itself.
  Status OpenKey(KeyId parent, std::string_view path, KeyId* key);
  // Creates every missing level. `created` (optional) tells whether the last level is new.
  // A volatile key and everything below it is deleted by ClearVolatileKeys. With `isVolatile`
  // every level made is volatile; a new stable level below a volatile key is refused
  // (ChildMustBeVolatile) and then nothing is created.
  Status CreateKey(KeyId parent, std::string_view path, bool isVolatile, KeyId* key,
                   bool* created = nullptr);
  // Deletes the key with all its sub-keys and values. The machine key cannot be deleted
  // (InvalidName).
  Status DeleteKey(KeyId parent, std::string_view path);

  // The name "" is the key's default value.
  Status QueryValue(KeyId key, std::string_view name, Value* value);
  Status SetValue(KeyId key, std::string_view name, ValueType type, std::span<const uint8_t> data);
  Status DeleteValue(KeyId key, std::string_view name);

  Status EnumKey(KeyId key, uint32_t index, std::string* name);
  Status EnumValue(KeyId key, uint32_t index, Value* value);

  // The key's full path from the machine key ("" for the machine key itself).
  Status KeyPath(KeyId key, std::string* path);

  // Removes every volatile key (done once when vsplinkd boots).
  Status ClearVolatileKeys();

  // Replaces kDefaultBusyTimeout for this object's later calls.
  void SetBusyTimeout(std::chrono::milliseconds timeout);

  // All calls made on this thread between construction and Commit() form one transaction; it
  // is rolled back when the object goes away uncommitted. Other threads wait meanwhile.
  // Check Begun(): when it is not Ok, the calls in its scope fail with that status and so
  // does Commit().
  // Transactions nest on one thread (an inner one rolled back undoes only its own calls). A
  // storage failure inside a transaction ends it: the later calls and Commit() return that
  // failure and nothing of it is kept. The object belongs to the thread that made it.
  class Transaction {
   public:
    explicit Transaction(Hive& hive);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Status Begun() const { return begun_; }
    Status Commit();

   private:
    Hive& hive_;
    std::unique_lock<std::recursive_mutex> lock_;
    Status begun_;
    bool done_ = false;
  };

 private:
  struct Impl;
  explicit Hive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::recursive_mutex mutex_;
};

// Value data as Windows stores it.
std::vector<uint8_t> SzData(std::string_view utf8);                       // UTF-16LE + NUL
std::vector<uint8_t> MultiSzData(const std::vector<std::string>& items);  // items, NULs, final NUL
std::vector<uint8_t> DwordData(uint32_t value);
std::vector<uint8_t> QwordData(uint64_t value);
// Decoding stops at the first NUL; odd trailing bytes are ignored.
std::string SzText(std::span<const uint8_t> data);
std::vector<std::string> MultiSzItems(std::span<const uint8_t> data);

// UTF-8 <-> UTF-16 for names and string data; invalid input becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

}  // namespace vsp::registry
