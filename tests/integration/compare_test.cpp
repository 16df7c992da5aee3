// Compares through kvnserver: a fixture tree is backed up by the real agent,
// changed in known ways, and compared; the differences reported must be
// exactly the changes, and the compare must leave the tree as it found it.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "integration/kvn_fixture.h"
#include "support/test_support.h"

namespace {

using dztest::TempDir;
using namespace kvntest;

// Whole seconds, well in the past. Directories get this plus 60 and the test's late file plus
// 3600, so a moved or mixed-up time shows.
constexpr time_t kMtime = 1500000000;
constexpr time_t kAtime = 1400000000;  // older than the data: a plain read would move it

// Names relative to the tree. Some may be absent at times, such as null without root or setid once
// a test deletes it, so users of the list must allow for that.
const char* const kFiles[] = {"small.txt", "empty.txt", "big.bin", "sub/a.txt", "sub/deep/b.txt",
                              "odd name é.txt", "setid", "link", "hard", "fifo", "null"};
// The empty string stands for the tree's own top directory.
const char* const kDirs[] = {"sub/deep", "sub", "empty", ""};

// The path must not exist yet, since the first mkdir has to succeed. A failed ASSERT returns from
// this function alone; the caller carries on with a partial tree.
void MakeTree(const std::string& t) {
  ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((t + "/sub").c_str(), 0750), 0);
  ASSERT_EQ(mkdir((t + "/sub/deep").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((t + "/empty").c_str(), 0711), 0);
  dztest::WriteFile(t + "/small.txt", "hello compare\n");
  dztest::WriteFile(t + "/empty.txt", "");
  dztest::WriteFile(t + "/big.bin", Pattern(600 * 1024 + 7, 1));  // crosses many ring slots
  dztest::WriteFile(t + "/sub/a.txt", "file a\n");
  dztest::WriteFile(t + "/sub/deep/b.txt", Pattern(70000, 2));
  dztest::WriteFile(t + "/odd name é.txt", "odd\n");
  dztest::WriteFile(t + "/setid", "#!/bin/sh\n");
  // Set after the contents are written, because a write may clear the set-user-ID bit and the
  // umask would filter a mode given at creation.
  ASSERT_EQ(chmod((t + "/setid").c_str(), 04755), 0);
  ASSERT_EQ(symlink("sub/a.txt", (t + "/link").c_str()), 0);
  // A second name for the inode of sub/a.txt: a mode change made through one name shows under
  // both.
  ASSERT_EQ(link((t + "/sub/a.txt").c_str(), (t + "/hard").c_str()), 0);
  // Opening a fifo for plain reading blocks until a writer comes, so a compare that opened it like
  // a file would hang.
  ASSERT_EQ(mkfifo((t + "/fifo").c_str(), 0620), 0);
  // Creating a device node needs privilege. Without root the entry is left out, and the checks
  // that concern it are skipped under the same condition.
  if (geteuid() == 0) {
    ASSERT_EQ(mknod((t + "/null").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
  }
}

// Brings the tree to known times. Call it after the last change to the tree, since creating,
// deleting or writing entries moves the times of files and of their directories.
void SetTreeTimes(const std::string& t) {
  struct stat st;
  // lstat skips names that are not there and still finds a link whose target is missing.
  for (const char* p : kFiles)
    if (lstat((t + "/" + p).c_str(), &st) == 0) SetTimes(t + "/" + p, kAtime, kMtime);
  for (const char* p : kDirs) SetTimes(std::string(p).empty() ? t : t + "/" + p, kAtime, kMtime + 60);
}

// Everything a compare could disturb, by relative path: status (times to the
// nanosecond, change time included) and contents.
struct Node {
  struct stat st {};
  std::string content;
};

// A directory's status is taken after listing it, so that the listing's own
// move of the access time is not mistaken for the compare's.
void Scan(const std::string& root, const std::string& rel, std::map<std::string, Node>* out) {
  const std::string path = rel.empty() ? root : root + "/" + rel;
  Node n;
  // lstat records a link as itself, so a link to a directory is not descended into.
  ASSERT_EQ(lstat(path.c_str(), &n.st), 0) << path;
  std::vector<std::string> names;
  if (S_ISDIR(n.st.st_mode)) {
    // A directory that cannot be opened is recorded without children and raises no failure here.
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
      // The names are collected first and the stream closed before recursing, so the walk holds
      // one directory open at a time however deep the tree is.
      closedir(d);
    }
    ASSERT_EQ(lstat(path.c_str(), &n.st), 0) << path;
  }
  // The starting directory gets no entry of its own: a snapshot covers what lies below it.
  if (!rel.empty()) (*out)[rel] = n;
  for (const auto& name : names) Scan(root, rel.empty() ? name : rel + "/" + name, out);
}

std::map<std::string, Node> Snapshot(const std::string& root) {
  std::map<std::string, Node> m;
  Scan(root, "", &m);
  return m;
}

void ExpectUntouched(const std::map<std::string, Node>& before, const std::string& root) {
  auto after = Snapshot(root);
  // Catches added or removed entries. One removed and another added leaves the count equal; then
  // the lookup below creates a zeroed node for the lost name and its mode check fails.
  ASSERT_EQ(before.size(), after.size());
  for (const auto& [rel, n] : before) {
    SCOPED_TRACE(rel);
    const struct stat &a = n.st, &b = after[rel].st;
    EXPECT_EQ(a.st_mode, b.st_mode);
    EXPECT_EQ(a.st_size, b.st_size);
    EXPECT_EQ(a.st_atim.tv_sec, b.st_atim.tv_sec) << "access time moved";
    EXPECT_EQ(a.st_atim.tv_nsec, b.st_atim.tv_nsec);
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
    // Reading a link's target always moves its access time, which the
    // compare puts back; only a link's change time may therefore move.
    if (!S_ISLNK(a.st_mode)) {
      // Putting an access time back sets the change time to now, so an equal change time shows
      // that the entry was not touched and then repaired.
      EXPECT_EQ(a.st_ctim.tv_sec, b.st_ctim.tv_sec) << "the compare changed the entry";
      EXPECT_EQ(a.st_ctim.tv_nsec, b.st_ctim.tv_nsec) << "the compare changed the entry";
    }
  }
}

// Compare codes the agent reported, by entry, from the message texts of the
// eleven codes ("AW280111: Contents differ: x").
std::map<std::string, int> Reported(const std::string& log) {
  struct Text {
    const char* id;
    int code;
    const char* before;
    const char* after;
  };
  // Message number, compare code, then the text before and after the name. "File big.bin is
  // incomplete or differs in size" gives big.bin with 213.
  static const Text kTexts[] = {
      {"280115", 210, "Missing on disk: ", ""},        {"280080", 211, "Cannot open directory ", ""},
      {"300131", 212, "Cannot open ", ""},             {"280112", 213, "File ", " is incomplete or differs in size"},
      {"280113", 214, "Attributes differ: ", ""},      {"280114", 215, "Directory attributes differ: ", ""},
      {"300032", 216, "Cannot read ", ""},             {"280077", 217, "Cannot read symbolic link ", ""},
      {"280111", 218, "Contents differ: ", ""},        {"280078", 219, "Cannot test the lock of ", ""},
      {"280079", 220, "", " is locked by another process"}};
  std::map<std::string, int> out;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    // A last line without a newline still counts: it runs to the end of the log.
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    start = end + 1;
    for (const Text& t : kTexts) {
      const std::string tag = std::string(t.id) + ": ";
      size_t at = line.find(tag);
      // The number follows two letters, as in AW280111, so the A stands two characters before it.
      // The test for at least 2 keeps that index inside the line.
      if (at == std::string::npos || at < 2 || line[at - 2] != 'A') continue;
      std::string rest = line.substr(at + tag.size());
      const std::string b = t.before, a = t.after;
      // The length test must come before the suffix test: it keeps the subtraction there from
      // wrapping below zero and the two texts from overlapping.
      if (rest.compare(0, b.size(), b) != 0 || rest.size() < b.size() + a.size() ||
          rest.compare(rest.size() - a.size(), a.size(), a) != 0)
        continue;
      out[rest.substr(b.size(), rest.size() - b.size() - a.size())] = t.code;
    }
  }
  return out;
}

// A test calls Backup, changes the tree or the stored session, then calls Compare and examines
// log_. Every test starts with a fresh tree and an empty count of sessions.
class CompareTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeTree(tree()); }
  std::string tree() const { return src_ / "tree"; }
  // Entries are named by their path below the session's root: the tree's own
  // path below its mount point, then the path below the tree.
  std::map<std::string, int> Named(const std::map<std::string, int>& byRel) const {
    // If the tree lies at /tmp/x/tree below its mount point, "sub" becomes "tmp/x/tree/sub";
    // substr(1) drops the leading slash.
    std::map<std::string, int> out;
    for (const auto& [rel, code] : byRel) out[(BelowMount(tree()) + "/" + rel).substr(1)] = code;
    return out;
  }
  std::string Name(const std::string& rel) const { return (BelowMount(tree()) + "/" + rel).substr(1); }
  // Returns the session's number by counting calls, which relies on the store numbering its
  // sessions from 1 and on all backups of a test going through here. The count rises even if the
  // backup failed.
  int Backup(std::vector<std::string> extra, std::vector<std::string> env = {}) {
    std::vector<std::string> args = {kKvn, "--data", data_.path(), "--quiet", "backup", "--keep-atime"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(tree());
    // Set before the run so that the session records known times, and again after it so that the
    // compare starts from the same ones.
    SetTreeTimes(tree());
    auto r = dztest::Run(args, env);
    EXPECT_EQ(r.status, 0) << Describe(r);
    SetTreeTimes(tree());
    return ++sessions_;
  }
  // Runs one compare and leaves in log_ just the lines it added to the agent's log. For the moment
  // log_ holds the old log, whose length marks where the new lines start.
  dztest::RunResult Compare(int session, std::vector<std::string> env = {}, std::vector<std::string> extra = {}) {
    log_ = dztest::ReadFile(data_ / "agent/logs/uag.log");
    std::vector<std::string> args = {kKvn, "--data", data_.path(), "compare", std::to_string(session)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = dztest::Run(args, env);
    std::string all = dztest::ReadFile(data_ / "agent/logs/uag.log");
    // If the log became shorter meanwhile, min keeps the offset within it, and substr gives an
    // empty string instead of throwing.
    log_ = all.substr(std::min(log_.size(), all.size()));  // this job's lines only
    for (const char* crash : {"killed by signal", "Sanitizer", "runtime error"})
      EXPECT_EQ((r.out + r.err).find(crash), std::string::npos) << Describe(r);
    return r;
  }
  TempDir src_, data_;
  // Also tells a test that loops over formats whether an earlier round has already changed the
  // tree.
  int sessions_ = 0;
  std::string log_;
};

TEST_F(CompareTest, UnchangedTreeHasNoDifferenceAndStaysAsItWas) {
  struct Case {
    const char* name;
    std::vector<std::string> backup;
    std::vector<std::string> env;
    std::vector<std::string> compare = {};
  };
  // The store streams the session by default; the bulk reads stay available.
  const std::vector<std::string> bulk = {"--job-option", "script.nodeType=0"};
  const Case cases[] = {
      {"plain", {}, {}},
      {"plain, bulk reads", {}, {}, bulk},
      {"compressed", {"--compress"}, {}},
      {"compressed, bulk reads", {"--compress"}, {}, bulk},
      {"encrypted", {"--encrypt"}, {"KVN_SESSION_PASSWORD=cmp-secret"}},
      {"checksummed", {"--crc"}, {}, {"--agent-arg", "-?c"}},
      {"old format", {"--format", "old"}, {}},
      {"old format, checksummed", {"--format", "old", "--crc"}, {}, {"--agent-arg", "-?c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int s = Backup(c.backup, c.env);
    // Taken after Backup, which sets times and so moves change times, and before the compare whose
    // effects are to be measured.
    auto before = Snapshot(tree());
    auto r = Compare(s, c.env, c.compare);
    EXPECT_EQ(r.status, 0) << Describe(r) << log_;
    // The leading space matters: without it "10 differences" would match too.
    EXPECT_NE(r.out.find(" 0 differences"), std::string::npos) << Describe(r);
    EXPECT_TRUE(Reported(log_).empty()) << log_;
    ExpectUntouched(before, tree());
    EXPECT_EQ(log_.find("cmp-secret"), std::string::npos) << "the password reached the log";
  }
}

TEST_F(CompareTest, EachChangeGivesItsCodeAndMessage) {
  for (const char* format : {"uff", "old"}) {
    SCOPED_TRACE(format);
    const std::string t = tree();
    // From the second round on, the tree still carries the changes of the round before, so it is
    // rebuilt from nothing.
    if (sessions_) {
      ASSERT_EQ(dztest::Run({"/bin/rm", "-rf", t}, {}).status, 0);
      MakeTree(t);
    }
    int s = Backup({"--format", format});
    // Data: same size and times, one byte differs deep inside (a later ring slot).
    {
      std::string b = dztest::ReadFile(t + "/sub/deep/b.txt");
      // The file has 70000 bytes, so the index is inside it. XOR with a non-zero value always
      // changes the byte and keeps the size.
      b[50000] ^= 0x55;
      dztest::WriteFile(t + "/sub/deep/b.txt", b);
    }
    dztest::WriteFile(t + "/big.bin", dztest::ReadFile(t + "/big.bin") + "x");  // size (it wins over the mode)
    ASSERT_EQ(chmod((t + "/big.bin").c_str(), 0600), 0);
    ASSERT_EQ(chmod((t + "/small.txt").c_str(), 0600), 0);                     // mode
    ASSERT_EQ(chmod((t + "/sub").c_str(), 0755), 0);                           // a directory's mode
    SetTimes(t + "/odd name é.txt", kAtime, kMtime + 3600);                    // time
    ASSERT_EQ(unlink((t + "/link").c_str()), 0);                               // link target
    // The new target is as long as the old one, 9 characters, so the link's size agrees and just
    // the text differs; hence 218 and not a size code.
    ASSERT_EQ(symlink("sub/a.txX", (t + "/link").c_str()), 0);
    ASSERT_EQ(unlink((t + "/setid").c_str()), 0);  // deleted
    std::map<std::string, int> expected = {{"sub/deep/b.txt", 218}, {"big.bin", 213}, {"small.txt", 214},
                                           {"sub", 215},            {"odd name é.txt", 214}, {"link", 218},
                                           {"setid", 210}};
    if (geteuid() == 0) {
      ASSERT_EQ(chown((t + "/empty.txt").c_str(), 4321, 4321), 0);  // owner
      expected["empty.txt"] = 214;
      ASSERT_EQ(unlink((t + "/null").c_str()), 0);  // device number
      // Same type and mode as before, with minor number 5 in place of 3, so the device number is
      // the one thing that differs.
      ASSERT_EQ(mknod((t + "/null").c_str(), S_IFCHR | 0644, makedev(1, 5)), 0);
      expected["null"] = 214;
    }
    // Put back the times the changes moved, so each entry shows only its change.
    SetTreeTimes(t);
    // SetTreeTimes has just reset this file with the rest, which would undo its intended change.
    SetTimes(t + "/odd name é.txt", kAtime, kMtime + 3600);
    auto before = Snapshot(t);

    auto r = Compare(s);
    EXPECT_EQ(r.status, 1) << Describe(r);
    // Seven entries differ without root and nine with it.
    EXPECT_NE(r.out.find(" " + std::to_string(expected.size()) + " differences"), std::string::npos)
        << Describe(r) << log_;
    // Comparing whole maps also fails on an entry reported without having been changed.
    EXPECT_EQ(Reported(log_), Named(expected)) << log_;
    // The kind of each attribute difference goes to the log.
    for (const char* kind : {"AW280044: (Compare[OPENFILE]) " /* mode */, "AW280043: (Compare[OPENFILE]) " /* size */,
                             "AW280049: (Compare[OPENFILE]) " /* time */, "AW280044: (Compare[MKDIR]) "})
      EXPECT_NE(log_.find(kind), std::string::npos) << kind << "\n" << log_;
    if (geteuid() == 0) {
      // The tree was created by root here, so the backup holds owner 0.
      EXPECT_NE(log_.find("owner differs: 0 in the backup, 4321 on disk"), std::string::npos) << log_;
      EXPECT_NE(log_.find("null: device number differs"), std::string::npos) << log_;
    }
    ExpectUntouched(before, t);
  }
}

TEST_F(CompareTest, AStoredByteChangedIsCaughtByDataAndChecksum) {
  for (const char* format : {"uff", "old"}) {
    SCOPED_TRACE(format);
    int s = Backup({"--format", format, "--crc"});
    char name[64];
    // Session 1 is stored as /media/session-000001.kvn.
    snprintf(name, sizeof name, "/media/session-%06d.kvn", s);
    const std::string media = data_.path() + name;
    std::string bytes = dztest::ReadFile(media);
    // The session is neither compressed nor enciphered, so the text of small.txt stands in the
    // media as it is.
    size_t at = bytes.find("hello compare\n");
    ASSERT_NE(at, std::string::npos);
    // One letter for another keeps all lengths, so the record still parses and just its data and
    // checksum disagree. The tree on disk stays unchanged, so the second format needs no rebuild.
    bytes[at] = 'j';
    dztest::WriteFile(media, bytes);
    auto r = Compare(s, {}, {"--agent-arg", "-?c"});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.out.find(" 1 differences"), std::string::npos) << "one entry, counted once\n" << Describe(r);
    EXPECT_EQ(Reported(log_), Named({{"small.txt", 218}})) << log_;
    EXPECT_NE(log_.find("300193"), std::string::npos) << "the trailer checksum covers the compared data\n" << log_;
  }
}

TEST_F(CompareTest, ALinkOnDiskIsNotFollowedAndDotDotIsRefused) {
  // Names of the same length, patched in the session afterwards.
  const std::string t = tree();
  dztest::WriteFile(t + "/AAAAAAAAAAAAAAAAAA", "evil\n");
  int s = Backup({});
  // sub becomes a link to a copy of it outside the tree: the compare must not
  // read (or put times back on) anything through it.
  TempDir outside;
  // cp -a keeps modes and times, so a compare that followed the link would find matching files and
  // report nothing.
  ASSERT_EQ(dztest::Run({"/bin/cp", "-a", t + "/sub", outside / "sub"}, {}).status, 0);
  ASSERT_EQ(dztest::Run({"/bin/rm", "-rf", t + "/sub"}, {}).status, 0);
  ASSERT_EQ(symlink((outside / "sub").c_str(), (t + "/sub").c_str()), 0);
  dztest::WriteFile(outside / "escape", "evil\n");
  char name[64];
  snprintf(name, sizeof name, "/media/session-%06d.kvn", s);
  const std::string media = data_.path() + name;
  std::string bytes = dztest::ReadFile(media);
  // The replacement is also 18 characters (four times "../" plus "escape"), so no offset in the
  // session moves. It contains no A, so searching from the start again comes to an end.
  for (size_t at = bytes.find("AAAAAAAAAAAAAAAAAA"); at != std::string::npos; at = bytes.find("AAAAAAAAAAAAAAAAAA"))
    bytes.replace(at, 18, "../../../../escape");
  dztest::WriteFile(media, bytes);
  // Taken once everything outside is in place, so any later change there comes from the compare.
  auto before = Snapshot(outside.path());

  auto r = Compare(s);
  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_NE(log_.find("../../../../escape: not compared"), std::string::npos) << log_;
  EXPECT_NE(log_.find(Name("sub/a.txt") + ": not compared: the path runs through a symbolic link"), std::string::npos) << log_;
  EXPECT_NE(log_.find(Name("sub/deep/b.txt") + ": not compared"), std::string::npos) << log_;
  EXPECT_EQ(Reported(log_).count(Name("small.txt")), 0u) << "the rest of the session is compared";
  ExpectUntouched(before, outside.path());
}

TEST_F(CompareTest, TruncatedAndOversizedSessionsEndTheJobCleanly) {
  const std::string t = tree();
  for (const char* format : {"uff", "old"}) {
    SCOPED_TRACE(format);
    int s = Backup({"--format", format});
    char name[64];
    snprintf(name, sizeof name, "/media/session-%06d.kvn", s);
    const std::string media = data_.path() + name;
    const std::string whole = dztest::ReadFile(media);
    const std::string big = dztest::ReadFile(t + "/big.bin");
    // The first 64 bytes of the pattern locate the file's data in the media; the offset points
    // just past the stream header.
    const size_t at = whole.find(big.substr(0, 64));
    ASSERT_NE(at, std::string::npos);
    struct Case {
      const char* name;
      std::string bytes;
    };
    // The file has 614407 bytes, so this keeps 307203 bytes from the start of its data. The second
    // case keeps the first 1212 bytes of the session.
    std::vector<Case> cases = {{"cut in the big file", whole.substr(0, at + big.size() / 2)},
                               {"cut in a header", whole.substr(0, 512 + 700)}};
    if (std::string(format) == "uff") {
      // The big file's first data stream claims 2 GB.
      std::string s2 = whole;
      // The stream header takes the 32 bytes before the data, with its size at offset 12, low byte
      // first: ff ff ff 7f is 2147483647.
      s2[at - 32 + 12] = '\xff', s2[at - 32 + 13] = '\xff', s2[at - 32 + 14] = '\xff', s2[at - 32 + 15] = '\x7f';
      cases.push_back({"huge stream size", s2});
    }
    auto before = Snapshot(t);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case is made from the whole session and replaces the media file, so damage does not
      // add up between cases.
      dztest::WriteFile(media, c.bytes);
      // A sanitizer report gets a status of its own, since a plain non-zero status is what the
      // test expects.
      auto r = Compare(s, {"ASAN_OPTIONS=exitcode=66"});
      EXPECT_NE(r.status, 0) << Describe(r);
      EXPECT_EQ((r.out + r.err).find("exit status 66"), std::string::npos) << Describe(r);
      ExpectUntouched(before, t);
    }
  }
}

TEST_F(CompareTest, AnotherDirectoryIsComparedInPlaceOfTheSource) {
  int s = Backup({});
  TempDir out;
  // The restore recreates the tree's path below its mount point under the copy, so the restored
  // tree lies at this longer path.
  const std::string copy = out / "copy", to = copy + BelowMount(tree());
  auto r = dztest::Run({kKvn, "--data", data_.path(), "--quiet", "restore", std::to_string(s), "--to", copy,
                        "--make-dirs"},
                       {});
  ASSERT_EQ(r.status, 0) << Describe(r);
  r = dztest::Run({kKvn, "--data", data_.path(), "compare", std::to_string(s), "--dir", copy}, {});
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_NE(r.out.find(" 0 differences"), std::string::npos) << Describe(r);
  // A change in the copy is found there; the source is not looked at.
  ASSERT_EQ(chmod((to + "/sub/a.txt").c_str(), 0600), 0);
  // Had the source been read, this deletion would add small.txt with 210 to the result.
  ASSERT_EQ(unlink((tree() + "/small.txt").c_str()), 0);
  auto c = Compare(s, {}, {"--dir", copy});
  EXPECT_EQ(c.status, 1) << Describe(c);
  // One chmod gives two differences, because the restored copy has both names on one inode.
  EXPECT_EQ(Reported(log_), Named({{"sub/a.txt", 214}, {"hard", 214}})) << log_;
}

}  // namespace
