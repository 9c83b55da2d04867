/*
 * Tests which files Hive::Open accepts in the place of its database. The parameterised test takes
 * each row of kBadFiles, lets its `make` plant a file, directory or link in a fresh root, and
 * expects Open to refuse it with the row's reason and without changing a byte. The two plain tests
 * cover files that do open: an empty or absent one, and one whose key rows form a loop. RawSql and
 * MakeFullHive prepare the files, and the hive must be closed before its file is altered.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <random>

#include "platform/registry/Hive.h"
#include "platform/registry/tests/TempRoot.h"

namespace vsp::registry {
namespace {

using testing::ReadBytes;
using testing::TempRoot;
using testing::WriteBytes;

namespace fs = std::filesystem;

// Runs SQL on a database file directly, bypassing the hive.
void RawSql(const fs::path& file, const char* sql) {
  sqlite3* db = nullptr;
  // A fatal failure here returns from this helper only; the caller carries on unless it checks for
  // it.
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  // `message` stays null on success and is streamed only when the check fails.
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK) << message;
  sqlite3_free(message);
  sqlite3_close(db);
}

// A hive with enough keys and values to fill many pages, closed (so fully checkpointed).
void MakeFullHive(const fs::path& root) {
  std::string error;
  auto hive = Hive::Open(root, &error);
  ASSERT_TRUE(hive) << error;
  // Declared after `hive`, so it is destroyed first on every way out, while the hive still exists.
  Hive::Transaction transaction(*hive);
  for (int i = 0; i < 300; ++i) {
    KeyId key = 0;
    ASSERT_EQ(hive->CreateKey(kMachineKey, "Devices\\Port" + std::to_string(i), false, &key),
              Status::Ok);
    ASSERT_EQ(hive->SetValue(key, "FriendlyName", ValueType::Sz,
                             SzData("Virtual port number " + std::to_string(i))),
              Status::Ok);
  }
  ASSERT_EQ(transaction.Commit(), Status::Ok);
}

void Truncate(const fs::path& file, size_t size) {
  auto bytes = ReadBytes(file);
  // Makes sure the file really gets shorter: resize to a larger size would pad it with zeros
  // instead.
  ASSERT_GT(bytes.size(), size);
  bytes.resize(size);
  WriteBytes(file, bytes);
}

struct BadFile {
  // Also the last part of the test's name, so it must be unique and made of letters and digits.
  const char* what;
  std::function<void(const fs::path& root, const fs::path& file)> make;
  const char* reason;  // part of the error text
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const BadFile& file, std::ostream* os) {
  *os << file.what;
}

class DamagedFileTest : public ::testing::TestWithParam<BadFile> {};

// Runs once for each row of kBadFiles.
TEST_P(DamagedFileTest, IsRefusedWithItsReasonAndLeftUntouched) {
  TempRoot root;
  const fs::path file = Hive::DatabasePath(root.path());
  GetParam().make(root.path(), file);
  // An ASSERT inside `make` leaves only that function. Without this check the test would go on
  // with a half-prepared file.
  if (HasFatalFailure()) return;
  // False for a directory and for a link to nothing, as links are followed; there are then no
  // bytes to compare.
  const bool isFile = fs::is_regular_file(file);
  const auto before = isFile ? ReadBytes(file) : std::vector<char>();

  // The second attempt shows that the first refusal changed nothing that would let the file in or
  // alter the reason.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string error;
    EXPECT_EQ(Hive::Open(root.path(), &error), nullptr);
    // Also holds for the -wal and -shm rows, whose paths begin with the path of the database file.
    EXPECT_NE(error.find(file.string()), std::string::npos) << error;
    EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;
  }
  if (isFile) {
    EXPECT_EQ(ReadBytes(file), before);
  }
  // Nothing was made where a planted link points.
  EXPECT_FALSE(fs::exists(root.path() / "elsewhere"));
}

const BadFile kBadFiles[] = {
    {"RandomBytes",
     [](const fs::path&, const fs::path& file) {
       // The fixed seed gives the same bytes on every run.
       std::mt19937 random(42);
       std::vector<char> bytes(8192);
       for (char& b : bytes) b = static_cast<char>(random());
       WriteBytes(file, bytes);
     },
     "not a registry hive"},
    {"ShortTextFile",
     [](const fs::path&, const fs::path& file) {
       // Fourteen characters and a newline make the 15 bytes quoted in the reason, fewer than
       // SQLite's 100-byte header.
       const std::string text = "not a database\n";
       WriteBytes(file, {text.begin(), text.end()});
     },
     "only 15 bytes"},
    {"ForeignDatabase",
     [](const fs::path&, const fs::path& file) {
       RawSql(file,
              "PRAGMA application_id = 1234; CREATE TABLE people(name TEXT);"
              "INSERT INTO people VALUES('ann'), ('bob');");
     },
     "another program"},
    {"ForeignDatabaseWithoutMarker",
     [](const fs::path&, const fs::path& file) {
       // With no application_id set the header field stays 0, which is not the hive's marker
       // either.
       RawSql(file, "CREATE TABLE people(name TEXT); INSERT INTO people VALUES('ann');");
     },
     "another program"},
    {"ForeignDatabaseWithUncheckpointedJournal",
     [](const fs::path& root, const fs::path& file) {
       // A program left its database with changes still in the write-ahead journal: opening
       // must not fold them into the file.
       const fs::path source = root / "source.db";
       sqlite3* db = nullptr;
       ASSERT_EQ(sqlite3_open(source.c_str(), &db), SQLITE_OK);
       ASSERT_EQ(sqlite3_exec(db,
                              "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                              "CREATE TABLE t(x); INSERT INTO t VALUES(1), (2), (3);",
                              nullptr, nullptr, nullptr),
                 SQLITE_OK);
       // Copied while `db` is still open: closing the last connection would write the journal into
       // source.db and delete its -wal file.
       fs::copy_file(source, file);
       fs::copy_file(source.string() + "-wal", file.string() + "-wal");
       sqlite3_close(db);
     },
     "another program"},
    {"HiveTruncatedToHalf",
     [](const fs::path& root, const fs::path& file) {
       MakeFullHive(root);
       // The first page survives with the hive's marker and version, so the refusal has to come
       // from the lost pages.
       Truncate(file, fs::file_size(file) / 2);
     },
     "damaged"},
    {"HiveTruncatedToItsFirstPage",
     [](const fs::path& root, const fs::path& file) {
       MakeFullHive(root);
       // One page of SQLite's default size: the header is whole, but the pages after it are gone.
       Truncate(file, 4096);
     },
     "damaged"},
    {"HivePageOverwritten",
     [](const fs::path& root, const fs::path& file) {
       MakeFullHive(root);
       auto bytes = ReadBytes(file);
       ASSERT_GT(bytes.size(), 6u * 4096);
       // Fills bytes 16384 to 20479, the fifth page. The header and the file size stay right, so
       // neither of them gives the damage away.
       std::fill(bytes.begin() + 4 * 4096, bytes.begin() + 5 * 4096, '\x5A');
       WriteBytes(file, bytes);
     },
     "damaged"},
    {"HiveOfANewerVersion",
     [](const fs::path& root, const fs::path& file) {
       MakeFullHive(root);
       // One above kSchemaVersion; it has to rise along with that constant.
       RawSql(file, "PRAGMA user_version = 2");
     },
     "newer version"},
    {"MarkerWithoutTables",
     [](const fs::path&, const fs::path& file) {
       // 1448300626 is kApplicationId, 0x56535052, in decimal. Marker and version both fit, which
       // leaves only the tables to fail the check.
       RawSql(file,
              "PRAGMA application_id = 1448300626; PRAGMA user_version = 1;"
              "CREATE TABLE other(x);");
     },
     "incomplete"},
    {"DirectoryInPlaceOfTheFile",
     [](const fs::path&, const fs::path& file) { fs::create_directory(file); },
     "not a regular file"},
    // Links planted by somebody who may write in the root, to where they may not.
    {"LinkInPlaceOfTheFile",
     [](const fs::path& root, const fs::path& file) {
       // The target does not exist, so following the link while creating a database would make it,
       // and the test's last check would notice.
       fs::create_symlink(root / "elsewhere", file);
     },
     "is a symbolic link: refused"},
    {"LinkInPlaceOfTheWriteAheadLog",
     [](const fs::path& root, const fs::path& file) {
       // A hive that would open without the link, so the link alone can cause the refusal.
       MakeFullHive(root);
       fs::create_symlink(root / "elsewhere", file.string() + "-wal");
     },
     "-wal is a symbolic link: refused"},
    {"LinkInPlaceOfTheSharedMemory",
     [](const fs::path& root, const fs::path& file) {
       // There is no database file in this case: the link is refused even when the hive would be
       // new.
       fs::create_symlink(root / "elsewhere", file.string() + "-shm");
     },
     "-shm is a symbolic link: refused"},
};

INSTANTIATE_TEST_SUITE_P(Files, DamagedFileTest, ::testing::ValuesIn(kBadFiles),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(HiveFileTest, EmptyFileOrMissingDirectoryGetsANewHive) {
  const struct {
    const char* what;
    std::function<fs::path(const fs::path&)> prepare;  // returns the root to open
  } cases[] = {
      {"empty file",
       [](const fs::path& root) {
         // Writes a file of zero bytes.
         WriteBytes(Hive::DatabasePath(root), {});
         return root;
       }},
      {"missing directories", [](const fs::path& root) { return root / "a" / "b"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempRoot temp;
    const fs::path root = c.prepare(temp.path());
    std::string error;
    {
      // The inner scope closes this hive, so the second Open has to find the key in the file.
      auto hive = Hive::Open(root, &error);
      ASSERT_TRUE(hive) << error;
      KeyId key = 0;
      ASSERT_EQ(hive->CreateKey(kMachineKey, "Kept", false, &key), Status::Ok);
    }
    auto hive = Hive::Open(root, &error);
    ASSERT_TRUE(hive) << error;
    KeyId key = 0;
    EXPECT_EQ(hive->OpenKey(kMachineKey, "kept", &key), Status::Ok);
    // Its owner and group may read it, nobody else.
    const fs::perms mode = fs::status(Hive::DatabasePath(root)).permissions();
    EXPECT_EQ(mode & fs::perms::others_all, fs::perms::none);
  }
}

// A file that passes the page checks but whose key tree loops must not hang the hive.
TEST(HiveFileTest, CycleOfParentsIsReportedNotFollowedForever) {
  TempRoot root;
  MakeFullHive(root.path());
  // Each of the two rows names the other as its parent, so neither chain ever reaches kMachineKey.
  RawSql(Hive::DatabasePath(root.path()),
         "INSERT INTO hive_key(id, parent, name, fold) VALUES(9000, 9001, 'a', 'A');"
         "INSERT INTO hive_key(id, parent, name, fold) VALUES(9001, 9000, 'b', 'B');");
  std::string error;
  auto hive = Hive::Open(root.path(), &error);
  // The loop does not stop the hive from opening; it shows only when a call walks the parents.
  ASSERT_TRUE(hive) << error;
  std::string path;
  // Climbing from 9000 leads to 9001 and back to 9000, with no end unless the walk is bounded.
  EXPECT_EQ(hive->KeyPath(9000, &path), Status::Corrupt);
  EXPECT_EQ(hive->DeleteKey(9000, ""), Status::Ok);
  // 9001 is a child of 9000 and went with it, although its own child is 9000 again.
  EXPECT_EQ(hive->KeyPath(9001, &path), Status::NotFound);
  KeyId key = 0;
  // The last key from MakeFullHive is still there, so the deletion stayed inside the loop.
  EXPECT_EQ(hive->OpenKey(kMachineKey, "Devices\\Port299", &key), Status::Ok);
}

}  // namespace
}  // namespace vsp::registry
