/*
 * Passes SQLite's own result codes up unchanged; StatusFromSqlite turns them into hive statuses at
 * the end. A Statement is prepared on a Connection's handle, bound, stepped, read and then reset.
 * Bound data is copied by SQLite and column data is copied out, so neither side keeps a pointer
 * into the other's memory.
 */
#include "platform/registry/Sqlite.h"

namespace vsp::registry::detail {

Status StatusFromSqlite(int rc) {
  // The low byte is the primary code; Open asks for extended ones. SQLITE_BUSY_SNAPSHOT, 517,
  // becomes 5, SQLITE_BUSY.
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return Status::Ok;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Status::Busy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return Status::Corrupt;
    default:
      return Status::IoError;
  }
}

Connection::~Connection() {
  // close_v2 puts off the real close until the last statement is finalized, so a Connection may go
  // before its Statements.
  if (db_) sqlite3_close_v2(db_);
}

int Connection::Open(const std::string& path, std::string* error) {
  const int rc = sqlite3_open_v2(path.c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                                     SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOFOLLOW,
                                 nullptr);
  // A failed open usually still leaves a handle, which holds the message and is closed by the
  // destructor.
  if (rc != SQLITE_OK && error) *error = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return rc;
}

int Connection::Exec(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

std::string Connection::LastError() const {
  return db_ ? sqlite3_errmsg(db_) : "no database";
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

int Statement::Prepare(sqlite3* db, const char* sql) {
  // Finalizing null does nothing, so this serves the first Prepare as well as a later one.
  sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
}

int Statement::Bind(int index, int64_t value) {
  return sqlite3_bind_int64(stmt_, index, value);
}

int Statement::Bind(int index, std::string_view text) {
  // A non-null pointer even for "": a null one would bind SQL NULL.
  return sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(), text.size(),
                             SQLITE_TRANSIENT, SQLITE_UTF8);
}

int Statement::BindBlob(int index, std::span<const uint8_t> data) {
  static const uint8_t kEmpty = 0;
  // As with text, a null pointer would bind SQL NULL instead of an empty blob.
  return sqlite3_bind_blob64(stmt_, index, data.empty() ? &kEmpty : data.data(), data.size(),
                             SQLITE_TRANSIENT);
}

int Statement::Step() {
  return sqlite3_step(stmt_);
}

int64_t Statement::Int(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string Statement::Text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked after the text, because fetching it may convert the value and change its size.
  const int size = sqlite3_column_bytes(stmt_, column);
  return text ? std::string(text, static_cast<size_t>(size)) : std::string();
}

std::vector<uint8_t> Statement::Blob(int column) const {
  // SQLite gives null for a zero-length blob too, so NULL and empty both come out as an empty
  // vector.
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return data ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>();
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the bindings; without this the next use could run with old parameters.
  sqlite3_clear_bindings(stmt_);
}

}  // namespace vsp::registry::detail
