#include "platform/registry/HiveFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/files/Directory.h"

namespace vsp::registry::detail {
namespace {

constexpr char kSchema[] = R"sql(
CREATE TABLE hive_key(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER REFERENCES hive_key(id),
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  is_volatile INTEGER NOT NULL DEFAULT 0,
  UNIQUE(parent, fold));
CREATE TABLE hive_value(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key_id INTEGER NOT NULL REFERENCES hive_key(id),
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key_id, fold));
CREATE INDEX hive_value_order ON hive_value(key_id, id);
CREATE INDEX hive_key_volatile ON hive_key(is_volatile) WHERE is_volatile <> 0;
INSERT INTO hive_key(id, parent, name, fold, is_volatile) VALUES(1, NULL, '', '', 0);
PRAGMA application_id = 1448300626;
PRAGMA user_version = 1;
)sql";
static_assert(kApplicationId == 1448300626 && kSchemaVersion == 1, "kSchema states both");

constexpr size_t kHeaderSize = 100;
// The hive and the -wal and -shm files SQLite makes beside it (with the hive's mode).
constexpr mode_t kHiveMode = 0660;
constexpr const char* kCompanionSuffixes[] = {"-wal", "-shm", "-journal"};
constexpr char kSqliteMagic[] = "SQLite format 3";  // 16 bytes with its NUL

// Runs a query that yields one integer.
int QueryInt(Connection& db, const char* sql, int64_t* value) {
  Statement statement;
  int rc = statement.Prepare(db.get(), sql);
  if (rc != SQLITE_OK) return rc;
  rc = statement.Step();
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_CORRUPT : rc;
  *value = statement.Int(0);
  return SQLITE_OK;
}

uint32_t BigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

enum class FileState { Empty, Candidate, Refused };

// Looks at the file before SQLite does, so that files which are plainly something else are
// never handed to it. A header with application_id 0 goes on to the locked check below: it
// may be a hive another process is creating this very moment. An absent hive is made here,
// empty, with the hive's mode: readable and writable by its owner and the folder's group only.
FileState InspectFile(const files::Directory& folder, const std::string& name, std::string* why) {
  int fd = folder.OpenFile(name, O_RDWR | O_CREAT | O_EXCL, kHiveMode, why);
  if (fd >= 0) {
    // As asked whatever the umask, and for the folder's group: the members of the root
    // directory's group are the ones who apply mappings.
    ::fchmod(fd, kHiveMode);
    struct stat info {};
    if (::fstat(folder.fd(), &info) == 0) (void)!::fchown(fd, static_cast<uid_t>(-1), info.st_gid);
    ::close(fd);
    return FileState::Empty;
  }
  fd = folder.OpenFile(name, O_RDONLY, kHiveMode, why);
  if (fd < 0) return FileState::Refused;
  std::array<uint8_t, kHeaderSize> header{};
  size_t got = 0;
  while (got < header.size()) {
    const ssize_t n = ::read(fd, header.data() + got, header.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got == 0) return FileState::Empty;
  if (got < header.size()) {
    *why = "is damaged or not a registry hive (only " + std::to_string(got) + " bytes)";
    return FileState::Refused;
  }
  if (std::memcmp(header.data(), kSqliteMagic, sizeof kSqliteMagic) != 0) {
    *why = "is damaged or not a registry hive (no database header)";
    return FileState::Refused;
  }
  const uint32_t applicationId = BigEndian32(header.data() + 68);
  if (applicationId != 0 && applicationId != kApplicationId) {
    *why = "is not a registry hive (a database of another program)";
    return FileState::Refused;
  }
  return FileState::Candidate;
}

// Gives an empty database the hive's tables. Runs under the write lock, so of several
// processes starting at once exactly one creates them and the others find them.
bool CreateSchema(Connection& db, std::string* why) {
  int rc = db.Exec("BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) {
    *why = "cannot be created: " + db.LastError();
    return false;
  }
  int64_t applicationId = 0;
  int64_t objects = 0;
  rc = QueryInt(db, "PRAGMA application_id", &applicationId);
  if (rc == SQLITE_OK) rc = QueryInt(db, "SELECT count(*) FROM sqlite_master", &objects);
  if (rc == SQLITE_OK && applicationId == 0 && objects == 0) rc = db.Exec(kSchema);
  if (rc == SQLITE_OK) rc = db.Exec("COMMIT");
  if (rc != SQLITE_OK) {
    *why = "cannot be created: " + db.LastError();
    db.Exec("ROLLBACK");
    return false;
  }
  return true;  // a foreign database found here is refused by CheckHive
}

// Read-only checks of an existing database: the marker, the schema version, our tables and the
// integrity of every page (a truncated or overwritten file fails here).
bool CheckHive(Connection& db, std::string* why) {
  int rc = db.Exec("BEGIN");
  int64_t applicationId = 0;
  int64_t version = 0;
  int64_t tables = 0;
  int64_t machineKey = 0;
  if (rc == SQLITE_OK) rc = QueryInt(db, "PRAGMA application_id", &applicationId);
  if (rc == SQLITE_OK) rc = QueryInt(db, "PRAGMA user_version", &version);
  if (rc == SQLITE_OK && applicationId == kApplicationId && version == kSchemaVersion) {
    rc = QueryInt(db,
                  "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                  "name IN ('hive_key', 'hive_value')",
                  &tables);
    if (rc == SQLITE_OK && tables == 2) {
      rc = QueryInt(db, "SELECT count(*) FROM hive_key WHERE id = 1 AND parent IS NULL",
                    &machineKey);
    }
  }
  std::string integrity;
  if (rc == SQLITE_OK && machineKey == 1) {
    Statement check;
    rc = check.Prepare(db.get(), "PRAGMA quick_check(1)");
    if (rc == SQLITE_OK) rc = check.Step();
    if (rc == SQLITE_ROW) {
      integrity = check.Text(0);
      rc = SQLITE_OK;
    }
  }
  const std::string sqliteError = db.LastError();
  db.Exec("COMMIT");

  if (rc != SQLITE_OK) {
    const Status status = StatusFromSqlite(rc);
    if (status == Status::Busy)
      *why = "is busy: another process holds it";
    else if (status == Status::Corrupt)
      *why = "is damaged or not a registry hive (" + sqliteError + ")";
    else
      *why = "cannot be read: " + sqliteError;
    return false;
  }
  if (applicationId != kApplicationId) {
    *why = "is not a registry hive (a database of another program)";
    return false;
  }
  if (version > kSchemaVersion) {
    *why =
        "was written by a newer version of the registry (schema " + std::to_string(version) + ")";
    return false;
  }
  if (version != kSchemaVersion || tables != 2 || machineKey != 1) {
    *why = "is damaged: the registry tables are incomplete";
    return false;
  }
  if (integrity != "ok") {
    *why = "is damaged: " + integrity;
    return false;
  }
  return true;
}

// Puts a new hive into write-ahead-log mode (a no-op for a hive that is in it already). The
// switch needs the file to itself for a moment, and SQLite reports a conflict at once instead
// of waiting (waiting could deadlock there), so the waiting is done here.
bool SwitchToWal(Connection& db, std::chrono::milliseconds busyTimeout, std::string* why) {
  const auto deadline = std::chrono::steady_clock::now() + busyTimeout;
  Statement journal;
  int rc = journal.Prepare(db.get(), "PRAGMA journal_mode = WAL");
  while (rc == SQLITE_OK) {
    rc = journal.Step();
    const bool wal = rc == SQLITE_ROW && journal.Text(0) == "wal";
    journal.Reset();
    if (wal) return true;
    const bool busy = rc == SQLITE_ROW || StatusFromSqlite(rc) == Status::Busy;
    if (!busy) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      *why = "is busy: another process holds it";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rc = SQLITE_OK;
  }
  *why = "cannot switch to its journal: " + db.LastError();
  return false;
}

}  // namespace

bool OpenHiveFile(const std::filesystem::path& path, std::chrono::milliseconds busyTimeout,
                  Connection* connection, std::string* error) {
  std::string why;
  const auto fail = [&](const std::string& reason) {
    if (error) *error = path.string() + " " + reason;
    return false;
  };

  // The hive's folder is opened once and the hive looked at relative to it, never through a
  // symbolic link. SQLite is given the folder's path without links and told to follow none,
  // so it refuses a link at the hive's name; its -wal and -shm files it opens without
  // following links anyway. A link planted at one of those names is named here instead.
  const std::filesystem::path folderPath = path.has_parent_path() ? path.parent_path() : ".";
  const std::string name = path.filename().string();
  std::unique_ptr<files::Directory> folder =
      files::Directory::Open(folderPath, /*create=*/true, 0755, &why);
  if (!folder) {
    if (error) *error = why;
    return false;
  }
  for (const char* suffix : kCompanionSuffixes) {
    struct stat info {};
    if (folder->Examine(name + suffix, &info) && !S_ISREG(info.st_mode)) {
      if (error)
        *error = files::RefusalReason(folderPath / (name + suffix), info, "a regular file");
      return false;
    }
  }
  const FileState state = InspectFile(*folder, name, &why);
  if (state == FileState::Refused) {
    // The folder's reasons name the file already.
    if (error) *error = why.rfind(path.string(), 0) == 0 ? why : path.string() + " " + why;
    return false;
  }
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(folderPath, ec) / name;
  if (ec) resolved = path;

  std::string openError;
  if (connection->Open(resolved.string(), &openError) != SQLITE_OK) {
    return fail("cannot be opened: " + openError);
  }
  sqlite3* db = connection->get();
  sqlite3_busy_timeout(db, static_cast<int>(busyTimeout.count()));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  // Until the file is known to be ours, closing must not write to it (a checkpoint would).
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);

  if (state == FileState::Empty && !CreateSchema(*connection, &why)) return fail(why);
  if (!CheckHive(*connection, &why)) return fail(why);

  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  if (!SwitchToWal(*connection, busyTimeout, &why)) return fail(why);
  if (connection->Exec("PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON") != SQLITE_OK) {
    return fail("cannot be set up: " + connection->LastError());
  }
  return true;
}

}  // namespace vsp::registry::detail
