// `ombmap search` run in a network namespace of its own, with devsim's video servers behind
// veth pairs: what it prints and when it ends.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "manager/cli/Runner.h"
#include "manager/discovery/tests/NetLab.h"

namespace vsp::manager::cli {
namespace {

using discovery::testing::NetLab;
using discovery::testing::NowMs;

// getline drops the newline and yields no extra empty line for a trailing one, so a header and
// three rows count as exactly 4.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class OmbmapSearchTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, while TearDown still runs,
  // with lab_ possibly null.
  void SetUp() override {
    const std::string why = discovery::testing::NetLabUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    lab_ = std::make_unique<NetLab>();
    searcher_ = lab_->AddNamespace("s");
    ASSERT_FALSE(searcher_.empty()) << lab_->error();
    // A root that cannot hold a registry: a search needs none.
    noRoot_ = lab_->File("plain-file");
    // The temporary stream is closed at the end of this statement, so the file has its content
    // before any program is given its path.
    std::ofstream(noRoot_) << "x";
  }
  void TearDown() override { lab_.reset(); }

  // Runs `ombmap --root <plain file> search` in the searching namespace.
  int Search(std::string* out, int64_t* tookMs) {
    std::string err;
    const int64_t start = NowMs();
    const int code =
        lab_->Run(searcher_, {OMBMAP_PATH, "--root", noRoot_.string(), "search"}, out, &err);
    *tookMs = NowMs() - start;
    // A non-fatal check: the exit code still reaches the caller when something was written to the
    // error output.
    EXPECT_EQ(err, "");
    return code;
  }

  std::unique_ptr<NetLab> lab_;
  std::string searcher_;
  std::filesystem::path noRoot_;
};

TEST_F(OmbmapSearchTest, ListsTheServersOfEveryNetworkAndEndsFiveSecondsAfterTheLast) {
  const std::string first = lab_->AddNamespace("a");
  const std::string second = lab_->AddNamespace("b");
  // Each network has its own /24, so the address printed for a server tells which link its reply
  // came over.
  ASSERT_TRUE(lab_->Connect(searcher_, "10.81.1.1/24", first, "10.81.1.2/24")) << lab_->error();
  ASSERT_TRUE(lab_->Connect(searcher_, "10.81.2.1/24", second, "10.81.2.2/24")) << lab_->error();
  // The first two servers share one namespace and so one IP address, and only their MACs keep them
  // apart. The third has an escape character in its name, which must not reach the terminal as it
  // is.
  for (const auto& [ns, servers] :
       {std::pair{first, std::vector<std::string>{"Ombrix VS-2401,0x2401,00:1A:07:00:00:01",
                                                  "Ombrix VS-2402,0x2402,00:1A:07:00:00:02"}},
        std::pair{second, std::vector<std::string>{"Evil\x1b[2J,0x2403,00:1A:07:00:00:03"}}}) {
    std::vector<std::string> argv = {DEVSIM_PATH,      "--data-base", "0",
                                     "--command-base", "0",           "--quiet"};
    for (const std::string& server : servers) argv.insert(argv.end(), {"--search-server", server});
    ASSERT_GE(lab_->Start(ns, argv), 0) << lab_->error();
  }

  std::string out;
  int64_t took = 0;
  ASSERT_EQ(Search(&out, &took), 0) << out;
  const std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 4u) << out;
  // The columns fit the widest cell: 14 characters of "Ombrix VS-2401" and two spaces put "MAC
  // Address" 16 characters after "Model".
  EXPECT_EQ(lines[0], "No  Model           MAC Address        IP Address");
  // Numbered in the order they were found, which the two networks decide.
  std::set<std::string> rows;
  for (size_t i = 1; i < lines.size(); ++i) {
    // The row number is padded to the two characters of "No" plus two spaces, so the rest of the
    // row starts at offset 4.
    EXPECT_EQ(lines[i].substr(0, 4), std::to_string(i) + "   ") << out;
    rows.insert(lines[i].substr(4));
  }
  EXPECT_EQ(rows, (std::set<std::string>{"Ombrix VS-2401  00:1A:07:00:00:01  10.81.1.2",
                                         "Ombrix VS-2402  00:1A:07:00:00:02  10.81.1.2",
                                         "Evil?[2J        00:1A:07:00:00:03  10.81.2.2"}));
  EXPECT_GE(took, 5000);
}

TEST_F(OmbmapSearchTest, WithNobodyAnsweringItPrintsTheHeaderAfterFiveSeconds) {
  std::string out;
  int64_t took = 0;
  EXPECT_EQ(Search(&out, &took), 0);
  // Without rows each column is as narrow as its heading.
  EXPECT_EQ(out, "No  Model  MAC Address  IP Address\n");
  EXPECT_GE(took, 5000);
}

}  // namespace
}  // namespace vsp::manager::cli
