// Incremental backups end to end: a chain of sessions over a tree that gains,
// changes, renames and loses files, each point restored and compared with the
// tree as it was; deleting and pruning sessions of a chain.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "integration/kvn_fixture.h"
#include "integration/tree_fixture.h"
#include "support/test_support.h"

#include <nlohmann/json.hpp>

namespace {

using dztest::TempDir;
using dztest::WriteFile;
using namespace kvntest;

// Status changes are compared in whole seconds: what changes next must not
// share a second with the backup before it, nor what stays with the backup
// that took it.
void NextSecond() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

int SessionOf(const dztest::RunResult& r) {
  std::smatch m;
  static const std::regex re("session ([0-9]+): ");
  return std::regex_search(r.out, m, re) ? std::stoi(m[1]) : 0;
}

// What a restore did not reproduce, access times aside: a file an increment
// did not take keeps the access time of the backup that did.
std::vector<std::string> Differences(const std::map<std::string, Node>& want, const std::string& got) {
  std::vector<std::string> out;
  for (const std::string& d : TreeDifferences(want, got))
    if (d.find(": access time") == std::string::npos) out.push_back(d);
  return out;
}

class ChainTest : public ::testing::Test {
 protected:
  std::string Src() const { return src_ / "data"; }
  std::string Placed(const TempDir& d) const { return d.path() + BelowMount(Src()); }

  int Backup(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"backup"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(Src());
    auto r = kvn_.Run(args);
    EXPECT_EQ(r.status, 0) << Describe(r);
    return SessionOf(r);
  }

  TempDir src_;
  KvnStore kvn_;
};

TEST_F(ChainTest, EveryPointOfAChainRestoresAsTheTreeWasThen) {
  const std::string s = Src();
  ASSERT_EQ(mkdir(s.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((s + "/docs").c_str(), 0750), 0);
  ASSERT_EQ(mkdir((s + "/docs/old").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((s + "/empty").c_str(), 0700), 0);
  for (int i = 0; i < 20; ++i) WriteFile(s + "/docs/f" + std::to_string(i), Pattern(20000, unsigned(i)));
  WriteFile(s + "/docs/old/note", "to be renamed\n");
  WriteFile(s + "/gone", "to be deleted\n");
  ASSERT_EQ(mkdir((s + "/project").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((s + "/project/src").c_str(), 0755), 0);
  WriteFile(s + "/project/README", "unchanged, moved with its directory\n");
  WriteFile(s + "/project/src/main.c", "int main() { return 0; }\n");
  NextSecond();

  std::vector<std::pair<int, std::map<std::string, Node>>> points;
  auto take = [&](std::vector<std::string> extra = {}) {
    auto tree = Tree(s);
    const int n = Backup(extra);
    ASSERT_GT(n, 0);
    points.emplace_back(n, tree);
    NextSecond();
  };
  take();  // full

  // 1: a file changes, one is added, one is deleted.
  WriteFile(s + "/docs/f3", "changed\n");
  WriteFile(s + "/docs/added", Pattern(3000, 99));
  ASSERT_EQ(unlink((s + "/gone").c_str()), 0);
  take({"--incremental"});
  // 2: a rename across directories, a new directory with a file, a mode change.
  ASSERT_EQ(rename((s + "/docs/old/note").c_str(), (s + "/moved-note").c_str()), 0);
  ASSERT_EQ(mkdir((s + "/fresh").c_str(), 0755), 0);
  WriteFile(s + "/fresh/inside", "new\n");
  ASSERT_EQ(chmod((s + "/docs/f5").c_str(), 0600), 0);
  take({"--incremental"});
  // 3: a directory and its files go; a file comes back under an old name.
  for (int i = 10; i < 20; ++i) ASSERT_EQ(unlink((s + "/docs/f" + std::to_string(i)).c_str()), 0);
  ASSERT_EQ(unlink((s + "/fresh/inside").c_str()), 0);
  ASSERT_EQ(rmdir((s + "/fresh").c_str()), 0);
  WriteFile(s + "/gone", "back again\n");
  // ... and a directory moves into another with its files, which keep their
  // status-change times: the increment is completed by a whole backup of it.
  ASSERT_EQ(rename((s + "/project").c_str(), (s + "/docs/project-moved").c_str()), 0);
  take({"--incremental"});
  ASSERT_EQ(points.size(), 4u);

  // Each increment holds what changed, not the tree: a handful of small files
  // against twenty of 20,000 bytes.
  const uint64_t full = kvn_.MediaSize(points[0].first);
  for (size_t i = 1; i < points.size(); ++i) {
    SCOPED_TRACE("increment " + std::to_string(i));
    EXPECT_LT(kvn_.MediaSize(points[i].first) * 4, full);
  }
  auto r = kvn_.Run({"list", "--at", std::to_string(points[1].first)});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.out.find("/gone"), std::string::npos) << r.out;

  for (const auto& [session, tree] : points) {
    SCOPED_TRACE("point " + std::to_string(session));
    TempDir dst;
    auto rr = kvn_.Run({"restore", "--at", std::to_string(session), "--to", dst.path()});
    ASSERT_EQ(rr.status, 0) << Describe(rr);
    EXPECT_EQ(Differences(tree, Placed(dst)), std::vector<std::string>{});
  }

  // A subtree, and a file, of each point: what was below it then, nothing else.
  for (const auto& [session, tree] : points) {
    SCOPED_TRACE("point " + std::to_string(session) + ", docs");
    std::map<std::string, Node> docs;
    for (const auto& [rel, n] : tree)
      if (rel == "docs" || rel.compare(0, 5, "docs/") == 0) docs[rel] = n;
    TempDir dst;
    // Relative to the session's root, as in a restore of one session.
    const std::string rel = BelowMount(s).substr(1) + "/docs";
    auto rr = kvn_.Run({"restore", "--at", std::to_string(session), "--to", dst.path(), rel});
    ASSERT_EQ(rr.status, 0) << Describe(rr);
    EXPECT_EQ(Differences(docs, Placed(dst)), std::vector<std::string>{});
    TempDir one;
    rr = kvn_.Run({"restore", "--at", std::to_string(session), "--to", one.path(), s + "/docs/f3"});
    ASSERT_EQ(rr.status, 0) << Describe(rr);
    EXPECT_EQ(dztest::ReadFile(Placed(one) + "/docs/f3"), tree.at("docs/f3").content);
    std::vector<std::string> restored;
    for (const auto& [rel, n] : Tree(Placed(one)))
      if (!S_ISDIR(n.st.st_mode)) restored.push_back(rel);
    EXPECT_EQ(restored, std::vector<std::string>{"docs/f3"});
    auto listed = kvn_.Run({"list", "--at", std::to_string(session), "--json", rel});
    ASSERT_EQ(listed.status, 0) << Describe(listed);
    size_t n = 0;
    for (const auto& o : nlohmann::json::parse(listed.out)) {
      EXPECT_EQ(o["path"].get<std::string>().compare(0, s.size() + 5, s + "/docs"), 0) << o["path"];
      ++n;
    }
    EXPECT_EQ(n, docs.size()) << listed.out;
  }

  // A base that later increments need is kept unless forced; diff names the changes.
  r = kvn_.Run({"delete", std::to_string(points[1].first)});
  EXPECT_EQ(r.status, 3) << Describe(r);
  EXPECT_NE(r.err.find("needed by session " + std::to_string(points[2].first)), std::string::npos) << r.err;
  r = kvn_.Run({"diff", std::to_string(points[2].first), std::to_string(points[3].first)});
  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_NE(r.out.find("- " + s + "/fresh/inside"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("+ " + s + "/gone"), std::string::npos) << r.out;
  r = kvn_.Run({"find", "f1?", "--session", std::to_string(points[0].first)});
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_NE(r.out.find(s + "/docs/f19"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(s + "/docs/f1\n"), std::string::npos) << r.out;
}

TEST_F(ChainTest, PruneKeepsWholeChainsAndTheStoreAgreesAfterwards) {
  const std::string s = Src();
  ASSERT_EQ(mkdir(s.c_str(), 0755), 0);
  WriteFile(s + "/a", "first\n");
  NextSecond();
  const time_t now = time(nullptr);
  auto at = [&](int daysAgo) { return "--time=@" + std::to_string(now - daysAgo * 86400); };
  // Three chains of a full and an increment, days apart, and a failed session.
  std::vector<int> made;
  for (int day : {30, 20, 10}) {
    made.push_back(Backup({at(day)}));
    WriteFile(s + "/a", "day " + std::to_string(day) + "\n");
    made.push_back(Backup({"--incremental", at(day - 1)}));
  }
  // More data than the agent's ring and the socket hold, so that the abort
  // finds the backup still running however fast the machine.
  WriteFile(s + "/large", Pattern(40u << 20, 7));
  auto failed = kvn_.Run({"backup", "--abort-after", "1", s});
  EXPECT_NE(failed.status, 0);
  const int aborted = SessionOf(failed);
  ASSERT_GT(aborted, 0) << Describe(failed);

  auto r = kvn_.Run({"prune", "--keep-last", "1", "--dry-run"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(kvn_.Run({"list"}).out.find(" aborted") == std::string::npos, false);
  r = kvn_.Run({"prune", "--keep-last", "1"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  // The newest increment and the full it builds on stay; the rest go.
  const auto sessions = kvn_.Run({"list"}).out;
  for (int n : made) {
    const bool kept = n == made[4] || n == made[5];
    EXPECT_EQ(sessions.find("\n" + std::string(7 - std::to_string(n).size(), ' ') + std::to_string(n) + "  ") !=
                  std::string::npos,
              kept)
        << n << "\n" << sessions;
    EXPECT_EQ(dztest::FileExists(kvn_.Media(n)), kept) << n;
  }
  EXPECT_FALSE(dztest::FileExists(kvn_.Media(aborted)));
  r = kvn_.Run({"verify"});
  EXPECT_EQ(r.status, 0) << Describe(r);
  // Every kept session restores, with what it held then.
  for (const auto& [n, content] : {std::pair{made[4], "day 20\n"}, std::pair{made[5], "day 10\n"}}) {
    SCOPED_TRACE(n);
    TempDir dst;
    r = kvn_.Run({"restore", "--at", std::to_string(n), "--to", dst.path()});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(dztest::ReadFile(Placed(dst) + "/a"), content);
  }
}

TEST_F(ChainTest, WrongUsesAreRefused) {
  ASSERT_EQ(mkdir(Src().c_str(), 0755), 0);
  Backup();
  const std::vector<std::vector<std::string>> uses = {
      {"backup", "--incremental", "--differential", "/tmp"},
      {"restore", "1", "--force"},
      {"list", "--keep-last", "1"},
      {"prune"},
      {"prune", "--keep-daily", "x"},
      {"delete"},
      {"delete", "abc"},
      {"find"},
      {"diff", "1"},
      {"backup", "--time", "2999-01-01", "/tmp"},
      {"restore", "--at", "not-a-date", "--to", "/tmp/x"},
      {"restore", "--at", "1", "1"},
      {"list", "--at", "1", "1"},
      {"list", "--at", "1", "/", "/tmp"},
      {"restore", "--at", "1", "--to", "/tmp/x", "/nonexistent"},
      {"prune", "--keep-last", "1", "5"},
      {"stats", "x"},
      {"find", "a", "b"},
      {"diff", "1", "2", "3"},
      {"backup", "--incremental", "--format", "image", "/tmp"},
  };
  for (const auto& u : uses) {
    std::string line;
    for (const auto& a : u) line += a + " ";
    SCOPED_TRACE(line);
    auto r = kvn_.Run(u);
    EXPECT_EQ(r.status, 2) << Describe(r);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
  }
}

}  // namespace

namespace {

// Names that are not UTF-8 or hold control characters come out of list --at
// and find as the same bytes: JSON that parses, text that keeps one line each.
TEST_F(ChainTest, TreeListingsNameOddFilesAsTheyAre) {
  const std::string s = Src();
  ASSERT_EQ(mkdir(s.c_str(), 0755), 0);
  const std::vector<std::string> names = {"new\nline", "bad\xff" "byte", "tab\there"};
  for (const std::string& n : names) WriteFile(s + "/" + n, n);
  const int n = Backup();
  auto r = kvn_.Run({"list", "--at", std::to_string(n), "--json"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  const auto j = nlohmann::json::parse(r.out);
  std::vector<std::string> got;
  for (const auto& o : j) {
    std::string p = o["path"];
    if (o.contains("path_escaped")) {  // \xHH and \\ undone
      std::string raw;
      for (size_t i = 0; i < p.size(); ++i)
        if (p[i] == '\\' && i + 1 < p.size() && p[i + 1] == '\\') raw += '\\', ++i;
        else if (p[i] == '\\' && i + 3 < p.size() && p[i + 1] == 'x') raw += char(std::stoi(p.substr(i + 2, 2), nullptr, 16)), i += 3;
        else raw += p[i];
      p = raw;
    }
    if (p.compare(0, s.size() + 1, s + "/") == 0) got.push_back(p.substr(s.size() + 1));
  }
  std::sort(got.begin(), got.end());
  auto want = names;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  r = kvn_.Run({"find", "new*"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_NE(r.out.find("new\\nline\n"), std::string::npos) << r.out;
}

}  // namespace

// A directory moved in from outside the tree since the base is backed up
// whole by a supplement, which leaves out what the backup was asked to, with
// the agent alone and with a device agent.
TEST_F(ChainTest, SupplementTakesTheBackupsExclusions) {
  for (const std::string mode : {"", "--local"}) {
    SCOPED_TRACE("mode '" + mode + "'");
    const std::string s = src_ / ("tree" + mode);
    const std::string out = src_ / ("outside" + mode);
    ASSERT_EQ(mkdir(s.c_str(), 0755), 0);
    WriteFile(s + "/stays", "in the tree from the start\n");
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((out + "/proj").c_str(), 0755), 0);
    WriteFile(out + "/proj/kept", "moved in with its directory\n");
    ASSERT_EQ(mkdir((out + "/proj/cache").c_str(), 0755), 0);
    WriteFile(out + "/proj/cache/CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55\n");
    WriteFile(out + "/proj/cache/blob", "cached\n");
    ASSERT_EQ(mkdir((out + "/proj/marked").c_str(), 0755), 0);
    WriteFile(out + "/proj/marked/.nobackup", "");
    WriteFile(out + "/proj/marked/secret", "not to be backed up\n");
    const std::string attrFile = out + "/proj/kept";
    const bool userAttrs = setxattr(attrFile.c_str(), "user.note", "x", 1, 0) == 0;
    std::vector<std::string> local;
    if (!mode.empty()) local.push_back(mode);
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin() + 1, local.begin(), local.end());
      args.push_back(s);
      return kvn_.Run(args);
    };
    NextSecond();
    auto r = run({"backup"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    NextSecond();
    ASSERT_EQ(rename((out + "/proj").c_str(), (s + "/proj").c_str()), 0);
    r = run({"backup", "--incremental", "--exclude-caches", "--exclude-if-present", ".nobackup", "--no-xattrs"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    ASSERT_NE(r.out.find("supplement of session"), std::string::npos) << r.out;
    const int inc = SessionOf(r);
    ASSERT_GT(inc, 0);

    TempDir dst;
    auto rr = kvn_.Run({"restore", "--at", std::to_string(inc), "--to", dst.path()});
    ASSERT_EQ(rr.status, 0) << Describe(rr);
    const std::string placed = dst.path() + BelowMount(s);
    std::vector<std::string> got;
    for (const auto& [rel, n] : Tree(placed)) got.push_back(rel);
    EXPECT_EQ(got, (std::vector<std::string>{"proj", "proj/kept", "stays"}));
    EXPECT_EQ(dztest::ReadFile(placed + "/proj/kept"), "moved in with its directory\n");
    char v[8];
    if (userAttrs) {
      EXPECT_LT(getxattr((placed + "/proj/kept").c_str(), "user.note", v, sizeof v), 0)
          << "an attribute left out by --no-xattrs was restored";
    }
  }
}
