// Extended attributes, POSIX ACLs and file capabilities through kvnserver: a
// tree that carries them is backed up, restored and compared, and sessions
// whose attribute streams were damaged are reported, never restored as good.
//
// The tree lives on a tmpfs of the test's own (root only): it keeps every kind
// of attribute and values of up to 64 KiB, which ext4 does not.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/kvn_fixture.h"
#include "integration/tree_fixture.h"
#include "support/test_support.h"

namespace kvntest {
namespace {

bool Installed(const char* tool) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"})
    if (access((std::string(dir) + tool).c_str(), X_OK) == 0) return true;
  return false;
}

// A shell command line's output, or the reason it failed.
std::string Shell(const std::string& line) {
  auto r = dztest::RunFor(60, {"/bin/sh", "-c", line});
  EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
  return r.out;
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// Every attribute of every entry below dir, as getfattr and getfacl show them
// (links not followed, names relative to dir, in name order).
std::string AttributesBelow(const std::string& dir) {
  const std::string names = "cd " + Quoted(dir) + " && find . -print0 | LC_ALL=C sort -z | xargs -0 ";
  return Shell(names + "getfattr -d -m - -h -e hex") + Shell(names + "getfacl -P");
}

// The first line where two listings part, or "" when they are the same (the
// listings hold 60 KiB values: never printed whole).
std::string FirstDifference(const std::string& a, const std::string& b) {
  std::istringstream x(a), y(b);
  std::string l, m;
  for (int n = 1;; ++n) {
    const bool more = bool(std::getline(x, l)), other = bool(std::getline(y, m));
    if (!more && !other) return "";
    if (more != other || l != m)
      return "line " + std::to_string(n) + ": <" + l.substr(0, 120) + "> vs <" + m.substr(0, 120) + ">";
  }
}

class XattrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (trusted and security attributes, a tmpfs)";
    for (const char* tool : {"setfacl", "getfacl", "setcap", "getcap", "getfattr", "setfattr"})
      if (!Installed(tool)) GTEST_SKIP() << tool << " is not installed";
    fs_ = scratch_ / "fs";
    mkdir(fs_.c_str(), 0755);
    if (mount("none", fs_.c_str(), "tmpfs", 0, "size=64m") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
    mounted_ = true;
    src_ = fs_ + "/src";
  }
  void TearDown() override {
    if (mounted_) umount2(fs_.c_str(), MNT_DETACH);
  }

  void Set(const std::string& path, const std::string& name, const std::string& value) {
    ASSERT_EQ(lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << path << " " << name;
  }

  // Files with user attributes (empty, binary, 60 KiB), an access ACL, a
  // capability on a file given to another owner, a directory with a default
  // ACL and an attribute of its own (its file made after, so it inherited the
  // ACL), a link and a FIFO with trusted attributes; times fixed.
  void MakeAttributeTree() {
    ASSERT_EQ(mkdir(src_.c_str(), 0755), 0);
    const std::string f = src_ + "/f", acl = src_ + "/acl", ping = src_ + "/ping", d = src_ + "/d";
    dztest::WriteFile(f, "data\n");
    Set(f, "user.empty", "");
    Set(f, "user.binary", std::string("\0\1\2\xff\0", 5));
    Set(f, "user.large", Pattern(60 * 1024, 7));
    dztest::WriteFile(acl, "acl\n");
    Shell("setfacl -m u:nobody:r-x,g:daemon:rw- " + Quoted(acl));
    dztest::WriteFile(ping, Pattern(5000, 8));
    ASSERT_EQ(chmod(ping.c_str(), 0755), 0);
    ASSERT_EQ(chown(ping.c_str(), 4321, 4321), 0);
    Shell("setcap cap_net_raw+ep " + Quoted(ping));
    ASSERT_EQ(mkdir(d.c_str(), 0750), 0);
    Shell("setfacl -d -m u:nobody:rwx " + Quoted(d));
    Set(d, "user.dir", "directory");
    dztest::WriteFile(d + "/inner", "inner\n");
    ASSERT_EQ(symlink("f", (src_ + "/link").c_str()), 0);
    Set(src_ + "/link", "trusted.link", "of the link");
    ASSERT_EQ(mkfifo((src_ + "/fifo").c_str(), 0640), 0);
    Set(src_ + "/fifo", "trusted.fifo", "of the fifo");
    Times();
  }
  void Times() {
    for (const char* p : {"/f", "/acl", "/ping", "/d/inner", "/link", "/fifo"}) SetTimes(src_ + p, kAtime, kMtime);
    for (const char* p : {"/d", ""}) SetTimes(src_ + p, kAtime, kMtime + 60);
  }

  dztest::RunResult Restore(int session, const std::string& to) {
    return kvn_.Run({"restore", std::to_string(session), "--to", to});
  }

  dztest::TempDir scratch_;
  std::string fs_, src_;
  bool mounted_ = false;
  KvnStore kvn_;
};

TEST_F(XattrTest, RestoredTreeCarriesEveryAttributeAndTheCapabilityStays) {
  MakeAttributeTree();
  const std::string dest = fs_ + "/dest";
  // What the order of a restore guards against: a change of owner after the
  // capability drops it.
  {
    const std::string probe = fs_ + "/probe";
    dztest::WriteFile(probe, "x");
    Shell("setcap cap_net_raw+ep " + Quoted(probe));
    ASSERT_EQ(chown(probe.c_str(), 4321, 4321), 0);
    ASSERT_EQ(Shell("getcap " + Quoted(probe)), "") << "the kernel keeps a capability across chown";
    unlink(probe.c_str());
  }
  const std::string before = AttributesBelow(src_);
  ASSERT_NE(before.find("user.large="), std::string::npos);
  ASSERT_NE(before.find("security.capability="), std::string::npos);
  const auto original = Tree(src_);
  Times();  // reading the tree moved the access times
  auto b = kvn_.Run({"backup", src_});
  ASSERT_EQ(b.status, 0) << Describe(b);
  auto r = Restore(1, dest);
  ASSERT_EQ(r.status, 0) << Describe(r) << kvn_.AgentLog();
  EXPECT_EQ(TreeDifferences(original, dest + "/src"), std::vector<std::string>{});
  EXPECT_EQ(FirstDifference(AttributesBelow(dest + "/src"), before), "");
  EXPECT_NE(Shell("getcap " + Quoted(dest + "/src/ping")).find("cap_net_raw=ep"), std::string::npos);

  // The compare finds the same attributes, then a changed and a removed one.
  auto c = kvn_.Run({"compare", "1"});
  EXPECT_EQ(c.status, 0) << Describe(c) << kvn_.AgentLog();
  Set(src_ + "/f", "user.binary", "changed");
  ASSERT_EQ(removexattr((src_ + "/d").c_str(), "user.dir"), 0);
  Times();
  c = kvn_.Run({"compare", "1"});
  EXPECT_EQ(c.status, 1) << Describe(c);
  const std::string log = kvn_.AgentLog();
  EXPECT_NE(log.find(src_ + "/f: the extended attribute user.binary differs"), std::string::npos) << log;
  EXPECT_NE(log.find(src_ + "/d: the extended attribute user.dir is missing"), std::string::npos) << log;
}

TEST_F(XattrTest, NoXattrsAndFormatsWithoutStreamsLeaveThemOut) {
  MakeAttributeTree();
  auto b = kvn_.Run({"backup", "--no-xattrs", src_});
  ASSERT_EQ(b.status, 0) << Describe(b);
  Times();
  auto r = Restore(1, fs_ + "/plain");
  ASSERT_EQ(r.status, 0) << Describe(r);
  char v[16];
  EXPECT_LT(getxattr((fs_ + "/plain/src/f").c_str(), "user.binary", v, sizeof v), 0);
  EXPECT_EQ(Shell("getcap " + Quoted(fs_ + "/plain/src/ping")), "");
  EXPECT_EQ(kvn_.AgentLog().find("sessions carry no extended attributes"), std::string::npos)
      << "nothing to say when none were wanted";

  b = kvn_.Run({"backup", "--format", "tar", src_});
  ASSERT_EQ(b.status, 0) << Describe(b);
  const std::string log = kvn_.AgentLog();
  const std::string said = "tar sessions carry no extended attributes, ACLs or file capabilities";
  ASSERT_NE(log.find(said), std::string::npos) << log;
  EXPECT_EQ(log.find(said), log.rfind(said)) << "said once";
  Times();
  r = Restore(2, fs_ + "/tar");
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_LT(getxattr((fs_ + "/tar/src/f").c_str(), "user.binary", v, sizeof v), 0);

  // Staying on one file system, only some file system types have their
  // attributes captured; a tmpfs is not one of them, and the log says so.
  Times();
  b = kvn_.Run({"backup", "--one-file-system", src_});
  ASSERT_EQ(b.status, 0) << Describe(b);
  EXPECT_NE(kvn_.AgentLog().find("Extended attributes of " + fs_ + " (a tmpfs file system) are not backed up"),
            std::string::npos);
  r = Restore(3, fs_ + "/one");
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_LT(getxattr((fs_ + "/one/src/f").c_str(), "user.binary", v, sizeof v), 0);
}

// A destination that keeps no attributes: said once for its file system, and
// every object restored all the same.
TEST_F(XattrTest, DestinationWithoutAttributesIsReportedOnceAndFailsNothing) {
  MakeAttributeTree();
  const auto original = Tree(src_);
  Times();
  auto b = kvn_.Run({"backup", src_});
  ASSERT_EQ(b.status, 0) << Describe(b);
  const std::string ram = scratch_ / "ram";
  mkdir(ram.c_str(), 0755);
  if (mount("none", ram.c_str(), "ramfs", 0, nullptr) != 0) GTEST_SKIP() << "cannot mount ramfs";
  struct Unmount {
    std::string m;
    ~Unmount() { umount2(m.c_str(), MNT_DETACH); }
  } unmount{ram};
  if (setxattr(ram.c_str(), "user.probe", "1", 1, 0) == 0) GTEST_SKIP() << "ramfs keeps user attributes here";
  auto r = Restore(1, ram);
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(TreeDifferences(original, ram + "/src"), std::vector<std::string>{});
  const std::string log = kvn_.AgentLog();
  const std::string said = "its file system does not keep extended attributes";
  ASSERT_NE(log.find(said), std::string::npos);
  EXPECT_EQ(log.find(said), log.rfind(said)) << "once for the file system";
}

// Damaged attribute streams: reported with the entry, the rest of the tree
// restored with its attributes, never a crash.
TEST_F(XattrTest, DamagedAttributeStreamsAreReportedNeverRestoredAsGood) {
  ASSERT_EQ(mkdir(src_.c_str(), 0755), 0);
  dztest::WriteFile(src_ + "/hit", "hit\n");
  Set(src_ + "/hit", "user.tagged", "value");
  dztest::WriteFile(src_ + "/other", "other\n");
  Set(src_ + "/other", "user.kept", "kept");
  auto b = kvn_.Run({"backup", src_});
  ASSERT_EQ(b.status, 0) << Describe(b);
  const std::string media = dztest::ReadFile(kvn_.Media(1));
  const std::string name("user.tagged\0", 12);
  const size_t at = media.find(name);
  ASSERT_NE(at, std::string::npos);
  ASSERT_GE(at, 32u);
  const size_t nameHeader = at - 32, valueHeader = at + 12;  // 12: the name padded to 4
  ASSERT_EQ(media.compare(valueHeader + 32, 5, "value"), 0);

  auto put32 = [](std::string& m, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) m[off + i] = char(v >> (8 * i));
  };
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    const char* reported;
  } cases[] = {
      {"a name without its terminator", [&](std::string& m) { m[at + 11] = 'X'; },
       "an attribute name without its terminating zero byte"},
      {"a value without its name", [&](std::string& m) { put32(m, nameHeader + 8, STREAM_ATTR_EA_VALUE); },
       "an attribute value without its name"},
      {"a name without its value", [&](std::string& m) { put32(m, valueHeader + 8, STREAM_ATTR_EA_NAME); },
       "an attribute name without its value"},
      {"a huge value", [&](std::string& m) { put32(m, valueHeader + 12, 0x7FFFFFF0u); },
       "longer than a record can hold"},
  };
  int session = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string damaged = media;
    c.damage(damaged);
    // The damaged bytes replace the session's media; the catalogue still
    // places every object.
    dztest::WriteFile(kvn_.Media(1), damaged);
    const std::string to = fs_ + "/r" + std::to_string(session++);
    const size_t logged = kvn_.AgentLog().size();
    auto r = Restore(1, to);
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_LT(r.status, 128) << "no crash";
    const std::string log = kvn_.AgentLog().substr(logged);
    EXPECT_NE(log.find(c.reported), std::string::npos) << log;
    char v[16];
    EXPECT_EQ(getxattr((to + "/src/other").c_str(), "user.kept", v, sizeof v), 4) << "the rest keeps its attributes";
    auto cmp = kvn_.Run({"compare", "1"});
    EXPECT_EQ(cmp.status, 1) << Describe(cmp);
    EXPECT_LT(cmp.status, 128);
    dztest::WriteFile(kvn_.Media(1), media);
  }
}

}  // namespace
}  // namespace kvntest
