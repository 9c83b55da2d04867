// The hive on its SQLite database: keys form a tree of rows (hive_key), values hang off their
// key (hive_value). Every call runs in a transaction of its own (BEGIN IMMEDIATE for writes,
// so that concurrent writers queue instead of deadlocking), or in a savepoint inside the
// caller's Transaction so that a failed call leaves nothing behind.
#include "platform/registry/Hive.h"

#include "platform/registry/HiveFile.h"
#include "platform/registry/Names.h"
#include "platform/registry/Sqlite.h"

namespace vsp::registry {

using detail::FoldName;
using detail::ResetGuard;
using detail::Statement;
using detail::StatusFromSqlite;

// The switch has no default label, so a compiler can warn when an enumerator is added without a
// text; the last return serves numbers outside the enum.
const char* StatusText(Status status) {
  switch (status) {
    case Status::Ok:
      return "success";
    case Status::NotFound:
      return "key or value not found";
    case Status::NoMoreItems:
      return "no more items";
    case Status::InvalidName:
      return "invalid name";
    case Status::ChildMustBeVolatile:
      return "a key below a volatile key must be volatile";
    case Status::Busy:
      return "registry busy: another process holds it";
    case Status::Corrupt:
      return "registry hive damaged";
    case Status::IoError:
      return "registry storage error";
  }
  return "unknown status";
}

namespace {

// Statement texts; data always goes in through parameters.
constexpr char kKeyInfo[] = "SELECT parent, name, is_volatile FROM hive_key WHERE id = ?1";
// Searches by `fold`, the form FoldName gives; `name` keeps the spelling used when the key was
// created.
constexpr char kFindChild[] =
    "SELECT id, is_volatile FROM hive_key WHERE parent = ?1 AND fold = ?2";
constexpr char kInsertKey[] =
    "INSERT INTO hive_key(parent, name, fold, is_volatile) VALUES(?1, ?2, ?3, ?4)";
// The index is a position in the current order, not a lasting handle: after deleting the first of
// a, b, c, index 0 is b. A caller deleting while enumerating should keep asking for index 0.
constexpr char kEnumKey[] =
    "SELECT name FROM hive_key WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2";
// UNION rather than UNION ALL: a damaged file with a cycle of parents must not loop forever.
constexpr char kDeleteTreeValues[] =
    "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION "
    "SELECT k.id FROM hive_key k JOIN tree ON k.parent = tree.id) "
    "DELETE FROM hive_value WHERE key_id IN tree";
// Walks the same tree as the statement above and must run after it, because the values of child
// keys are found through the key rows deleted here.
constexpr char kDeleteTreeKeys[] =
    "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION "
    "SELECT k.id FROM hive_key k JOIN tree ON k.parent = tree.id) "
    "DELETE FROM hive_key WHERE id IN tree";
constexpr char kClearVolatileValues[] =
    "DELETE FROM hive_value WHERE key_id IN (SELECT id FROM hive_key WHERE is_volatile <> 0)";
// Needs no walk down the tree, because Create refuses a lasting key below a volatile one: whatever
// lies under a volatile key is volatile too.
constexpr char kClearVolatileKeys[] = "DELETE FROM hive_key WHERE is_volatile <> 0";
constexpr char kFindValue[] =
    "SELECT id, name, type, data FROM hive_value WHERE key_id = ?1 AND fold = ?2";
constexpr char kInsertValue[] =
    "INSERT INTO hive_value(key_id, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)";
// Leaves `id`, `name` and `fold` alone; `id` is what kEnumValue sorts by.
constexpr char kUpdateValue[] = "UPDATE hive_value SET type = ?2, data = ?3 WHERE id = ?1";
constexpr char kDeleteValue[] = "DELETE FROM hive_value WHERE id = ?1";
constexpr char kEnumValue[] =
    "SELECT name, type, data FROM hive_value WHERE key_id = ?1 ORDER BY id LIMIT 1 OFFSET ?2";

// More levels than any real path has; reached only through a damaged file's cycle of parents.
constexpr size_t kMaxDepth = 1u << 16;

struct KeyRow {
  KeyId parent = 0;
  std::string name;
  bool isVolatile = false;
};

}  // namespace

// The connection with its prepared statements and the transaction state. The methods do not lock:
// Hive's methods and Transaction hold mutex_ around them. db is declared before the statements, so
// they are destroyed before the connection they were prepared on.
struct Hive::Impl {
  detail::Connection db;
  Statement keyInfo, findChild, insertKey, enumKey, deleteTreeValues, deleteTreeKeys,
      clearVolatileValues, clearVolatileKeys, findValue, insertValue, updateValue, deleteValue,
      enumValue;

  int transactionDepth = 0;             // Transaction objects open on the owning thread
  Status transactionLost = Status::Ok;  // storage failure that ended the outer transaction

  // Preparing checks table and column names, so a database with other tables fails at opening and
  // not in the middle of a later call.
  bool Prepare(std::string* error) {
    const std::pair<Statement*, const char*> all[] = {
        {&keyInfo, kKeyInfo},
        {&findChild, kFindChild},
        {&insertKey, kInsertKey},
        {&enumKey, kEnumKey},
        {&deleteTreeValues, kDeleteTreeValues},
        {&deleteTreeKeys, kDeleteTreeKeys},
        {&clearVolatileValues, kClearVolatileValues},
        {&clearVolatileKeys, kClearVolatileKeys},
        {&findValue, kFindValue},
        {&insertValue, kInsertValue},
        {&updateValue, kUpdateValue},
        {&deleteValue, kDeleteValue},
        {&enumValue, kEnumValue},
    };
    for (const auto& [statement, sql] : all) {
      if (statement->Prepare(db.get(), sql) != SQLITE_OK) {
        if (error) *error = "registry tables do not match this program: " + db.LastError();
        return false;
      }
    }
    return true;
  }

  // --- scopes -----------------------------------------------------------------------------

  // Notes a storage failure. Inside a Transaction SQLite may have rolled the whole transaction
  // back on its own; then everything until the Transaction ends must fail too.
  Status Failed(int rc) {
    const Status status = StatusFromSqlite(rc);
    // Autocommit is on only while no transaction is open. Seeing it on inside a Transaction means
    // SQLite has already rolled back, as it may on a full disk or an I/O error; later statements
    // would then commit one by one.
    if (transactionDepth > 0 && transactionLost == Status::Ok && sqlite3_get_autocommit(db.get())) {
      transactionLost = status == Status::Ok ? Status::IoError : status;
    }
    // Callers come here because a step went wrong, so a code that maps to Ok must not be reported
    // as success.
    return status == Status::Ok ? Status::IoError : status;
  }

  // Opens the scope that EndCall closes with the same `write`. A read inside a Transaction opens
  // nothing, as it has nothing to undo.
  Status BeginCall(bool write) {
    if (transactionDepth > 0) {
      if (transactionLost != Status::Ok) return transactionLost;
      return write ? Exec("SAVEPOINT hive_call") : Status::Ok;
    }
    // A read also gets a transaction, so that its several SELECTs, such as one per path part in
    // Resolve, see the same state of the database.
    return Exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
  }

  Status EndCall(bool write, Status result) {
    if (transactionDepth > 0) {
      // Once the transaction is lost its savepoints are gone too, so there is nothing to release.
      if (!write || transactionLost != Status::Ok) return result;
      // ROLLBACK TO undoes the changes but keeps the savepoint open, so RELEASE has to follow in
      // both cases.
      if (result != Status::Ok) Exec("ROLLBACK TO hive_call");
      const Status released = Exec("RELEASE hive_call");
      return result == Status::Ok ? released : result;
    }
    // A read ends with COMMIT even when its result is NotFound: nothing was changed, and the
    // result is passed on.
    if (result == Status::Ok || !write) {
      const int rc = db.Exec("COMMIT");
      if (rc == SQLITE_OK) return result;
      // A COMMIT that fails, for instance as busy, can leave the transaction open, and the next
      // BEGIN would then be refused.
      db.Exec("ROLLBACK");
      return result == Status::Ok ? StatusFromSqlite(rc) : result;
    }
    db.Exec("ROLLBACK");
    return result;
  }

  // Runs `body` as one call: all of it or nothing.
  template <typename Body>
  Status Call(bool write, Body body) {
    const Status begun = BeginCall(write);
    if (begun != Status::Ok) return begun;
    // body() finishes before EndCall starts, so the statement guards created inside it are gone by
    // the time of COMMIT or ROLLBACK.
    return EndCall(write, body());
  }

  Status Exec(const char* sql) {
    const int rc = db.Exec(sql);
    return rc == SQLITE_OK ? Status::Ok : Failed(rc);
  }

  // A transaction that could not begin still counts: until it ends, the calls in its scope
  // fail with its status instead of running unprotected one by one.
  Status BeginTransaction() {
    Status status = transactionLost;
    if (status == Status::Ok) {
      // Nested savepoints may share one name, since SQLite's ROLLBACK TO and RELEASE take the most
      // recent match. If BEGIN IMMEDIATE gives Busy here, transactionLost holds Busy, and
      // BeginCall returns it for each call until the depth is back at 0.
      status = Exec(transactionDepth > 0 ? "SAVEPOINT hive_transaction" : "BEGIN IMMEDIATE");
      if (status != Status::Ok) transactionLost = status;
    }
    ++transactionDepth;
    return status;
  }

  // Must follow each BeginTransaction once, even one that failed, because the depth was raised
  // then too.
  Status EndTransaction(bool commit) {
    Status status = transactionLost;
    // An inner commit only merges its changes into the outer transaction; they become durable with
    // the outer COMMIT and vanish with its ROLLBACK.
    if (transactionDepth > 1) {
      if (status == Status::Ok) {
        if (!commit) Exec("ROLLBACK TO hive_transaction");
        status = Exec("RELEASE hive_transaction");
      }
    } else if (status == Status::Ok && commit) {
      const int rc = db.Exec("COMMIT");
      if (rc != SQLITE_OK) {
        status = StatusFromSqlite(rc);
        db.Exec("ROLLBACK");
      }
    } else if (!sqlite3_get_autocommit(db.get())) {
      db.Exec("ROLLBACK");
    }
    // The loss is forgotten only when the outermost transaction ends, so a failure inside an inner
    // one also makes the outer commit fail.
    if (--transactionDepth == 0) transactionLost = Status::Ok;
    return status;
  }

  // --- keys -------------------------------------------------------------------------------

  Status ReadKey(KeyId id, KeyRow* row) {
    // The guard comes before the Bind calls and covers each return, because SQLite refuses to bind
    // a statement that has been stepped and not reset.
    ResetGuard guard(keyInfo);
    keyInfo.Bind(1, id);
    const int rc = keyInfo.Step();
    if (rc == SQLITE_DONE) return Status::NotFound;
    if (rc != SQLITE_ROW) return Failed(rc);
    // With a null `row` this is a plain test that the key exists.
    if (row) {
      row->parent = keyInfo.Int(0);
      row->name = keyInfo.Text(1);
      row->isVolatile = keyInfo.Int(2) != 0;
    }
    return Status::Ok;
  }

  // Writes `child` only when a row is found. Resolve and Create pass the same variable as parent
  // and child, and after NotFound Create still needs it to hold the parent.
  Status FindChild(KeyId parent, std::string_view name, KeyId* child, bool* isVolatile) {
    ResetGuard guard(findChild);
    findChild.Bind(1, parent);
    findChild.Bind(2, FoldName(name));
    const int rc = findChild.Step();
    if (rc == SQLITE_DONE) return Status::NotFound;
    if (rc != SQLITE_ROW) return Failed(rc);
    *child = findChild.Int(0);
    if (isVolatile) *isVolatile = findChild.Int(1) != 0;
    return Status::Ok;
  }

  Status Resolve(KeyId parent, std::string_view path, KeyId* key) {
    std::vector<std::string_view> parts;
    if (const Status s = detail::SplitKeyPath(path, &parts); s != Status::Ok) return s;
    // Checked even though the walk would fail anyway, because with no parts the loop does not run
    // and a deleted `parent` would be returned as found.
    if (const Status s = ReadKey(parent, nullptr); s != Status::Ok) return s;
    KeyId current = parent;
    for (std::string_view part : parts) {
      if (const Status s = FindChild(current, part, &current, nullptr); s != Status::Ok) return s;
    }
    *key = current;
    return Status::Ok;
  }

  // Walks like Resolve but inserts what is missing. For "A\B\C" with only A present, A is found, B
  // and C are inserted, `key` gets C and `created` is true; a second call finds all three and
  // reports false.
  Status Create(KeyId parent, std::string_view path, bool isVolatile, KeyId* key, bool* created) {
    std::vector<std::string_view> parts;
    if (const Status s = detail::SplitKeyPath(path, &parts); s != Status::Ok) return s;
    KeyRow row;
    if (const Status s = ReadKey(parent, &row); s != Status::Ok) return s;
    KeyId current = parent;
    bool currentVolatile = row.isVolatile;
    bool createdLast = false;
    for (std::string_view part : parts) {
      const Status found = FindChild(current, part, &current, &currentVolatile);
      if (found == Status::Ok) {
        createdLast = false;
        continue;
      }
      if (found != Status::NotFound) return found;
      // Tested only before an insert, so an existing key below a volatile one can still be opened
      // this way. After an insert currentVolatile equals isVolatile, so this refusal comes before
      // the walk has added anything.
      if (currentVolatile && !isVolatile) return Status::ChildMustBeVolatile;
      // Declared inside the loop so that it ends with each part, before the next part binds the
      // same statement.
      ResetGuard guard(insertKey);
      insertKey.Bind(1, current);
      insertKey.Bind(2, part);
      insertKey.Bind(3, FoldName(part));
      insertKey.Bind(4, int64_t{isVolatile ? 1 : 0});
      if (const int rc = insertKey.Step(); rc != SQLITE_DONE) return Failed(rc);
      // The new row's id becomes the parent of the next part. It belongs to this connection, and
      // the caller's lock keeps another thread from inserting in between.
      current = sqlite3_last_insert_rowid(db.get());
      currentVolatile = isVolatile;
      createdLast = true;
    }
    if (key) *key = current;
    if (created) *created = createdLast;
    return Status::Ok;
  }

  // The recursive query starts from ?1 itself, so the key goes along with everything below it.
  Status DeleteTree(KeyId key) {
    for (Statement* statement : {&deleteTreeValues, &deleteTreeKeys}) {
      ResetGuard guard(*statement);
      statement->Bind(1, key);
      if (const int rc = statement->Step(); rc != SQLITE_DONE) return Failed(rc);
    }
    return Status::Ok;
  }

  Status Path(KeyId key, std::string* path) {
    std::vector<std::string> names;
    // Climbs from the key to kMachineKey and gathers names from the leaf up, hence the reversed
    // loop below: {"Ports", "Software"} becomes "Software\Ports". kMachineKey itself has the empty
    // path, and a row whose parent is missing gives NotFound.
    for (KeyId current = key; current != kMachineKey;) {
      if (names.size() > kMaxDepth) return Status::Corrupt;
      KeyRow row;
      if (const Status s = ReadKey(current, &row); s != Status::Ok) return s;
      names.push_back(std::move(row.name));
      current = row.parent;
    }
    path->clear();
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      if (!path->empty()) path->push_back('\\');
      path->append(*it);
    }
    return Status::Ok;
  }

  // --- values -----------------------------------------------------------------------------

  // Finds the value `name` of `key`; NotFound when absent. `id` gets its row.
  Status FindValue(KeyId key, std::string_view name, int64_t* id, Value* value) {
    ResetGuard guard(findValue);
    findValue.Bind(1, key);
    findValue.Bind(2, FoldName(name));
    const int rc = findValue.Step();
    if (rc == SQLITE_DONE) return Status::NotFound;
    if (rc != SQLITE_ROW) return Failed(rc);
    if (id) *id = findValue.Int(0);
    if (value) {
      value->name = findValue.Text(1);
      // Set stores the type as an unsigned 32-bit number and this reads it back the same way, so
      // 0xFFFFFFFF is kept as 4294967295 and not as -1.
      value->type = static_cast<ValueType>(static_cast<uint32_t>(findValue.Int(2)));
      value->data = findValue.Blob(3);
    }
    return Status::Ok;
  }

  Status Set(KeyId key, std::string_view name, ValueType type, std::span<const uint8_t> data) {
    // FindValue says NotFound for a missing key as well as for a missing value. With the key
    // confirmed first, NotFound below can only mean that the value is to be inserted.
    if (const Status s = ReadKey(key, nullptr); s != Status::Ok) return s;
    int64_t id = 0;
    const Status found = FindValue(key, name, &id, nullptr);
    if (found != Status::Ok && found != Status::NotFound) return found;
    // An existing value keeps its spelling and its place in the enumeration order.
    Statement& statement = found == Status::Ok ? updateValue : insertValue;
    ResetGuard guard(statement);
    int rc = SQLITE_OK;
    if (found == Status::Ok) {
      statement.Bind(1, id);
      statement.Bind(2, int64_t{static_cast<uint32_t>(type)});
      // The blob's bind is the one checked, because SQLite can refuse a blob for its length.
      rc = statement.BindBlob(3, data);
    } else {
      statement.Bind(1, key);
      statement.Bind(2, name);
      statement.Bind(3, FoldName(name));
      statement.Bind(4, int64_t{static_cast<uint32_t>(type)});
      rc = statement.BindBlob(5, data);
    }
    if (rc != SQLITE_OK) return Failed(rc);
    if (rc = statement.Step(); rc != SQLITE_DONE) return Failed(rc);
    return Status::Ok;
  }

  // Reads row `index` of a "LIMIT 1 OFFSET ?2" enumeration of `key`.
  Status Enumerate(Statement& statement, KeyId key, uint32_t index) {
    // On Ok the statement stays on its row for the caller to read, so the guard belongs in the
    // caller; a guard here would end before the columns are read.
    statement.Bind(1, key);
    statement.Bind(2, int64_t{index});
    const int rc = statement.Step();
    if (rc == SQLITE_ROW) return Status::Ok;
    if (rc != SQLITE_DONE) return Failed(rc);
    // No row can mean an index past the end or a missing key. A key with two values gives Ok for 0
    // and 1 and NoMoreItems for 2; a deleted key gives NotFound.
    const Status exists = ReadKey(key, nullptr);
    return exists == Status::Ok ? Status::NoMoreItems : exists;
  }
};

std::filesystem::path Hive::DatabasePath(const std::filesystem::path& root) {
  return root / "registry.db";
}

std::unique_ptr<Hive> Hive::Open(const std::filesystem::path& root, std::string* error) {
  auto impl = std::make_unique<Impl>();
  // The file must be open before Prepare can use the connection; when either fails, `impl` is
  // destroyed on return.
  if (!detail::OpenHiveFile(DatabasePath(root), kDefaultBusyTimeout, &impl->db, error) ||
      !impl->Prepare(error)) {
    return nullptr;
  }
  return std::unique_ptr<Hive>(new Hive(std::move(impl)));
}

Hive::Hive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
Hive::~Hive() = default;

Status Hive::OpenKey(KeyId parent, std::string_view path, KeyId* key) {
  std::lock_guard lock(mutex_);
  KeyId found = 0;
  const Status status = impl_->Call(false, [&] { return impl_->Resolve(parent, path, &found); });
  // Outputs are written only after the whole call succeeded, its COMMIT included, so a failure
  // leaves the caller's variable alone.
  if (status == Status::Ok && key) *key = found;
  return status;
}

Status Hive::CreateKey(KeyId parent, std::string_view path, bool isVolatile, KeyId* key,
                       bool* created) {
  std::lock_guard lock(mutex_);
  KeyId made = 0;
  bool isNew = false;
  const Status status =
      impl_->Call(true, [&] { return impl_->Create(parent, path, isVolatile, &made, &isNew); });
  // Before COMMIT the id is provisional: a failed commit undoes the insert, and the caller would
  // hold the id of a key that does not exist.
  if (status == Status::Ok) {
    if (key) *key = made;
    if (created) *created = isNew;
  }
  return status;
}

Status Hive::DeleteKey(KeyId parent, std::string_view path) {
  std::lock_guard lock(mutex_);
  // Finding and deleting share one write transaction, so another process cannot change the path
  // between the two steps.
  return impl_->Call(true, [&] {
    KeyId key = 0;
    if (const Status s = impl_->Resolve(parent, path, &key); s != Status::Ok) return s;
    // A path without parts resolves to `parent` itself, which may be the root; deleting that would
    // take the whole tree.
    if (key == kMachineKey) return Status::InvalidName;
    return impl_->DeleteTree(key);
  });
}

Status Hive::QueryValue(KeyId key, std::string_view name, Value* value) {
  std::lock_guard lock(mutex_);
  // Refused before any transaction starts, so a bad name gives InvalidName even when the database
  // is busy.
  if (!detail::IsValidValueName(name)) return Status::InvalidName;
  Value found;
  const Status status = impl_->Call(false, [&] {
    if (const Status s = impl_->ReadKey(key, nullptr); s != Status::Ok) return s;
    return impl_->FindValue(key, name, nullptr, &found);
  });
  if (status == Status::Ok && value) *value = std::move(found);
  return status;
}

Status Hive::SetValue(KeyId key, std::string_view name, ValueType type,
                      std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  if (!detail::IsValidValueName(name)) return Status::InvalidName;
  return impl_->Call(true, [&] { return impl_->Set(key, name, type, data); });
}

Status Hive::DeleteValue(KeyId key, std::string_view name) {
  std::lock_guard lock(mutex_);
  if (!detail::IsValidValueName(name)) return Status::InvalidName;
  return impl_->Call(true, [&] {
    if (const Status s = impl_->ReadKey(key, nullptr); s != Status::Ok) return s;
    int64_t id = 0;
    if (const Status s = impl_->FindValue(key, name, &id, nullptr); s != Status::Ok) return s;
    ResetGuard guard(impl_->deleteValue);
    impl_->deleteValue.Bind(1, id);
    const int rc = impl_->deleteValue.Step();
    return rc == SQLITE_DONE ? Status::Ok : impl_->Failed(rc);
  });
}

Status Hive::EnumKey(KeyId key, uint32_t index, std::string* name) {
  std::lock_guard lock(mutex_);
  std::string found;
  const Status status = impl_->Call(false, [&] {
    ResetGuard guard(impl_->enumKey);
    const Status s = impl_->Enumerate(impl_->enumKey, key, index);
    // The name is copied while the statement is still on its row, before `guard` goes out of
    // scope.
    if (s == Status::Ok) found = impl_->enumKey.Text(0);
    return s;
  });
  if (status == Status::Ok && name) *name = std::move(found);
  return status;
}

Status Hive::EnumValue(KeyId key, uint32_t index, Value* value) {
  std::lock_guard lock(mutex_);
  Value found;
  const Status status = impl_->Call(false, [&] {
    Statement& enumValue = impl_->enumValue;
    ResetGuard guard(enumValue);
    const Status s = impl_->Enumerate(enumValue, key, index);
    if (s == Status::Ok) {
      found.name = enumValue.Text(0);
      found.type = static_cast<ValueType>(static_cast<uint32_t>(enumValue.Int(1)));
      found.data = enumValue.Blob(2);
    }
    return s;
  });
  if (status == Status::Ok && value) *value = std::move(found);
  return status;
}

Status Hive::KeyPath(KeyId key, std::string* path) {
  std::lock_guard lock(mutex_);
  std::string found;
  const Status status = impl_->Call(false, [&] { return impl_->Path(key, &found); });
  if (status == Status::Ok && path) *path = std::move(found);
  return status;
}

Status Hive::ClearVolatileKeys() {
  std::lock_guard lock(mutex_);
  return impl_->Call(true, [&] {
    // Values go first: their statement picks them by the volatile key rows that the second one
    // deletes.
    for (Statement* statement : {&impl_->clearVolatileValues, &impl_->clearVolatileKeys}) {
      ResetGuard guard(*statement);
      if (const int rc = statement->Step(); rc != SQLITE_DONE) return impl_->Failed(rc);
    }
    return Status::Ok;
  });
}

void Hive::SetBusyTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  // SQLite takes milliseconds as an int. Zero or less turns the waiting off, so a locked database
  // then gives Busy at once.
  sqlite3_busy_timeout(impl_->db.get(), static_cast<int>(timeout.count()));
}

// The lock must be taken before BeginTransaction changes the shared depth. It is kept while the
// object is open, so calls made by the same thread lock mutex_ a second time, which needs a
// recursive mutex.
Hive::Transaction::Transaction(Hive& hive)
    : hive_(hive), lock_(hive.mutex_), begun_(hive.impl_->BeginTransaction()) {}

// Leaving the scope without Commit() rolls back. The members are destroyed after this body, so the
// lock is still held during the rollback.
Hive::Transaction::~Transaction() {
  if (!done_) hive_.impl_->EndTransaction(false);
}

Status Hive::Transaction::Commit() {
  if (done_) return begun_;
  // Set first, so that the destructor does not end the transaction again and lower the depth
  // twice.
  done_ = true;
  // A transaction that failed to begin is still ended here, without committing, to bring the depth
  // back; begun_ then keeps the original failure.
  const Status status = hive_.impl_->EndTransaction(begun_ == Status::Ok);
  // Released now and not at destruction, so other threads can go on while this object still
  // exists.
  lock_.unlock();
  if (begun_ == Status::Ok) begun_ = status;  // what a second Commit() reports
  return begun_;
}

}  // namespace vsp::registry
