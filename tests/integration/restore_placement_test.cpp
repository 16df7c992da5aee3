// Where a restore puts things: every directory of the session, selected items
// at their paths below the session root, the original places without --to,
// nothing readable by others while it is written, and nothing written through
// a symbolic link that stands in the destination.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "integration/kvn_fixture.h"
#include "integration/tree_fixture.h"
#include "support/test_support.h"

namespace {

using dztest::TempDir;
using namespace kvntest;

class PlacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeTree(src_.path());
    // A directory of another owner, so that directory owners are compared too.
    if (geteuid() == 0) {
      ASSERT_EQ(chown((tree() + "/sub/deep").c_str(), 4321, 8765), 0);
    }
    SetTreeTimes(src_.path());
    original_ = Tree(tree());
  }
  std::string tree() const { return src_ / "tree"; }
  // Where a restore --to `to` puts the tree.
  std::string At(const std::string& to) const { return to + BelowMount(tree()); }
  // A name relative to the session's root of an entry of the tree.
  std::string Name(const std::string& rel) const { return (BelowMount(tree()) + "/" + rel).substr(1); }
  int Backup(const std::string& root, std::vector<std::string> extra = {}) {
    SetTreeTimes(src_.path());
    std::vector<std::string> args = {"backup", "--keep-atime", "--agent-arg", "-sparse"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(root);
    auto r = kvn_.Run(args);
    EXPECT_EQ(r.status, 0) << Describe(r);
    return ++sessions_;
  }
  dztest::RunResult Restore(int session, std::vector<std::string> args) {
    args.insert(args.begin(), {"restore", std::to_string(session)});
    return kvn_.Run(args);
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
  }
  TempDir src_, dst_, outside_;
  Kvn kvn_;
  int sessions_ = 0;
  std::map<std::string, Node> original_;
};

TEST_F(PlacementTest, AWholeSessionRestoresEveryDirectoryUnlessToldOtherwise) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool emptyDirs;
  };
  const Case cases[] = {
      {"default", {}, true},
      {"make-dirs", {"--make-dirs"}, true},
      {"no-make-dirs", {"--no-make-dirs"}, false},
  };
  int s = Backup(tree());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string to = dst_ / c.name;
    std::vector<std::string> args = {"--to", to};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto r = Restore(s, args);
    ASSERT_EQ(r.status, 0) << Describe(r) << kvn_.AgentLog();
    EXPECT_NE(r.out.find(" 0 missed"), std::string::npos) << r.out;
    if (c.emptyDirs) {
      ExpectSameTree(original_, At(to));
      // The backed-up directory comes back with its own mode and times.
      struct stat st {};
      ASSERT_EQ(stat(At(to).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u);
      EXPECT_EQ(st.st_mtime, kMtime + 60);
    } else {
      EXPECT_FALSE(dztest::FileExists(At(to) + "/empty"));
      EXPECT_TRUE(dztest::ReadFile(At(to) + "/sub/deep/b.txt") == Pattern(70000, 2));
      EXPECT_EQ(ModeOf(At(to) + "/sub/deep") & 07777, 0700u);
    }
  }
}

TEST_F(PlacementTest, ADirectoryThatCannotBeMadeIsMissed) {
  int s = Backup(tree());
  const std::string to = dst_ / "out";
  ASSERT_EQ(dztest::Run({"/bin/mkdir", "-p", At(to)}, {}).status, 0);
  dztest::WriteFile(At(to) + "/empty", "a file where the session has a directory");
  auto r = Restore(s, {"--to", to});
  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_NE(r.out.find(" 1 missed"), std::string::npos) << r.out;
  EXPECT_NE((r.out + r.err).find(At(to) + "/empty"), std::string::npos) << "the message names the directory\n" << Describe(r);
  EXPECT_EQ(dztest::ReadFile(At(to) + "/empty"), "a file where the session has a directory");
  EXPECT_EQ(dztest::ReadFile(At(to) + "/sub/a.txt"), "file a\n") << "the rest is restored";
}

TEST_F(PlacementTest, SelectedItemsKeepTheirPathBelowTheSessionRoot) {
  const std::string t = tree();
  ASSERT_EQ(mkdir((t + "/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((t + "/b").c_str(), 0755), 0);
  dztest::WriteFile(t + "/a/x", "x of a\n");
  dztest::WriteFile(t + "/b/x", "x of b, longer\n");
  int s = Backup(t);
  // A session whose root is the directory itself, as a server may name it:
  // there --whole-path and the default place an item apart.
  int own = Backup(t, {"--job-option", "disk.pszDiskName=" + t});
  const std::string u = Name("");  // the tree's path below the session's root, with its "/"
  struct Case {
    int session;
    std::vector<std::string> args;
    std::map<std::string, std::string> files;  // path below the destination -> contents
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {s, {Name("a/x"), Name("b/x")}, {{u + "a/x", "x of a\n"}, {u + "b/x", "x of b, longer\n"}}, {"x", u + "x"}},
      {s, {Name("b"), t + "/a/x"}, {{u + "a/x", "x of a\n"}, {u + "b/x", "x of b, longer\n"}}, {"x", u + "x"}},
      {s, {Name("sub"), Name("small.txt")}, {{u + "sub/a.txt", "file a\n"}, {u + "small.txt", "hello restore\n"}},
       {u + "a.txt", u + "deep"}},
      {s, {"--base-dir", Name("sub/deep")}, {{"sub/deep/b.txt", Pattern(70000, 2)}}, {"b.txt", "deep", u + "sub"}},
      {s, {"--whole-path", Name("sub/a.txt")}, {{t.substr(1) + "/sub/a.txt", "file a\n"}}, {"a.txt", "sub"}},
      {own, {"a/x", "b/x"}, {{"a/x", "x of a\n"}, {"b/x", "x of b, longer\n"}}, {"x", t.substr(1)}},
      {own, {"--whole-path", "sub/a.txt"}, {{t.substr(1) + "/sub/a.txt", "file a\n"}}, {"a.txt", "sub"}},
      {own, {"--base-dir", "sub/deep"}, {{"sub/deep/b.txt", Pattern(70000, 2)}}, {"b.txt", "deep", "tree"}},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string to = dst_ / ("sel" + std::to_string(i++));
    SCOPED_TRACE(to);
    std::vector<std::string> args = {"--to", to};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Restore(c.session, args);
    EXPECT_EQ(r.status, 0) << Describe(r) << kvn_.AgentLog();
    for (const auto& [path, text] : c.files) {
      EXPECT_TRUE(dztest::ReadFile(to + "/" + path) == text) << path;
    }
    for (const auto& p : c.absent) {
      EXPECT_FALSE(dztest::FileExists(to + "/" + p)) << p;
    }
  }
  // A directory item comes back with its own mode and times.
  struct stat st {};
  ASSERT_EQ(stat((dst_ / "sel2/" + u + "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_mtime, kMtime + 60);
  ASSERT_EQ(stat((dst_ / "sel2/" + u + "sub/deep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(PlacementTest, WithoutToEveryItemGoesBackToItsOriginalPath) {
  int s = Backup(tree());
  const std::string t = tree();
  ASSERT_EQ(dztest::Run({"/bin/rm", "-rf", t + "/sub/deep"}, {}).status, 0);
  dztest::WriteFile(t + "/small.txt", "changed since");
  auto r = Restore(s, {Name("sub/deep"), Name("small.txt")});
  ASSERT_EQ(r.status, 0) << Describe(r) << kvn_.AgentLog();
  EXPECT_TRUE(dztest::ReadFile(t + "/sub/deep/b.txt") == Pattern(70000, 2));
  EXPECT_EQ(dztest::ReadFile(t + "/small.txt"), "hello restore\n");
  EXPECT_FALSE(dztest::FileExists(t + "/b.txt")) << "the contents of sub/deep went to the session root";
  EXPECT_FALSE(dztest::FileExists(t + "/deep"));
  EXPECT_EQ(ModeOf(t + "/sub/deep") & 07777, 0700u);

  // The whole session, in place, after parts of it went away.
  ASSERT_EQ(dztest::Run({"/bin/rm", "-rf", t + "/sub", t + "/empty"}, {}).status, 0);
  r = Restore(s, {});
  ASSERT_EQ(r.status, 0) << Describe(r) << kvn_.AgentLog();
  ExpectSameTree(original_, t);
}

// A restore that stops half way leaves nothing readable by others that the
// session did not make so: the file and its directory are created tight and
// opened up to their modes only once complete.
TEST_F(PlacementTest, NothingIsWiderThanItsModeWhileItIsRestored) {
  const std::string t = src_ / "private";
  ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((t + "/secret").c_str(), 0700), 0);
  const std::string key = Pattern(2 << 20, 7);
  dztest::WriteFile(t + "/secret/key", key);
  ASSERT_EQ(chmod((t + "/secret/key").c_str(), 0600), 0);
  int s = Backup(t);
  // Cut the session in the middle of the key's data.
  std::string media = dztest::ReadFile(kvn_.Media(s));
  const size_t at = media.find(key.substr(0, 4096));
  ASSERT_NE(at, std::string::npos);
  dztest::WriteFile(kvn_.Media(s), media.substr(0, at + key.size() / 2));
  for (const char* option : {"--make-dirs", "--no-make-dirs"}) {
    SCOPED_TRACE(option);
    const std::string to = dst_ / option;
    auto r = Restore(s, {"--to", to, option});
    EXPECT_NE(r.status, 0) << Describe(r);
    const std::string at = to + BelowMount(t);
    ASSERT_TRUE(dztest::FileExists(at + "/secret/key")) << Describe(r) << kvn_.AgentLog();
    EXPECT_EQ(ModeOf(at + "/secret/key") & 077, 0u) << "others may read a private file while it is restored";
    EXPECT_EQ(ModeOf(at + "/secret") & 077, 0u) << "others may enter a private directory while it is filled";
  }
}

TEST_F(PlacementTest, LinksStandingInTheDestinationAreNeverFollowed) {
  int s = Backup(tree());
  // What an attacker left: dest/sub leads outside, where a file of theirs
  // bears the name of the session's hard-linked file.
  const std::string out = dst_ / "out";
  const std::string to = At(out);
  ASSERT_EQ(dztest::Run({"/bin/mkdir", "-p", to}, {}).status, 0);
  ASSERT_EQ(symlink(outside_.path().c_str(), (to + "/sub").c_str()), 0);
  dztest::WriteFile(outside_ / "a.txt", "theirs");
  const auto before = Tree(outside_.path());
  auto r = Restore(s, {"--to", out});
  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_NE((r.out + r.err).find(to + "/sub"), std::string::npos) << "the refusal names the link\n" << Describe(r);
  const auto after = Tree(outside_.path());
  ASSERT_EQ(after.size(), before.size()) << "something was written outside the destination";
  EXPECT_EQ(after.at("a.txt").content, "theirs");
  EXPECT_EQ(after.at("a.txt").st.st_nlink, 1u) << "the outside file was linked into the destination";
  EXPECT_EQ(after.at("a.txt").st.st_mtime, before.at("a.txt").st.st_mtime);
  // The link is left as it was; everything else is restored.
  EXPECT_EQ(ModeOf(to + "/sub") & S_IFMT, mode_t(S_IFLNK));
  EXPECT_EQ(dztest::ReadFile(to + "/small.txt"), "hello restore\n");
  EXPECT_TRUE(dztest::FileExists(to + "/empty"));
  EXPECT_EQ(dztest::ReadFile(to + "/hard"), "file a\n");
}

// In place, the links a user made since the backup are the user's layout:
// they are followed as the system follows them.
TEST_F(PlacementTest, ARestoreToTheOriginalPlaceFollowsTheLinksThatAreThere) {
  int s = Backup(tree());
  const std::string t = tree();
  const std::string moved = outside_ / "sub";
  ASSERT_EQ(rename((t + "/sub").c_str(), moved.c_str()), 0);
  ASSERT_EQ(symlink(moved.c_str(), (t + "/sub").c_str()), 0);
  unlink((moved + "/deep/b.txt").c_str());
  auto r = Restore(s, {Name("sub/deep/b.txt")});
  ASSERT_EQ(r.status, 0) << Describe(r) << kvn_.AgentLog();
  EXPECT_TRUE(dztest::ReadFile(moved + "/deep/b.txt") == Pattern(70000, 2));
  EXPECT_EQ(ModeOf(t + "/sub") & S_IFMT, mode_t(S_IFLNK));
}

}  // namespace
