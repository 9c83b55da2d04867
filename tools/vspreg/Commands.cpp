/*
 * Carries out one command line on the registry hive of a root directory and turns the outcome into
 * output and an exit code. Run parses the arguments, resolves KEY and the root, and hands them to
 * a Session that serves a single command. The session must open the hive before it can look up
 * keys; listings, exports and multi-step writes then run inside a Hive::Transaction. Questions to
 * the user come before the change they are about. Steps that can fail return 0 or the exit code of
 * an error already printed, so callers just pass a nonzero result on.
 */
#include "tools/vspreg/Commands.h"

#include <filesystem>
#include <memory>

#include "platform/registry/Hive.h"
#include "tools/vspreg/Arguments.h"
#include "tools/vspreg/DataText.h"
#include "tools/vspreg/KeyName.h"
#include "tools/vspreg/RegFileExport.h"
#include "tools/vspreg/TreeWalk.h"

namespace vsp::vspreg {

using registry::Hive;
using registry::KeyId;
using registry::kMachineKey;
using registry::Status;
using registry::Value;

namespace {

constexpr char kSuccess[] = "The operation completed successfully.\n";
constexpr char kCancelled[] = "The operation was cancelled.\n";
constexpr char kNotFound[] = "The system was unable to find the specified registry key or value.";

// The state of one command run.
class Session {
 public:
  // Keeps references to `invocation` and `console`, which must outlive the session; the path and
  // the root are its own copies.
  Session(const Invocation& invocation, std::string keyPath, std::filesystem::path root,
          Console& console)
      : invocation_(invocation),
        path_(std::move(keyPath)),
        root_(std::move(root)),
        console_(console) {}

  int Query();
  int Add();
  int Delete();
  int Export();

 private:
  // Returns the exit code, so that a command can report and leave in one statement.
  int Error(const std::string& message) {
    console_.err << "ERROR: " << message << '\n';
    return 1;
  }
  int Error(Status status);
  int Cancelled() {
    console_.out << kCancelled;
    return 1;
  }
  int Done() {
    console_.out << kSuccess;
    return 0;
  }

  // Opens the hive; without `create` a root that has no hive yet is "not found" and gets no
  // file. Returns 0 or the exit code of the error already reported.
  int OpenHive(bool create);
  // Opens KEY in the hive; 0 or the exit code of the error already reported.
  int OpenKey(KeyId* key);
  // The default value goes by the empty name, so the hive calls need no separate branch for /ve.
  std::string ValueName() const {
    return invocation_.selector == ValueSelector::Named ? invocation_.valueName : std::string();
  }
  void PrintValue(const Value& value) {
    console_.out << "    " << DisplayValueName(value.name) << "    " << TypeName(value.type)
                 << "    " << DisplayData(value.type, value.data) << '\n';
  }
  Status PrintKey(KeyId key);

  const Invocation& invocation_;
  const std::string path_;
  const std::filesystem::path root_;
  Console& console_;
  // Null until OpenHive succeeds; every other use of the hive has to come after that.
  std::unique_ptr<Hive> hive_;
};

// Meant for a status other than Ok. Running out of items reads as "not found" here, so loops that
// end normally with NoMoreItems must sort that out before calling.
int Session::Error(Status status) {
  switch (status) {
    case Status::NotFound:
    case Status::NoMoreItems:
      return Error(kNotFound);
    case Status::InvalidName:
      return Error("Invalid key or value name.");
    case Status::ChildMustBeVolatile:
      return Error("A key below a volatile key must be volatile; vspreg makes stable keys only.");
    case Status::Busy:
      return Error("The registry is busy: another process holds it.");
    case Status::Corrupt:
      return Error("The registry hive is damaged.");
    case Status::IoError:
    case Status::Ok:
      break;
  }
  return Error("The registry hive could not be read or written.");
}

int Session::OpenHive(bool create) {
  std::error_code ec;
  // With the error_code overload a path that cannot be examined counts as missing instead of
  // throwing.
  if (!create && !std::filesystem::exists(Hive::DatabasePath(root_), ec)) return Error(kNotFound);
  std::string error;
  hive_ = Hive::Open(root_, &error);
  return hive_ ? 0 : Error(error);
}

int Session::OpenKey(KeyId* key) {
  const Status status = hive_->OpenKey(kMachineKey, path_, key);
  return status == Status::Ok ? 0 : Error(status);
}

// Prints a blank line, the full key name and one line per value. NoMoreItems is the normal end of
// the values and becomes Ok; any other status goes back to the caller, after the lines already
// printed.
Status Session::PrintKey(KeyId key) {
  std::string path;
  if (const Status s = hive_->KeyPath(key, &path); s != Status::Ok) return s;
  console_.out << '\n' << DisplayKeyName(path) << '\n';
  Value value;
  Status s = Status::Ok;
  for (uint32_t i = 0; (s = hive_->EnumValue(key, i, &value)) == Status::Ok; ++i) PrintValue(value);
  return s == Status::NoMoreItems ? Status::Ok : s;
}

// Without a selector this lists a key or, with /s, a whole tree; with /v or /ve it looks for one
// value and fails if no key visited has it.
int Session::Query() {
  KeyId key = 0;
  if (const int rc = OpenHive(false); rc) return rc;
  if (const int rc = OpenKey(&key); rc) return rc;
  // One snapshot: nothing changes between the lines of the listing.
  Hive::Transaction snapshot(*hive_);
  if (snapshot.Begun() != Status::Ok) return Error(snapshot.Begun());

  if (invocation_.selector == ValueSelector::Key) {
    if (invocation_.recursive) {
      const Status s = WalkTree(*hive_, key, [&](KeyId k) { return PrintKey(k); });
      if (s != Status::Ok) return Error(s);
      return 0;
    }
    std::string path, name;
    Status s = hive_->KeyPath(key, &path);
    if (s == Status::Ok) s = PrintKey(key);
    if (s != Status::Ok) return Error(s);
    // Sub-keys are named only, not opened. An empty path stands for the top, where a name gets no
    // leading backslash; otherwise path "A" and name "B" give "A\B".
    for (uint32_t i = 0; (s = hive_->EnumKey(key, i, &name)) == Status::Ok; ++i) {
      if (i == 0) console_.out << '\n';
      console_.out << DisplayKeyName(path.empty() ? name : path + "\\" + name) << '\n';
    }
    return s == Status::NoMoreItems ? 0 : Error(s);
  }

  // One value: in KEY, or with /s in every key below it that has it.
  int found = 0;
  // A key without the value returns Ok, so that it does not end a /s search; `found` tells
  // afterwards whether there was a match. Other failures are passed on.
  const auto show = [&](KeyId k) {
    Value value;
    Status s = hive_->QueryValue(k, ValueName(), &value);
    if (s == Status::NotFound) return Status::Ok;
    if (s != Status::Ok) return s;
    std::string path;
    if ((s = hive_->KeyPath(k, &path)) != Status::Ok) return s;
    console_.out << '\n' << DisplayKeyName(path) << '\n';
    PrintValue(value);
    ++found;
    return Status::Ok;
  };
  const Status s = invocation_.recursive ? WalkTree(*hive_, key, show) : show(key);
  if (s != Status::Ok) return Error(s);
  if (found == 0) return Error(kNotFound);
  console_.out << '\n';
  if (invocation_.recursive) console_.out << "End of search: " << found << " match(es) found.\n";
  return 0;
}

// Runs in a fixed order: check the typed data, open or create the hive, ask about an existing
// value, then write key and value in one transaction.
int Session::Add() {
  // Everything the user typed is checked before the hive is touched.
  std::vector<uint8_t> data;
  registry::ValueType type = registry::ValueType::Sz;
  // A bare KEY has nothing to check: ParseArguments has already switched the selector to Default
  // if a type, data or separator was given.
  if (invocation_.selector != ValueSelector::Key) {
    if (invocation_.type) {
      const auto parsed = ParseTypeName(*invocation_.type);
      if (!parsed) {
        return Error("Unknown value type \"" + *invocation_.type +
                     "\"; use REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, "
                     "REG_BINARY or REG_NONE.");
      }
      type = *parsed;
    }
    if (invocation_.separator && type != registry::ValueType::MultiSz) {
      return Error("Option /s is for REG_MULTI_SZ data only.");
    }
    const bool number = type == registry::ValueType::Dword || type == registry::ValueType::Qword;
    // Without /d a number becomes 0 and other types get empty text, so "/t REG_DWORD" alone
    // encodes "0".
    const std::string text = invocation_.data ? *invocation_.data : number ? "0" : "";
    std::string error;
    if (!EncodeData(type, text, invocation_.separator.value_or(""), &data, &error)) {
      return Error(error);
    }
  }
  // Creating is allowed from here on; since the checks came first, a mistyped type or bad data
  // leaves no new hive behind.
  if (const int rc = OpenHive(true); rc) return rc;

  KeyId key = 0;
  // Only the key is wanted, so no value is at risk and no question is asked, with or without /f.
  if (invocation_.selector == ValueSelector::Key) {
    const Status s = hive_->CreateKey(kMachineKey, path_, false, &key);
    return s == Status::Ok ? Done() : Error(s);
  }
  // Ask before writing, and without holding the hive while the user thinks.
  Status s = hive_->OpenKey(kMachineKey, path_, &key);
  if (s == Status::Ok) {
    Value existing;
    s = hive_->QueryValue(key, ValueName(), &existing);
    if (s == Status::Ok && !invocation_.force &&
        !AskYesNo(console_,
                  "Value " + DisplayValueName(ValueName()) + " exists, overwrite (Yes/No)? ")) {
      return Cancelled();
    }
  }
  // NotFound, from the key or from the value, means that there is nothing to overwrite, so the
  // write goes ahead.
  if (s != Status::Ok && s != Status::NotFound) return Error(s);

  Hive::Transaction transaction(*hive_);
  // The first step that fails leaves its status in `s` and skips the rest, so Commit is reached
  // only after all three succeed. The key is fetched again because it may not have existed above.
  if ((s = transaction.Begun()) == Status::Ok &&
      (s = hive_->CreateKey(kMachineKey, path_, false, &key)) == Status::Ok &&
      (s = hive_->SetValue(key, ValueName(), type, data)) == Status::Ok) {
    s = transaction.Commit();
  }
  return s == Status::Ok ? Done() : Error(s);
}

// Key and, for /v or /ve, the value are looked up before the question, so the user is not asked
// about something that is not there.
int Session::Delete() {
  KeyId key = 0;
  if (const int rc = OpenHive(false); rc) return rc;
  if (const int rc = OpenKey(&key); rc) return rc;
  const std::string keyName = DisplayKeyName(path_);
  Status s = Status::Ok;
  switch (invocation_.selector) {
    case ValueSelector::Key:
      // Comes before the question and ignores /f: even a forced delete cannot remove the root of
      // the tree.
      if (key == kMachineKey) return Error("The machine key itself cannot be deleted.");
      if (!invocation_.force &&
          !AskYesNo(console_, "Permanently delete the registry key " + keyName + " (Yes/No)? ")) {
        return Cancelled();
      }
      s = hive_->DeleteKey(key, "");
      break;
    case ValueSelector::Named:
    case ValueSelector::Default: {
      Value value;
      // The content is not used; the read only finds out whether the value exists.
      if ((s = hive_->QueryValue(key, ValueName(), &value)) != Status::Ok) return Error(s);
      if (!invocation_.force &&
          !AskYesNo(console_,
                    "Delete the registry value " + DisplayValueName(ValueName()) + " (Yes/No)? ")) {
        return Cancelled();
      }
      s = hive_->DeleteValue(key, ValueName());
      break;
    }
    case ValueSelector::All: {
      if (!invocation_.force && !AskYesNo(console_, "Delete all values under the registry key " +
                                                        keyName + " (Yes/No)? ")) {
        return Cancelled();
      }
      Hive::Transaction transaction(*hive_);
      if ((s = transaction.Begun()) != Status::Ok) break;
      Value value;
      // Index 0 each time, because a deletion moves the next value to the front. With values A, B
      // and C, counting up would delete A and then C, and miss B.
      while ((s = hive_->EnumValue(key, 0, &value)) == Status::Ok) {
        if ((s = hive_->DeleteValue(key, value.name)) != Status::Ok) break;
      }
      // NoMoreItems means that the key is empty, which is also the case at once for a key without
      // values. Any failure keeps its own status and is not committed.
      if (s == Status::NoMoreItems) s = transaction.Commit();
      break;
    }
  }
  return s == Status::Ok ? Done() : Error(s);
}

// Collects the whole tree in memory first and writes the file last, so a failed read leaves an
// existing file as it was.
int Session::Export() {
  KeyId key = 0;
  if (const int rc = OpenHive(false); rc) return rc;
  if (const int rc = OpenKey(&key); rc) return rc;
  const std::filesystem::path file = invocation_.file;
  std::error_code ec;
  if (std::filesystem::exists(file, ec) && !invocation_.force &&
      !AskYesNo(console_, "File " + file.string() + " already exists. Overwrite (Yes/No)? ")) {
    return Cancelled();
  }
  std::vector<ExportedKey> keys;
  {
    // The inner block ends the snapshot before the file is written, so slow output does not
    // prolong it.
    Hive::Transaction snapshot(*hive_);
    if (snapshot.Begun() != Status::Ok) return Error(snapshot.Begun());
    const Status s = WalkTree(*hive_, key, [&](KeyId k) {
      ExportedKey exported;
      if (const Status p = hive_->KeyPath(k, &exported.path); p != Status::Ok) return p;
      Value value;
      Status v = Status::Ok;
      for (uint32_t i = 0; (v = hive_->EnumValue(k, i, &value)) == Status::Ok; ++i) {
        exported.values.push_back(std::move(value));
      }
      // Added even if reading its values failed; the status returned below then makes the export
      // stop before anything is written.
      keys.push_back(std::move(exported));
      return v == Status::NoMoreItems ? Status::Ok : v;
    });
    if (s != Status::Ok) return Error(s);
  }
  std::string error;
  if (!WriteFileReplacing(file, RegFileBytes(RegFileText(keys)), &error)) return Error(error);
  return Done();
}

}  // namespace

// Syntax and key name are checked before a Session exists, so such mistakes are reported without
// looking at the hive.
int Run(const std::vector<std::string>& args, const char* environmentRoot, Console& console) {
  const ParsedArguments parsed = ParseArguments(args);
  if (!parsed.invocation) {
    console.err << "ERROR: Invalid syntax. " << parsed.error << "\n"
                << "Type \"vspreg --help\" for usage.\n";
    return 1;
  }
  const Invocation& invocation = *parsed.invocation;
  // Has to precede ParseKeyName, since a request for help carries no KEY.
  if (invocation.command == Command::Help) {
    console.out << UsageText();
    return 0;
  }
  std::string path, error;
  if (!ParseKeyName(invocation.key, &path, &error)) {
    console.err << "ERROR: " << error << '\n';
    return 1;
  }
  // --root wins over the environment, which wins over the default; an empty environment string
  // counts as unset.
  std::filesystem::path root = kDefaultRoot;
  if (invocation.root)
    root = *invocation.root;
  else if (environmentRoot && *environmentRoot)
    root = environmentRoot;

  Session session(invocation, path, root, console);
  switch (invocation.command) {
    case Command::Query:
      return session.Query();
    case Command::Add:
      return session.Add();
    case Command::Delete:
      return session.Delete();
    case Command::Export:
      return session.Export();
    // Already answered above; listed so that the switch names every command.
    case Command::Help:
      break;
  }
  return 0;
}

}  // namespace vsp::vspreg
