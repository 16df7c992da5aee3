// tar and cpio sessions end to end: written by the agent and read by GNU tar,
// bsdtar, GNU cpio and bsdcpio; restored and compared by the agent; archives
// of those programs imported and restored; objects a format cannot hold; and
// hostile archives that must not touch anything outside the destination.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "integration/kvn_fixture.h"
#include "integration/tree_fixture.h"
#include "support/test_support.h"
#include "tape/tar_cpio.h"

namespace {

using dztest::TempDir;
using namespace kvntest;

// Runs a command line through the shell, so redirections, cd and && work; the environment is the
// test's own.
dztest::RunResult Sh(const std::string& cmd) { return dztest::Run({"/bin/sh", "-c", cmd}, {}); }

// The name is spliced in unquoted, so it has to be a plain word; the shell's command -v ends with
// 0 when it finds the tool.
bool HaveTool(const char* name) { return Sh(std::string("command -v ") + name + " >/dev/null").status == 0; }

// Differences other than those the format or the reading program cannot help.
std::vector<std::string> Differences(const std::map<std::string, Node>& original, const std::string& got,
                                     bool directoryTimes = true) {
  // Lines look like "sub/a.txt: content", so the text before the first colon is the path looked up
  // in original. The count() guard matters for entries that are not in the original, for which
  // at() would throw.
  std::vector<std::string> out;
  for (const std::string& d : TreeDifferences(original, got)) {
    const std::string rel = d.substr(0, d.find(':'));
    const bool dir = original.count(rel) && S_ISDIR(original.at(rel).st.st_mode);
    // tar and cpio keep no access times and no holes.
    if (d.ends_with(": access time") || d.ends_with(": hole written out")) continue;
    // With directoryTimes false, "sub: modification time" is dropped but "small.txt: modification
    // time" stays, because files still have to keep their times.
    if (!directoryTimes && dir && d.ends_with(": modification time")) continue;
    out.push_back(d);
  }
  return out;
}

// Quotes a path for the shell, so that blanks and $ stay literal; the string itself must hold no
// single quote.
std::string Q(const std::string& s) { return "'" + s + "'"; }

class TarCpioTest : public FixtureTreeTest {
 protected:
  // Hides the fixture's Backup: this one takes the format and the expected exit status, and reads
  // the session number from the program's output instead of counting sessions.
  int Backup(const std::string& format, std::vector<std::string> extra = {}, int want = 0) {
    std::vector<std::string> args = {"backup", "--keep-atime", "--format", format};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(tree());
    // Tests add and rewrite entries between backups, which moves file and directory times, so the
    // fixed times go back on just before the run.
    SetTreeTimes(src_.path());
    auto r = kvn_.Run(args);
    EXPECT_EQ(r.status, want) << Describe(r) << kvn_.AgentLog();
    return std::stoi(r.out.substr(r.out.find("session ") + 8));
  }
  // Returns the session number, or 0 when the output names no session. A status other than 0 can
  // still come with a session, as for an archive that is imported in part.
  int Import(const std::string& file, std::vector<std::string> extra = {}, int want = 0) {
    std::vector<std::string> args = {"import", file};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = kvn_.Run(args);
    EXPECT_EQ(r.status, want) << Describe(r);
    return r.out.find("session ") == std::string::npos ? 0 : std::stoi(r.out.substr(r.out.find("session ") + 8));
  }
  TempDir work_;
};

TEST_F(TarCpioTest, ExportedSessionsAreReadByTheUsualTools) {
  // quiet asks for exit status 0 and an empty standard error; dirTimes tells Differences whether
  // the tool's directory times count.
  struct Case { const char* format; const char* tool; std::string cmd; bool quiet; bool dirTimes; };
  // GNU cpio and bsdcpio set a directory's time when they make it, before
  // the entries below it arrive; bsdcpio also takes the trailer's padded name
  // size (12) for an entry of its own and ends with status 1 after extracting
  // everything.
  const Case cases[] = {
      {"tar", "tar", "tar -xpf ARCHIVE -C DIR", true, true},
      {"tar", "bsdtar", "bsdtar -xpf ARCHIVE -C DIR", true, true},
      {"cpio", "cpio", "cd DIR && cpio -idm --quiet < ARCHIVE", true, false},
      {"cpio", "bsdcpio", "cd DIR && bsdcpio -idm < ARCHIVE", false, false},
  };
  // Plain backups, rooted at the tree's mount point (often "/"): no member
  // keeps a leading "/" for the tools to strip with a notice.
  std::map<std::string, std::string> archives;
  for (const char* f : {"tar", "cpio"}) {
    int s = Backup(f);
    auto r = kvn_.Run({"export", std::to_string(s)});
    ASSERT_EQ(r.status, 0) << Describe(r);
    // The archive arrives on standard output. It is held in a std::string and written in binary
    // mode, so its NUL bytes survive.
    archives[f] = work_ / (std::string("session.") + f);
    dztest::WriteFile(archives[f], r.out);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    if (!HaveTool(c.tool)) GTEST_SKIP() << c.tool << " is not installed";
    const std::string dir = work_ / c.tool;
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::string cmd = c.cmd;
    // A command holds each placeholder once, in either order, so one replace apiece is enough:
    // "tar -xpf ARCHIVE -C DIR" gets the quoted archive path, then the quoted directory.
    cmd.replace(cmd.find("ARCHIVE"), 7, Q(archives[c.format]));
    cmd.replace(cmd.find("DIR"), 3, Q(dir));
    auto r = Sh(cmd);
    if (c.quiet) {
      EXPECT_EQ(r.status, 0) << Describe(r);
      EXPECT_EQ(r.err, "") << "a warning";
    }
    // Members are named by their path without the leading "/"; the session
    // header travels as a member of its own.
    const std::string got = dir + tree();
    // No separator is needed between dir and tree(), since tree() is absolute and brings its own
    // slash.
    const std::string shd = got + (std::string(c.format) == "tar" ? "/KVN_TAR.shd" : "/KVN_CPIO.shd");
    struct stat st;
    ASSERT_EQ(lstat(shd.c_str(), &st), 0) << shd;
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The header member would show up as "not in the original", so it goes before the comparison.
    // Removing it changes the time of the extracted top directory, but Scan leaves the top itself
    // out of the map.
    unlink(shd.c_str());
    EXPECT_EQ(Differences(original_, got, c.dirTimes), std::vector<std::string>{});
  }
}

TEST_F(TarCpioTest, SessionsRestoreAndCompareThroughTheAgent) {
  for (const char* f : {"tar", "cpio"}) {
    SCOPED_TRACE(f);
    int s = Backup(f);
    const std::string to = work_ / f;
    auto r = kvn_.Run({"restore", std::to_string(s), "--to", to});
    ASSERT_EQ(r.status, 0) << Describe(r) << kvn_.AgentLog();
    // At() adds the tree's path below its mount point, because the restore rebuilds that path
    // under the destination.
    EXPECT_EQ(Differences(original_, At(to)), std::vector<std::string>{});

    auto cmp = kvn_.Run({"compare", std::to_string(s)});
    EXPECT_EQ(cmp.status, 0) << Describe(cmp) << kvn_.AgentLog();
    // The comma and blank are part of the match: a bare "0 differences" would also be found in "10
    // differences".
    EXPECT_NE(cmp.out.find(", 0 differences"), std::string::npos) << cmp.out;

    // Selected items by their catalogue positions (a tar hard link needs the
    // name that holds the data).
    const std::string part = work_ / (std::string(f) + "-part");
    // Name() turns an entry of the tree into the session-relative name that restore selects by;
    // choosing the directory sub must bring b.txt, two levels down, with it.
    r = kvn_.Run({"restore", std::to_string(s), "--to", part, Name("sub"), Name("link"), Name("hard")});
    ASSERT_EQ(r.status, 0) << Describe(r) << kvn_.AgentLog();
    EXPECT_EQ(dztest::ReadFile(At(part) + "/sub/deep/b.txt"), Pattern(70000, 2));
    // readlink writes no terminator; the zeroed buffer and the byte held back from its size leave
    // one for the string comparison.
    char target[64] = {};
    EXPECT_GT(readlink((At(part) + "/link").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "sub/a.txt");
    EXPECT_FALSE(dztest::FileExists(At(part) + "/small.txt"));
  }
  // A backup that verifies itself compares every object of the archive.
  for (const char* f : {"tar", "cpio"}) {
    // This run bypasses Backup, so it has to set the times itself.
    SetTreeTimes(src_.path());
    auto v = kvn_.Run({"backup", "--keep-atime", "--verify", "--format", f, tree()});
    EXPECT_EQ(v.status, 0) << Describe(v) << kvn_.AgentLog();
    // A verification that looked at nothing would also report 0 differences, so a count of 0 files
    // has to be ruled out first.
    EXPECT_EQ(v.out.find("compare: 0 files"), std::string::npos) << f << ": " << v.out;
    EXPECT_NE(v.out.find(", 0 differences"), std::string::npos) << f << ": " << v.out;
  }
  // A changed file is a difference.
  int s = Backup("cpio");
  // The content changes, but SetTreeTimes then puts the old modification time back, so compare
  // cannot rely on that time to notice.
  dztest::WriteFile(tree() + "/sub/deep/b.txt", Pattern(70000, 9));
  SetTreeTimes(src_.path());
  auto cmp = kvn_.Run({"compare", std::to_string(s)});
  EXPECT_EQ(cmp.status, 1) << Describe(cmp);
  EXPECT_EQ(cmp.out.find(", 0 differences"), std::string::npos) << cmp.out;
}

// Adds awkward objects to the fixture tree, then checks for both formats that the backup ends with
// 1, logs and leaves out what it misses, and still gives a session that restores the rest.
TEST_F(TarCpioTest, ObjectsTheFormatCannotHoldAreReportedAndMissed) {
  const std::string t = tree();
  // A name of more than 256 characters (its directory is missed with what it
  // holds), a link target of 101.
  std::string deep = t;
  for (int i = 0; i < 6; ++i) {
    // Each round adds a slash and 50 equal letters, a to f, so the path grows by 6 * 51 = 306
    // characters. The directories are made one at a time because mkdir needs the parent to exist.
    deep += "/" + std::string(50, char('a' + i));
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  dztest::WriteFile(deep + "/far", "far\n");
  // One character more than the 100 bytes of a tar header's link field; cpio stores the target as
  // data and keeps it.
  ASSERT_EQ(symlink(std::string(101, 't').c_str(), (t + "/longlink").c_str()), 0);
  // A file of 8 GiB (a hole).
  dztest::WriteFile(t + "/huge", "");
  // 1 << 33 is 8^11, one more than eleven octal digits can express, which is the size limit of
  // both headers. The cast comes before the shift because an int would overflow.
  ASSERT_EQ(truncate((t + "/huge").c_str(), off_t(1) << 33), 0);
  // A socket.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s/sock", t.c_str());
  // bind creates the socket's entry in the tree, and closing the descriptor leaves that entry in
  // place.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  close(fd);

  // missed holds pieces of text expected in the agent's log, names as well as part of a message.
  // The socket stands in neither list for cpio, so nothing is asserted about it there.
  struct Case { const char* format; std::vector<std::string> missed, kept; };
  const Case cases[] = {
      {"tar", {"huge", "longlink", "is too long for tar", "sock"}, {"small.txt", "sub/a.txt"}},
      {"cpio", {"huge"}, {"small.txt", "longlink", "far"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    int s = Backup(c.format, {}, 1);
    const std::string log = kvn_.AgentLog();
    for (const std::string& m : c.missed) EXPECT_NE(log.find(m), std::string::npos) << m << " not reported";
    auto list = kvn_.Run({"list"});
    EXPECT_NE(list.out.find("incomplete"), std::string::npos) << list.out;
    auto objects = kvn_.Run({"list", std::to_string(s)});
    // The slash and the newline tie the match to a whole last component, such as "/huge" at the
    // end of a line.
    for (const std::string& m : c.missed) EXPECT_EQ(objects.out.find("/" + m + "\n"), std::string::npos) << m;

    const std::string to = At(work_ / c.format);
    auto r = kvn_.Run({"restore", std::to_string(s), "--to", work_ / c.format});
    // The session is incomplete, yet restoring what it does hold counts as a success.
    EXPECT_EQ(r.status, 0) << Describe(r) << kvn_.AgentLog();
    for (const std::string& k : c.kept) {
      struct stat st;
      // "far" is short for the file at the bottom of the long path: deep without t and its slash,
      // then "/far".
      EXPECT_EQ(lstat((to + "/" + (k == "far" ? deep.substr(t.size() + 1) + "/far" : k)).c_str(), &st), 0) << k;
    }
    struct stat st;
    // Not even an empty file may stand in for the object that was missed.
    EXPECT_NE(lstat((to + "/huge").c_str(), &st), 0);
  }
}

TEST_F(TarCpioTest, ArchivesOfOtherProgramsImportRestoreAndCompare) {
  struct Case { const char* tool; std::string make; };
  const Case cases[] = {
      {"tar", "tar --format=ustar -cf ARCHIVE -C SRC tree"},
      {"cpio", "cd SRC && find tree | cpio -o -H odc --quiet > ARCHIVE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    if (!HaveTool(c.tool)) GTEST_SKIP() << c.tool << " is not installed";
    const std::string archive = work_ / (std::string("theirs.") + c.tool);
    std::string cmd = c.make;
    cmd.replace(cmd.find("ARCHIVE"), 7, Q(archive));
    cmd.replace(cmd.find("SRC"), 3, Q(src_.path()));
    SetTreeTimes(src_.path());
    auto made = Sh(cmd);
    ASSERT_EQ(made.status, 0) << Describe(made);
    SetTreeTimes(src_.path());

    // Without a root the members land below a root of the session's own.
    int s = Import(archive);
    auto list = kvn_.Run({"list", std::to_string(s)});
    EXPECT_NE(list.out.find("/import-" + std::to_string(s) + "/tree/sub/deep/b.txt"), std::string::npos) << list.out;
    const std::string to = work_ / c.tool;
    auto r = kvn_.Run({"restore", std::to_string(s), "--to", to});
    ASSERT_EQ(r.status, 0) << Describe(r) << kvn_.AgentLog();
    EXPECT_EQ(Differences(original_, to + "/tree"), std::vector<std::string>{});
    // Selected items, by their catalogue positions.
    const std::string part = work_ / (std::string(c.tool) + "-part");
    r = kvn_.Run({"restore", std::to_string(s), "--to", part, "tree/sub/deep", "tree/link"});
    ASSERT_EQ(r.status, 0) << Describe(r) << kvn_.AgentLog();
    EXPECT_EQ(dztest::ReadFile(part + "/tree/sub/deep/b.txt"), Pattern(70000, 2));
    struct stat st;
    EXPECT_EQ(lstat((part + "/tree/link").c_str(), &st), 0);
    EXPECT_FALSE(dztest::FileExists(part + "/tree/small.txt"));

    // With the directory it was made in, it compares with the source.
    s = Import(archive, {"--root", src_.path(), "--format", c.tool});
    auto cmp = kvn_.Run({"compare", std::to_string(s)});
    EXPECT_EQ(cmp.status, 0) << Describe(cmp) << kvn_.AgentLog();
    EXPECT_NE(cmp.out.find(", 0 differences"), std::string::npos) << cmp.out;
  }
  // Wrong uses.
  dztest::WriteFile(work_ / "junk", std::string(1024, 'x'));
  EXPECT_EQ(kvn_.Run({"import", work_ / "junk"}).status, 3);
  EXPECT_EQ(kvn_.Run({"import", work_ / "missing"}).status, 3);
  EXPECT_EQ(kvn_.Run({"import", work_ / "theirs.tar", "--format", "cpio"}).status, 3);
  EXPECT_EQ(kvn_.Run({"import", work_ / "theirs.tar", "--format", "uff"}).status, 2);
  EXPECT_EQ(kvn_.Run({"import"}).status, 2);
  // Archives are written as they are: no compression, no encipherment.
  EXPECT_EQ(kvn_.Run({"backup", "--format", "tar", "--compress", tree()}).status, 2);
  EXPECT_EQ(kvn_.Run({"backup", "--format", "cpio", "--encrypt", tree()}, {"KVN_SESSION_PASSWORD=pw"}).status, 2);
}

// ---- Hostile archives -----------------------------------------------------------------------------

struct Member {
  // '0' is a file, '1' a hard link, '2' a symbolic link and '5' a directory. CpioOf takes the same
  // letters but has no case for '1', which becomes a regular file.
  char type;             // tar type flag
  std::string name;
  std::string link;      // link target
  std::string data;
  uint64_t size = ~0ull;  // the size field, when it is to lie
};

// Builds a tar archive in memory, one 512-byte header and padded data per member. Names go in
// unchecked, which lets the tests write members that ordinary tools would refuse or alter.
std::string TarOf(const std::vector<Member>& members, bool end = true) {
  std::string out;
  for (const Member& m : members) {
    unsigned char h[512] = {};
    // Writes v as octal digits into len bytes at offset off of the header.
    auto put = [&](int off, int len, uint64_t v, int term) { off_oct(v, reinterpret_cast<char*>(h + off), len, term, 0); };
    // The header starts zeroed, so a shorter name is NUL-padded; a longer one is cut at the
    // field's 100 bytes.
    memcpy(h, m.name.data(), std::min<size_t>(m.name.size(), 100));
    const mode_t mode = m.type == '5' ? 0755 : m.type == '2' ? 0777 : 0644;
    put(100, 8, mode, 1);
    put(108, 8, 0, 1);
    put(116, 8, 0, 1);
    put(124, 12, m.size != ~0ull ? m.size : m.data.size(), 5);
    put(136, 12, 1500000000, 5);
    h[156] = uint8_t(m.type);
    memcpy(h + 157, m.link.data(), std::min<size_t>(m.link.size(), 100));
    // The literal is split because "\000" would be read as a single octal escape, giving one NUL
    // instead of a NUL and two zero digits.
    memcpy(h + 257, "ustar\0" "00", 8);
    put(329, 8, 0, 1);
    put(337, 8, 0, 1);
    // The checksum comes last, since it covers the fields filled in above. The 12 bytes beyond 500
    // are zero and would add nothing.
    put(148, 8, tar_chksm(h, 500), 3);
    out.append(reinterpret_cast<char*>(h), 512);
    out += m.data;
    // Pads by the real data length, even when the size field lies: 6 bytes get 506 more, while 0
    // or 512 get none thanks to the outer modulo.
    out.append((512 - m.data.size() % 512) % 512, '\0');
  }
  // Two blocks of zeros mark the end of a tar archive.
  if (end) out.append(1024, '\0');
  return out;
}

// Builds a cpio archive with the portable octal header: 76 characters of digits, then the name
// with its NUL, then the data, with no padding between entries.
std::string CpioOf(const std::vector<Member>& members) {
  std::string out;
  auto entry = [&](mode_t mode, uint32_t nlink, uint32_t ino, const std::string& name, const std::string& data) {
    // Long enough for the widest field, 11 digits; field() appends exactly n characters, so no
    // terminator reaches the archive.
    char f[12];
    auto field = [&](uint64_t v, int n) {
      off_asc(v, f, n, 8);
      out.append(f, size_t(n));
    };
    out += "070707";
    field(1, 6);
    field(ino, 6);
    field(mode, 6);
    field(0, 6);
    field(0, 6);
    field(nlink, 6);
    field(0, 6);
    field(1500000000, 11);
    // The name size counts the NUL: "ok" is written as 3.
    field(name.size() + 1, 6);
    field(data.size(), 11);
    out += name;
    out += '\0';
    out += data;
  };
  // Distinct inode numbers and a link count of 1 keep members from looking like hard links of each
  // other.
  uint32_t ino = 100;
  for (const Member& m : members) {
    const mode_t mode = m.type == '5' ? S_IFDIR | 0755 : m.type == '2' ? S_IFLNK | 0777 : S_IFREG | 0644;
    // cpio has no link field, so a symbolic link's target travels as the entry's data.
    entry(mode, 1, ino++, m.name, m.type == '2' ? m.link : m.data);
  }
  entry(0, 1, 0, "TRAILER!!!", "");
  // Fills the last block up to a multiple of 512, with nothing added when it is already full.
  out.append((512 - out.size() % 512) % 512, '\0');
  return out;
}

TEST_F(TarCpioTest, HostileArchivesTouchNothingOutsideTheDestination) {
  const std::string outside = work_ / "outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  dztest::WriteFile(outside + "/victim", "keep me\n");
  // The state of /etc/passwd beforehand; a hard link made to it would raise its link count.
  struct stat passwd0;
  ASSERT_EQ(stat("/etc/passwd", &passwd0), 0);
  const std::string absName = outside.substr(1) + "/abs-file";  // made absolute below

  struct Case {
    const char* what;
    bool cpio;
    std::vector<Member> members;
    bool importComplete = true;
  };
  // Destinations are siblings of outside, so "../outside/dotdot" would land in it. "ok" follows
  // the hostile member, to show that the restore carries on, except in the last case: there the
  // size claims 8^11 - 1 = 8589934591 bytes for 4, which would swallow whatever came after.
  const std::vector<Case> cases = {
      {"dot-dot", false, {{'0', "../outside/dotdot", "", "x"}, {'0', "ok", "", "fine\n"}}},
      {"dot-dot cpio", true, {{'0', "../outside/dotdot", "", "x"}, {'0', "ok", "", "fine\n"}}},
      {"absolute", false, {{'0', "/" + absName, "", "x"}, {'0', "ok", "", "fine\n"}}},
      {"absolute cpio", true, {{'0', "/" + absName, "", "x"}, {'0', "ok", "", "fine\n"}}},
      {"through its own link", false,
       {{'2', "lnk", outside, ""}, {'0', "lnk/pwned", "", "x"}, {'0', "ok", "", "fine\n"}}},
      {"through its own link cpio", true,
       {{'2', "lnk", outside, ""}, {'0', "lnk/pwned", "", "x"}, {'0', "ok", "", "fine\n"}}},
      {"hard link to /etc/passwd", false, {{'1', "pw", "/etc/passwd", ""}, {'0', "ok", "", "fine\n"}}},
      {"hard link out with dot-dot", false, {{'1', "v", "../outside/victim", ""}, {'0', "ok", "", "fine\n"}}},
      {"huge size", false, {{'0', "ok", "", "fine\n"}, {'0', "huge", "", "tiny", 077777777777ull}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string archive = work_ / "hostile";
    dztest::WriteFile(archive, c.cpio ? CpioOf(c.members) : TarOf(c.members));
    // Bad names and link targets do not fail the import; they have to be reported by the restore
    // below. The lying size is noticed at import already, hence 1.
    int s = Import(archive, {}, c.importComplete ? 0 : 1);
    ASSERT_GT(s, 0);
    // The session number gives each case a destination of its own.
    const std::string to = work_ / ("dest-" + std::to_string(s));
    auto r = kvn_.Run({"restore", std::to_string(s), "--to", to});
    EXPECT_NE(r.status, 0) << "a hostile member was not reported: " << Describe(r);
    // The harmless member is restored, nothing else is touched.
    EXPECT_EQ(dztest::ReadFile(to + "/ok"), "fine\n") << Describe(r) << kvn_.AgentLog();
    std::set<std::string> names;
    for (auto& [rel, n] : Tree(outside)) names.insert(rel);
    // Comparing the whole set of names catches any stray file, whatever it is called.
    EXPECT_EQ(names, std::set<std::string>{"victim"});
    EXPECT_EQ(dztest::ReadFile(outside + "/victim"), "keep me\n");
    struct stat st;
    ASSERT_EQ(stat((outside + "/victim").c_str(), &st), 0);
    // A hard link to the victim would make this 2 while its content stayed the same.
    EXPECT_EQ(st.st_nlink, 1u);
    ASSERT_EQ(stat("/etc/passwd", &st), 0);
    EXPECT_EQ(st.st_nlink, passwd0.st_nlink);
    EXPECT_EQ(st.st_mtime, passwd0.st_mtime);
    EXPECT_NE(lstat(("/" + absName).c_str(), &st), 0);
    EXPECT_NE(lstat((work_ / "dotdot").c_str(), &st), 0);
  }
}

TEST_F(TarCpioTest, CutOffArchiveIsImportedAsFarAsItGoesAndRestoredWithItsFault) {
  const std::string whole = TarOf({{'0', "a", "", "first\n"}, {'0', "b", "", std::string(5000, 'b')},
                                   {'0', "c", "", "third\n"}});
  const std::string archive = work_ / "cut.tar";
  // Member a takes 512 + 512 bytes and b's header 512, so the cut leaves 2000 of b's 5000 bytes
  // and nothing of c.
  dztest::WriteFile(archive, whole.substr(0, 512 + 512 + 512 + 2000));  // inside b's data
  auto r = kvn_.Run({"import", archive});
  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_NE(r.err.find("member b is cut off"), std::string::npos) << r.err;
  // A session is made in spite of status 1; its number is needed for the list and the restore.
  int s = std::stoi(r.out.substr(r.out.find("session ") + 8));
  auto list = kvn_.Run({"list", std::to_string(s)});
  EXPECT_NE(list.out.find("(incomplete)"), std::string::npos) << list.out;
  const std::string to = work_ / "dest";
  r = kvn_.Run({"restore", std::to_string(s), "--to", to});
  // The fault carries over to the restore's status, though a, complete before the cut, comes back
  // whole.
  EXPECT_NE(r.status, 0) << Describe(r);
  EXPECT_EQ(dztest::ReadFile(to + "/a"), "first\n");
  EXPECT_FALSE(dztest::FileExists(to + "/c"));
}

}  // namespace
