// Grooming and migration: the age cut-off, protected names, and the end-of-job
// pass over recorded candidates (order, identity, flags, the log).
#include "fs/groom.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "common/text.h"
#include "fs_fixture.h"
#include "unit/platform/flag_fs.h"

namespace {

// Takes month and day counted from 1. With tm_isdst at -1, mktime works out daylight saving
// itself, so midnight is right on both sides of a clock change.
time_t Local(int y, int mon, int d, int h = 0, int mi = 0, int s = 0) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// The cut-off keeps the day number, or takes the month's last day when that number does not exist:
// 31 January 2026 less two months gives 30 November 2025. The years 2000 and 2100 test the century
// rule, as only the first is a leap year.
TEST(GroomCutOffTest, MonthsBackToMidnightOnTheLastDayOfAShortMonth) {
  struct Case {
    time_t now;
    int months;
    time_t cut;
  } cases[] = {
      {Local(2026, 3, 31, 15, 20), 1, Local(2026, 2, 28)},
      {Local(2024, 3, 31, 1), 1, Local(2024, 2, 29)},
      {Local(2000, 3, 30), 1, Local(2000, 2, 29)},
      {Local(2100, 3, 29), 1, Local(2100, 2, 28)},
      {Local(2026, 5, 15, 23, 59), 2, Local(2026, 3, 15)},
      {Local(2026, 1, 31, 8), 2, Local(2025, 11, 30)},
      {Local(2026, 7, 4, 12), 0, Local(2026, 7, 4)},
  };
  for (const Case& c : cases) EXPECT_EQ(GroomCutOff(c.now, c.months), c.cut) << ctime(&c.now);
  // A file last read one second into the cut-off day is not older than it.
  EXPECT_FALSE(Local(2026, 2, 28, 0, 0, 1) < GroomCutOff(Local(2026, 3, 31), 1));
}

class GroomTest : public fstest::FsTest {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    ResetGroomState();
    dz::CopyCString(PKGDIR, sizeof PKGDIR, home_.path().c_str());
  }
  void TearDown() override {
    ResetGroomState();
    FsTest::TearDown();
  }
  // Begins migration with these groom.cntl lines.
  void Begin(const std::string& cntl = "") {
    // An empty argument leaves an existing groom.cntl untouched, which the second Begin in the
    // protected-names test relies on.
    if (!cntl.empty()) dztest::WriteFile(home_ / "groom.cntl", cntl);
    groom_ = KVAPGROOM{};
    groom_.fOptions = GROOM_OPT_MIGRATE;
    ASSERT_EQ(BeginGrooming(home_.path().c_str(), "set", "TAPE1", "12", &groom_), 0);
  }
  std::string File(const std::string& rel, const std::string& data = "x") {
    std::string p = tree_ / rel;
    dztest::WriteFile(p, data);
    return p;
  }
  // lstat records a symbolic link as itself, not its target. Tests that need a file to differ from
  // its record must alter it after this call.
  void Record(const std::string& path) {
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    RecordGroomEntry(path.c_str(), &st);
  }
  KVAPGROOM groom_{};
  dztest::TempDir tree_;
};

// An entry covers its own name and everything below it, by whole components: /data/keep matches
// /data/keep/a but not /data/keeper. A trailing blank belongs to the entry, and the last line
// counts without a newline. /usr/bin and davodo are protected although no control line here names
// them.
TEST_F(GroomTest, ProtectedNamesCoverTheirDirectoriesOnly) {
  Begin("/data/keep\n# not an entry\nrelative\n/with blank \n/last/line");
  struct Case {
    const char* path;
    bool protectedPath;
  } cases[] = {
      {"/data/keep", true},       {"/data/keep/", true},      {"/data/keep/a", true},
      {"/data/keeper", false},    {"/data/kee", false},       {"/opt/x/davodo", true},
      {"/opt/x/davodo/y", true},  {"/opt/x/didaziv", false},  {"/opt/davodoz/y", false},
      {"/usr/bin/ls", true},      {"/usr/binx", false},       {"/with blank /f", true},
      {"/relative/x", false},     {home_.path().c_str(), true}, {"/last/line/f", true},
      {"/last/lin", false},
  };
  for (const Case& c : cases) EXPECT_EQ(gr_cmp_ext(c.path), c.protectedPath) << c.path;
  const std::string log = Log();
  size_t first = log.find("/data/keep protects");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("/data/keep protects", first + 1), std::string::npos) << "reported once";

  // A second node with the control file unchanged keeps its entries.
  ASSERT_EQ(EndGrooming(), 0);
  Begin();
  EXPECT_TRUE(gr_cmp_ext("/data/keep/b"));
}

// Eight objects are recorded and four are deleted: a, b, the odd name and the link. Of the rest,
// keep/k is protected, changed grew from 6 to 13 bytes, gone no longer exists and sub is a
// directory.
TEST_F(GroomTest, MigrationRemovesOnlyWhatIsStillTheObjectRecordedInReverseOrder) {
  Begin((tree_ / "keep") + "\n");
  mkdir((tree_ / "sub").c_str(), 0755);
  mkdir((tree_ / "keep").c_str(), 0755);
  // The newline, quotes and $(shell) in the last name would break deletion through a shell command
  // or a list with one name per line.
  const std::string a = File("a"), b = File("sub/b"), odd = File("odd name\nwith $(shell) 'chars'");
  const std::string kept = File("keep/k"), changed = File("changed", "before"), gone = File("gone");
  const std::string link = tree_ / "link";
  ASSERT_EQ(symlink("a", link.c_str()), 0);
  const std::string recordOrder[] = {a, b, odd, kept, changed, gone, link, tree_ / "sub"};
  for (const std::string& p : recordOrder) Record(p);
  // Directly in "/": never a candidate.
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  RecordGroomEntry("/vmlinuz-fake", &st);
  EXPECT_TRUE(Logged("Files directly in / are never groomed")) << Log();
  // Changed after it was read, and removed by someone else.
  dztest::WriteFile(changed, "after, longer");
  unlink(gone.c_str());

  ASSERT_EQ(EndGrooming(), 0);
  EXPECT_EQ(grm_count, 4);
  for (const std::string& p : {a, b, odd, link}) EXPECT_NE(access(p.c_str(), F_OK), 0) << p << " still there";
  EXPECT_EQ(access(kept.c_str(), F_OK), 0) << "protected";
  EXPECT_EQ(dztest::ReadFile(changed), "after, longer") << "changed after it was read";
  EXPECT_EQ(access((tree_ / "sub").c_str(), F_OK), 0) << "directories are never removed";
  EXPECT_TRUE(Logged("Not deleting " + changed)) << Log();
}

TEST_F(GroomTest, TheLogListsEveryDeletionInOrderAndTheMigrationReportKeepsNamesWhole) {
  Begin();
  const std::string first = File("first"), odd = File("two words\nand a line"), last = File("last");
  for (const std::string& p : {first, odd, last}) Record(p);
  // This struct is all zeros, so the tape, the session and the migration mode seen in the logs
  // must come from the earlier BeginGrooming call.
  vGroom = static_cast<KVAPGROOM*>(calloc(1, sizeof(KVAPGROOM)));
  DeInitGroom();
  const std::string log = dztest::ReadFile(home_ / "migrate.log");
  // The blank before and the newline after tie each search to a complete name. GroomLogName gives
  // the form in which odd is logged, and the expected order last, odd, first is the reverse of
  // recording.
  const size_t l = log.find(" " + last + "\n"), o = log.find(" " + GroomLogName(odd) + "\n"),
               f = log.find(" " + first + "\n");
  ASSERT_NE(l, std::string::npos) << log;
  ASSERT_NE(o, std::string::npos) << log;
  ASSERT_NE(f, std::string::npos) << log;
  EXPECT_LT(l, o);
  EXPECT_LT(o, f);
  EXPECT_NE(log.find("Tape Name:TAPE1\nSession #:12\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Total # deleted files: 3\n"), std::string::npos) << log;
  // The report names the file with its newline and blanks.
  EXPECT_TRUE(Logged("Migrated " + odd)) << Log();
  EXPECT_TRUE(Logged("Migration removed 3 files")) << Log();
  EXPECT_FALSE(IsGroomSetUp());
}

TEST_F(GroomTest, AFlagThatForbidsRemovalKeepsTheFile) {
  if (geteuid() != 0) GTEST_SKIP() << "setting the immutable flag needs root";
  if (!flagfs::KeepsFlags(tree_.path())) GTEST_SKIP() << "the temporary directory keeps no inode flags";
  Begin();
  const std::string f = File("immutable");
  Record(f);
  // The flag is set after recording, so the end-of-job pass has to notice it. The descriptor stays
  // open to clear the flag later, since an immutable file could not be removed with the temporary
  // directory.
  int fd = open(f.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int v = FS_IMMUTABLE_FL;
  ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &v), 0);
  ASSERT_EQ(EndGrooming(), 0);
  v = 0;
  ioctl(fd, FS_IOC_SETFLAGS, &v);
  close(fd);
  EXPECT_EQ(access(f.c_str(), F_OK), 0);
  EXPECT_TRUE(Logged("Not deleting " + f + ": it is immutable or undeletable")) << Log();
  EXPECT_EQ(grm_count, 0);
}

TEST_F(GroomTest, GroomingTakesOnlyFilesOlderThanTheCutOff) {
  groom_ = KVAPGROOM{};
  groom_.fOptions = GROOM_OPT_GROOM;
  groom_.nMonths = 1;
  // Each slash in the set name becomes an underscore, so the log is looked for as .._evil_set.grm
  // in the home.
  ASSERT_EQ(BeginGrooming(home_.path().c_str(), "../evil/set", "T", "1", &groom_), 0);
  const std::string old = File("old"), readLately = File("read"), fresh = File("fresh");
  const time_t longAgo = time(nullptr) - 90 * 86400;
  // The first element is the access time, the second the modification time. Below, "read" keeps a
  // modification time 90 days old and gets a current access time, which alone must save it; "old"
  // has both 90 days back, well past a one-month cut-off.
  struct timeval tv[2] = {{longAgo, 0}, {longAgo, 0}};
  utimes(old.c_str(), tv);
  tv[0].tv_sec = time(nullptr);
  utimes(readLately.c_str(), tv);
  for (const std::string& p : {old, readLately, fresh}) Record(p);
  vGroom = static_cast<KVAPGROOM*>(calloc(1, sizeof(KVAPGROOM)));
  DeInitGroom();
  EXPECT_NE(access(old.c_str(), F_OK), 0);
  EXPECT_EQ(access(readLately.c_str(), F_OK), 0) << "read within the month";
  EXPECT_EQ(access(fresh.c_str(), F_OK), 0);
  // The set name names a file in the home, never a path out of it.
  const std::string log = dztest::ReadFile(home_ / ".._evil_set.grm");
  EXPECT_NE(log.find(" " + old + "\n"), std::string::npos) << log;
  EXPECT_TRUE(Logged("Grooming deleted 1 files")) << Log();
}

}  // namespace
