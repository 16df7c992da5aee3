// The fixture tree every kind of object lives in, and a comparison of two
// trees in everything a restore keeps (kinds, modes, owners as root, contents,
// link targets, file and directory times, device numbers, holes, hard links).
#pragma once
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/kvn_fixture.h"
#include "support/test_support.h"

namespace kvntest {

inline constexpr time_t kMtime = 1500000000;  // 2017-07-14
inline constexpr time_t kAtime = 1400000000;

using Kvn = KvnStore;

// The fixture tree under root/tree: what a user's directory holds.
inline void MakeTree(const std::string& root) {
  const std::string t = root + "/tree";
  ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((t + "/sub").c_str(), 0750), 0);
  ASSERT_EQ(mkdir((t + "/sub/deep").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((t + "/empty").c_str(), 0711), 0);
  dztest::WriteFile(t + "/small.txt", "hello restore\n");
  dztest::WriteFile(t + "/empty.txt", "");
  dztest::WriteFile(t + "/big.bin", Pattern(3 * 1024 * 1024 + 123, 1));
  dztest::WriteFile(t + "/sub/a.txt", "file a\n");
  dztest::WriteFile(t + "/sub/deep/b.txt", Pattern(70000, 2));
  dztest::WriteFile(t + "/odd name é.txt", "odd\n");
  chmod((t + "/small.txt").c_str(), 0640);
  dztest::WriteFile(t + "/setid", "#!/bin/sh\n");
  ASSERT_EQ(chmod((t + "/setid").c_str(), 04755 | 02000), 0);
  ASSERT_EQ(symlink("sub/a.txt", (t + "/link").c_str()), 0);
  ASSERT_EQ(link((t + "/sub/a.txt").c_str(), (t + "/hard").c_str()), 0);
  ASSERT_EQ(mkfifo((t + "/fifo").c_str(), 0620), 0);
  {
    // 1 MB hole, then data.
    std::ofstream f(t + "/sparse", std::ios::binary);
    f.seekp(1 << 20);
    f << Pattern(5000, 3);
  }
  if (geteuid() == 0) {
    ASSERT_EQ(chown((t + "/small.txt").c_str(), 1234, 5678), 0);
    ASSERT_EQ(mknod((t + "/null").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
    chmod((t + "/setid").c_str(), 04755 | 02000);
  }
}

// Fixed times on the tree; reading the files (a backup, a snapshot) moves the
// access times, so this runs again before every backup.
inline void SetTreeTimes(const std::string& root) {
  const std::string t = root + "/tree";
  for (const char* p : {"/small.txt", "/empty.txt", "/big.bin", "/sub/a.txt", "/sub/deep/b.txt", "/setid",
                        "/sparse", "/fifo", "/odd name é.txt", "/link"})
    SetTimes(t + p, kAtime, kMtime);
  for (const char* p : {"/sub/deep", "/sub", "/empty", ""}) SetTimes(t + p, kAtime, kMtime + 60);
}

struct Node {
  struct stat st {};
  std::string content;  // file data or link target
};

// Every entry below root, by relative path: statuses first, then contents, so
// that reading one name of a hard-linked file does not change what the
// status of another shows.
inline void Scan(const std::string& root, const std::string& rel, std::map<std::string, Node>* out) {
  const std::string path = rel.empty() ? root : root + "/" + rel;
  Node n;
  ASSERT_EQ(lstat(path.c_str(), &n.st), 0) << path;
  if (S_ISLNK(n.st.st_mode)) {
    char buf[4096];
    ssize_t k = readlink(path.c_str(), buf, sizeof buf);
    n.content.assign(buf, k > 0 ? size_t(k) : 0);
  }
  if (!rel.empty()) (*out)[rel] = n;
  if (S_ISDIR(n.st.st_mode)) {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
      closedir(d);
    }
    for (const auto& name : names) Scan(root, rel.empty() ? name : rel + "/" + name, out);
  }
}

inline std::map<std::string, Node> Tree(const std::string& root) {
  std::map<std::string, Node> m;
  Scan(root, "", &m);
  for (auto& [rel, n] : m)
    if (S_ISREG(n.st.st_mode)) n.content = dztest::ReadFile(root + "/" + rel);
  return m;
}

// The restored tree equals the original in everything a restore keeps
// (holes only where the session's format carries them: the old format does not).
inline void ExpectSameTree(const std::map<std::string, Node>& a, const std::string& got, bool holes = true) {
  auto b = Tree(got);
  for (const auto& [rel, n] : a) {
    SCOPED_TRACE(rel);
    auto it = b.find(rel);
    ASSERT_NE(it, b.end()) << "missing in the restore";
    const struct stat &s = n.st, &r = it->second.st;
    EXPECT_EQ(s.st_mode, r.st_mode);
    EXPECT_EQ(n.content, it->second.content);
    if (geteuid() == 0) {
      EXPECT_EQ(s.st_uid, r.st_uid);
      EXPECT_EQ(s.st_gid, r.st_gid);
    }
    if (!S_ISLNK(s.st_mode)) {
      EXPECT_EQ(s.st_mtime, r.st_mtime);
      if (!S_ISDIR(s.st_mode)) {
        EXPECT_EQ(s.st_atime, r.st_atime);
      }
    }
    if (S_ISCHR(s.st_mode) || S_ISBLK(s.st_mode)) {
      EXPECT_EQ(s.st_rdev, r.st_rdev);
    }
    if (holes && S_ISREG(s.st_mode) && rel == "sparse") {
      EXPECT_LT(r.st_blocks * 512, s.st_size / 4) << "the hole was written out";
    }
  }
  for (const auto& [rel, n] : b) {
    EXPECT_TRUE(a.count(rel)) << rel << " was not in the original";
  }
  // Hard links stay links.
  ASSERT_TRUE(b.count("hard") && b.count("sub/a.txt"));
  EXPECT_EQ(b["hard"].st.st_ino, b["sub/a.txt"].st.st_ino);
}

// What a restore did not reproduce, one line per difference (path: what);
// empty when the tree equals the original in everything ExpectSameTree checks.
inline std::vector<std::string> TreeDifferences(const std::map<std::string, Node>& a, const std::string& got) {
  std::vector<std::string> d;
  std::map<std::string, Node> b;
  struct stat top {};
  if (lstat(got.c_str(), &top) == 0) b = Tree(got);
  auto differ = [&](const std::string& rel, const char* what) { d.push_back(rel + ": " + what); };
  for (const auto& [rel, n] : a) {
    auto it = b.find(rel);
    if (it == b.end()) {
      differ(rel, "missing");
      continue;
    }
    const struct stat &s = n.st, &r = it->second.st;
    if (s.st_mode != r.st_mode) differ(rel, "mode");
    if (n.content != it->second.content) differ(rel, "content");
    if (geteuid() == 0 && (s.st_uid != r.st_uid || s.st_gid != r.st_gid)) differ(rel, "owner");
    if (!S_ISLNK(s.st_mode) && s.st_mtime != r.st_mtime) differ(rel, "modification time");
    if (!S_ISLNK(s.st_mode) && !S_ISDIR(s.st_mode) && s.st_atime != r.st_atime) differ(rel, "access time");
    if ((S_ISCHR(s.st_mode) || S_ISBLK(s.st_mode)) && s.st_rdev != r.st_rdev) differ(rel, "device number");
    if (S_ISREG(s.st_mode) && rel == "sparse" && r.st_blocks * 512 >= s.st_size / 4) differ(rel, "hole written out");
  }
  for (const auto& [rel, n] : b)
    if (!a.count(rel)) differ(rel, "not in the original");
  if (b.count("hard") && b.count("sub/a.txt") && b["hard"].st.st_ino != b["sub/a.txt"].st.st_ino)
    differ("hard", "no longer a link of sub/a.txt");
  return d;
}

// A test with the every-kind tree under src_/tree, its times fixed, and the
// tree as it was made (original_) to compare restores with.
class FixtureTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeTree(src_.path());
    SetTreeTimes(src_.path());
    original_ = Tree(tree());
  }
  std::string tree() const { return src_ / "tree"; }
  // Where a restore --to `to` puts the tree.
  std::string At(const std::string& to) const { return to + BelowMount(tree()); }
  // A name relative to the session's root of an entry of the tree.
  std::string Name(const std::string& rel) const { return (BelowMount(tree()) + "/" + rel).substr(1); }
  // Backs the tree up into kvn_'s store (sparse files keep their holes); the
  // session number.
  int Backup(std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
    std::vector<std::string> args = {"backup", "--keep-atime", "--agent-arg", "-sparse"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(tree());
    SetTreeTimes(src_.path());
    auto r = kvn_.Run(args, env);
    EXPECT_EQ(r.status, 0) << Describe(r);
    return ++sessions_;
  }
  dztest::TempDir src_;
  KvnStore kvn_;
  int sessions_ = 0;
  std::map<std::string, Node> original_;
};

}  // namespace kvntest
