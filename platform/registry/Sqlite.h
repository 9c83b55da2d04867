// Thin RAII wrappers over the SQLite C interface as the hive uses it: one connection, prepared
// statements with bound parameters, and the mapping of result codes to hive statuses.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/Hive.h"

namespace vsp::registry::detail {

// Hive status for a failed SQLite result code.
Status StatusFromSqlite(int rc);

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens (creating when absent) the database file, refusing a path with a symbolic link in
  // it. On failure `error` gets SQLite's reason.
  int Open(const std::string& path, std::string* error);
  sqlite3* get() const { return db_; }
  // Runs one or more constant statements (never data: those are bound in Statement).
  int Exec(const char* sql);
  std::string LastError() const;

 private:
  sqlite3* db_ = nullptr;
};

// A prepared statement. Bind, step, read the columns; Reset() (also done by ResetGuard)
// makes it ready for the next use.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  int Prepare(sqlite3* db, const char* sql);

  int Bind(int index, int64_t value);
  int Bind(int index, std::string_view text);
  int BindBlob(int index, std::span<const uint8_t> data);
  int Step();  // SQLITE_ROW, SQLITE_DONE or an error

  int64_t Int(int column) const;
  std::string Text(int column) const;
  std::vector<uint8_t> Blob(int column) const;

  void Reset();

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

class ResetGuard {
 public:
  explicit ResetGuard(Statement& statement) : statement_(statement) {}
  ~ResetGuard() { statement_.Reset(); }
  ResetGuard(const ResetGuard&) = delete;
  ResetGuard& operator=(const ResetGuard&) = delete;

 private:
  Statement& statement_;
};

}  // namespace vsp::registry::detail
