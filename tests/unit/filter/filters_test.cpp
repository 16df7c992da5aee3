/*
 * Drives the filter code from records to verdicts. A test fills a Records builder, the Filters
 * fixture hands the packed array to the node, disk or tape initialiser, and the test then checks
 * the stored pattern lists, the verdicts for sample paths, or the message numbers caught by
 * CaptureSend. The lists, counters and switches under test are globals, so SetUp and TearDown
 * reset them around each fixture test. The ConvertTime tests skip the lists and check the computed
 * limits directly, under a time zone of their own where the calendar matters.
 */
#include "filter/filters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "common/byteorder.h"
#include "common/settings.h"
#include "messages/agent_log.h"
#include "messages/catalog.h"
#include "net/jobscript.h"

namespace {

// The filters log through the message catalogue; open the built one once.
class CatalogEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    setenv("QZAGENT_HOME", DZ_SHARE_DIR, 1);
    UagGNLSInitializeSetName(28, DZ_SHARE_DIR);
  }
  void TearDown() override { GNLSExit(); }
};
// The registration runs during static initialisation, before main. GoogleTest takes ownership of
// the object, so nothing here may delete it; the pointer exists to give the call a place to run.
testing::Environment* const catalog_env = testing::AddGlobalTestEnvironment(new CatalogEnvironment);

// ---- Messages the filters send to the server, by number ---------------------------

std::vector<int> sent;

// Stands in for SendToFrontEnd1. Records with command 50 begin with a big-endian 32-bit message
// number, which is all that is kept; other commands are swallowed, and 0 reports success to the
// caller.
int CaptureSend(unsigned char cmd, const void* rec, uint16_t, const void*, uint16_t) {
  if (cmd == 50) sent.push_back(int(dz::get_be32(rec)));
  return 0;
}

int Count(int msgid) {
  int n = 0;
  for (int m : sent) n += m == msgid;
  return n;
}

// ---- Filter records as the job script builds them ---------------------------------

class Records {
 public:
  // Packs the names as consecutive NUL-terminated strings and then adds eight more NULs, so the
  // list also ends in an empty name. {"a", "bc"} becomes a, NUL, b, c, NUL and the padding, with
  // nItems 2; the padding is not counted.
  KVFILTER& Names(uint16_t type, bool include, const std::vector<std::string>& names) {
    std::string& buf = lists_.emplace_back();
    for (const auto& n : names) buf += n + '\0';
    buf.append(8, '\0');
    KVFILTER& f = Add(type, include);
    f.nItems = uint32_t(names.size());
    // Taken after the last append, because a growing string may move its buffer.
    f.pszNameList = buf.data();
    return f;
  }
  KVFILTER& Files(bool include, const std::vector<std::string>& names) {
    return Names(KVFILTER_TYPE_FILE, include, names);
  }
  KVFILTER& Dirs(bool include, const std::vector<std::string>& names) {
    return Names(KVFILTER_TYPE_DIR, include, names);
  }
  // The tests below show the codes. Field 0 is the change time, 1 the modification time and 2 the
  // access time. Method 0 means on or before, 1 from the start on, 2 between, and 3 within the
  // last ulStartTime units, where unit 0 is days, 1 months and 2 years.
  KVFILTER& Time(bool include, uint16_t field, uint16_t method, uint32_t start, uint32_t end,
                 uint16_t unit = 0) {
    KVFILTER& f = Add(KVFILTER_TYPE_TIMERANGE, include);
    f.nFSFields = field;
    f.nTRType = method;
    f.ulStartTime = start;
    f.ulEndTime = end;
    f.nTimeUnit = unit;
    return f;
  }
  // Sizes travel as two 32-bit halves: (1 << 32) + 5 is stored as low 5 and high 1. The second
  // size matters for method 3, the range.
  KVFILTER& Size(bool include, uint16_t method, uint64_t size1, uint64_t size2 = 0) {
    KVFILTER& f = Add(KVFILTER_TYPE_SIZE_AS_SENT, include);
    f.nSizeType = method;
    f.ulLowSize = uint32_t(size1);
    f.ulHighSize = uint32_t(size1 >> 32);
    f.ulLowSize2 = uint32_t(size2);
    f.ulHighSize2 = uint32_t(size2 >> 32);
    return f;
  }
  // Inclusion is coded as 0 and exclusion as 1. Fields that the caller does not set stay zero. The
  // returned reference remains usable while more records are added, since filters_ is a deque.
  KVFILTER& Add(uint16_t type, bool include) {
    KVFILTER& f = filters_.emplace_back();
    f = KVFILTER{};
    f.usFilterType = type;
    f.nInclExcl = include ? 0 : 1;
    return f;
  }

  // Copies of the records in one array, as a node, disk or tape carries them.
  KVNODE Node() {
    // Pack must come first: the node gets a pointer into packed_, which a later call on the same
    // builder refills. The builder therefore has to outlive the node that uses it.
    Pack();
    KVNODE n{};
    n.nFilterItems = uint32_t(packed_.size());
    n.pvFilterList = packed_.data();
    return n;
  }
  KVDDISK Disk() {
    Pack();
    KVDDISK d{};
    d.nFilterItems = uint32_t(packed_.size());
    d.pvFilterList = packed_.data();
    return d;
  }
  KVDTAPE Tape() {
    Pack();
    KVDTAPE t{};
    t.nFilterItems = uint32_t(packed_.size());
    t.pvFilterList = packed_.data();
    return t;
  }

 private:
  // A shallow copy: the packed records still point at the names held in lists_.
  void Pack() { packed_.assign(filters_.begin(), filters_.end()); }

  // Deques keep existing elements in place when one is added at the end. With a vector, a growing
  // list would move the strings and leave earlier pszNameList pointers dangling.
  std::deque<std::string> lists_;
  std::deque<KVFILTER> filters_;
  std::vector<KVFILTER> packed_;
};

class Filters : public testing::Test {
 protected:
  // ReF 0 makes patterns plain wildcards instead of the user's own regular expressions, which the
  // expected verdicts depend on.
  void SetUp() override {
    sent.clear();
    SendToFrontEnd1 = CaptureSend;
    job.apFlag = 0;
    job.ap_filter = nullptr;
    doing_db_backup = 0;
    ReF = 0;
  }
  // There is no call for the tape set, because releasing the disk set clears the tape's size lists
  // too, as TapeSetCountsOnlyItsSizeLists shows.
  void TearDown() override {
    DeInitFilter(FILTER_NODE);
    DeInitFilter(FILTER_DISK);
    SendToFrontEnd1 = nullptr;
    job.apFlag = 0;
    // A test may have pointed this at one of its locals, which no longer exists when TearDown
    // runs.
    job.ap_filter = nullptr;
  }

  // The node lives in the fixture so that its address stays valid after the call. A test may call
  // this several times without releasing anything; each call starts from fresh lists, so the
  // verdicts reflect the latest records alone.
  int InitNode(Records& r, int display = 0) {
    node_ = r.Node();
    return InitNodeFilter(&node_, "/", display);
  }
  int InitDisk(Records& r, int display = 0) {
    disk_ = r.Disk();
    return InitDiskFilter(&disk_, "/", display);
  }

  // A regular file whose three times are equal, so a time condition gives the same result
  // whichever field it names.
  static struct stat File(off_t size = 10, time_t mtime = 1000000) {
    struct stat st{};
    st.st_mode = S_IFREG | 0644;
    st.st_size = size;
    st.st_mtime = st.st_atime = st.st_ctime = mtime;
    return st;
  }

  static std::vector<std::string> Texts(const NEWFILEPATTERN* l) {
    std::vector<std::string> out;
    for (; l; l = l->next) out.push_back(l->cptr);
    return out;
  }

  KVNODE node_{};
  KVDDISK disk_{};
};

struct DirCase {
  const char* path;
  // 0 leaves the directory out. In the tables below, 1 marks a directory entered because something
  // under it may match, 2 an absolute directory inclusion or a set without filters, and 5 a
  // relative directory inclusion. 3 and 4 also let the directory in and depend on which lists are
  // filled.
  int verdict;
};

void ExpectDirs(int set, std::initializer_list<DirCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(SelectUnixDirectory(set, c.path), c.verdict) << "set " << set << " dir " << c.path;
}

struct FileCase {
  const char* path;
  // 0 rejects the file and 3 reports a match with a relative file exclusion. 1 takes the file
  // after the filters were consulted, and 4 takes it where the set has no file, time or size
  // filter.
  int verdict;
};

void ExpectFiles(int set, std::initializer_list<FileCase> cases, const struct stat& st) {
  for (const auto& c : cases) EXPECT_EQ(SelectUnixFile(set, c.path, &st), c.verdict) << "set " << set << " file " << c.path;
}

// ---- Directory and file verdicts ---------------------------------------------------------

TEST_F(Filters, AbsoluteFileInclusionTakesItsDirectoryAndPassesTheAncestors) {
  Records r;
  r.Files(true, {"/home/a/notes.txt"});
  ASSERT_EQ(InitNode(r), 0);
  EXPECT_EQ(Texts(NodeDirAbsIncPat), std::vector<std::string>{"/home/a"});
  // This type separates the directory part of a file inclusion from a directory inclusion. It
  // matches /home/a itself with verdict 3 and nothing below it, hence 0 for /home/a/sub.
  EXPECT_EQ(NodeDirAbsIncPat->type, PAT_ABS_DIRPART);
  ExpectDirs(FILTER_NODE, {{"/", 1}, {"/home", 1}, {"/home/a", 3}, {"/home/a/", 3}, {"/home/b", 0},
                           {"/home/ab", 0}, {"/usr", 0}, {"/home/a/sub", 0}});
  ExpectFiles(FILTER_NODE, {{"/home/a/notes.txt", 1}, {"/home/a/other.txt", 0}, {"/home/a/notes.txt2", 0}}, File());
}

TEST_F(Filters, DirectoryInclusionTakesItAndEverythingBelow) {
  Records r;
  r.Dirs(true, {"/home/a"});
  ASSERT_EQ(InitNode(r), 0);
  // One directory inclusion is stored as two patterns, the directory and everything below it. A
  // single "/home/a*" would also take /home/ab, which must get 0.
  EXPECT_EQ(Texts(NodeDirAbsIncPat), (std::vector<std::string>{"/home/a", "/home/a/*"}));
  ExpectDirs(FILTER_NODE, {{"/", 1}, {"/home", 1}, {"/home/a", 2}, {"/home/a/", 2}, {"/home/a/x", 2},
                           {"/home/a/x/y", 2}, {"/home/ab", 0}, {"/homex", 0}, {"/var", 0}});
  ExpectFiles(FILTER_NODE, {{"/home/a/f", 4}}, File());
}

TEST_F(Filters, DirectoryInclusionShapes) {
  Records r;
  r.Dirs(true, {"/srv/*"});                               // "/*" of a listed inclusion is the same as without
  r.Names(KVFILTER_TYPE_DIRNAME, true, {"/opt/*"});       // but not for a directory filter
  r.Dirs(true, {"/"});
  r.Dirs(true, {"/data/"});
  ASSERT_EQ(InitNode(r), 0);
  EXPECT_EQ(Texts(NodeDirAbsIncPat), (std::vector<std::string>{"/srv", "/srv/*", "/opt/*", "/opt/*/*", "/",
                                                                "/*", "/data", "/data/*"}));
  ExpectDirs(FILTER_NODE, {{"/", 2}, {"/anything", 2}, {"/data/x", 2}});

  // A second builder is needed because the "/" inclusion above matches every path and would hide
  // what "/srv*" does.
  Records star;
  star.Names(KVFILTER_TYPE_DIRNAME, true, {"/srv*"});
  ASSERT_EQ(InitNode(star), 0);
  ExpectDirs(FILTER_NODE, {{"/srv", 2}, {"/srv2", 2}, {"/srv/x", 2}, {"/opt", 0}});
}

TEST_F(Filters, RelativeDirectoryExclusionPrunesEveryMatch) {
  Records r;
  r.Dirs(false, {"tmp"});
  ASSERT_EQ(InitNode(r), 0);
  // A relative pattern is tried against each component, so "tmp" in the middle of /a/b/tmp/c
  // excludes everything under it too. The component must match as a whole: tmpx does not.
  ExpectDirs(FILTER_NODE, {{"/tmp", 0}, {"/var/tmp", 0}, {"/var/tmp/", 0}, {"/a/b/tmp/c", 0}, {"/var/tmpx", 4},
                           {"/var", 4}, {"/", 4}});
}

TEST_F(Filters, AbsoluteDirectoryExclusion) {
  Records r;
  r.Dirs(false, {"/var/cache", "/home/*/.cache", "/scratch*"});
  ASSERT_EQ(InitNode(r), 0);
  // A pattern with "*" is tried even on a shorter path: "*" may stand for nothing.
  ExpectDirs(FILTER_NODE, {{"/var/cache", 0}, {"/var/cache/", 0}, {"/var/cached", 3}, {"/var", 3},
                           {"/home/u/.cache", 0}, {"/home/u", 3}, {"/scratch", 0}, {"/scratch2", 0}});
}

TEST_F(Filters, RelativeFilePatternsTakeTheirLastComponents) {
  Records r;
  r.Files(true, {"src/*.c", "Makefile"});
  r.Files(false, {"*.o", "/x/src/secret.c"});
  ASSERT_EQ(InitDisk(r), 0);
  ExpectFiles(FILTER_DISK, {{"/x/src/a.c", 1}, {"/y/src/b.c", 1}, {"/x/src/lib/c.c", 0}, {"/x/a.c", 0},
                            {"src/a.c", 1}, {"/x/Makefile", 1}, {"/x/src/a.o", 3}, {"/x/src/secret.c", 0},
                            {"/x/Makefile.in", 0}},
              File());
}

TEST_F(Filters, NodeAndDiskSetsDifferWithRelativeInclusions) {
  Records r;
  r.Dirs(true, {"src"});
  r.Files(true, {"*.c"});
  ASSERT_EQ(InitNode(r), 0);
  ASSERT_EQ(InitDisk(r), 0);
  // The same records give /other verdict 1 in the node set and 4 in the disk set. A change to the
  // shared selection code must keep that difference.
  ExpectDirs(FILTER_NODE, {{"/other", 1}, {"/x/src", 5}, {"/x/src/deep", 5}, {"/x/srcs", 1}});
  ExpectDirs(FILTER_DISK, {{"/other", 4}, {"/x/src", 5}});
}

TEST_F(Filters, RootWithAbsoluteDirectoryAndRelativeFileInclusions) {
  Records r;
  r.Dirs(true, {"/home/a"});
  r.Files(true, {"*.txt"});
  ASSERT_EQ(InitNode(r), 0);
  // As an ancestor of /home/a the root would get 1, but "*.txt" can match in any directory, so the
  // root and /var both get 4.
  EXPECT_EQ(DirIncFilter(FILTER_NODE, "/"), 4);
  ExpectDirs(FILTER_NODE, {{"/", 4}, {"/home/a", 2}, {"/var", 4}});
}

TEST_F(Filters, NoFiltersTakeEverythingAndADatabaseBackupTakesAll) {
  Records none;
  ASSERT_EQ(InitNode(none), 0);
  ExpectDirs(FILTER_NODE, {{"/", 2}, {"/x", 2}});
  ExpectFiles(FILTER_NODE, {{"/x/y", 4}}, File());

  Records r;
  r.Files(false, {"*"});
  ASSERT_EQ(InitNode(r), 0);
  ExpectFiles(FILTER_NODE, {{"/x/y", 3}}, File());
  // The flag is read when a file is selected, not when the set is built: the "*" exclusion is
  // still stored, yet the verdict changes from 3 to 1.
  doing_db_backup = 1;
  ExpectFiles(FILTER_NODE, {{"/x/y", 1}}, File());
  doing_db_backup = 0;
}

TEST_F(Filters, SiftDropsFileInclusionsUnderIncludedDirectories) {
  Records r;
  r.Dirs(true, {"/home", "/srv/ab"});
  r.Files(true, {"/home/a/first.txt", "/etc/passwd", "/home/a/b/notes.txt", "/srv/a/keep.txt"});
  ASSERT_EQ(InitNode(r), 0);
  // /home/a/first.txt heads the list and /home is shorter than its directory;
  // /srv/ab says nothing about /srv/a.
  EXPECT_EQ(Texts(NodeFileAbsIncPat), (std::vector<std::string>{"/etc/passwd", "/srv/a/keep.txt"}));
  // The counter has to follow the list: four inclusions were stored and two were sifted out.
  EXPECT_EQ(NFileAbsInc, 2);

  Records head;
  head.Dirs(true, {"/home/a"});
  head.Files(true, {"/home/a/notes.txt", "/home/a/todo.txt"});
  ASSERT_EQ(InitNode(head), 0);
  // The head entry stays (its directory is not longer than /home/a); the second goes.
  EXPECT_EQ(Texts(NodeFileAbsIncPat), std::vector<std::string>{"/home/a/notes.txt"});
}

TEST_F(Filters, PatternStorage) {
  Records r;
  r.Files(true, {"/home/a/*.txt", "^/var/log/x", "/top", "rel/dir/"});
  r.Files(false, {"/etc/shadow/"});
  ASSERT_EQ(InitNode(r), 0);
  // A wildcard file inclusion has no directory part; one with "^" keeps its "^".
  EXPECT_EQ(Texts(NodeDirAbsIncPat), (std::vector<std::string>{"^/var/log", "/"}));
  EXPECT_EQ(Texts(NodeFileAbsIncPat), (std::vector<std::string>{"/home/a/*.txt", "^/var/log/x", "/top"}));
  EXPECT_EQ(Texts(NodeFileRelIncPat), std::vector<std::string>{"rel/dir/"});
  // The trailing slash is kept and counted here, whereas the absolute exclusion "/etc/shadow/"
  // loses its slash.
  EXPECT_EQ(NodeFileRelIncPat->slashes, 2);
  EXPECT_EQ(Texts(NodeFileAbsExcPat), std::vector<std::string>{"/etc/shadow"});
  // Directory parts use up name slots as well: 2 directory parts, 3 absolute and 1 relative file
  // inclusions and 1 exclusion make 7.
  EXPECT_EQ(NodeFilterNameIndex, 7);
  DeInitFilter(FILTER_NODE);
  EXPECT_EQ(NodeFileAbsIncPat, nullptr);
  EXPECT_EQ(NFileAbsInc + NDirAbsInc + NFileRelInc + NFileAbsExc + NodeFilterNameIndex, 0);
}

// ---- Construction: limits, unsupported records, listing --------------------------------

TEST_F(Filters, MoreThanAThousandPatternsAreRefusedOneByOne) {
  std::vector<std::string> names;
  for (int i = 0; i < FILTER_NAME_MAX + 3; ++i) names.push_back("f" + std::to_string(i));
  Records r;
  r.Files(false, names);
  // The result is minus the number of refused patterns. Names f0 to f1002 are offered, f0 to f999
  // are stored, and each of the three left over sends its own message.
  EXPECT_EQ(InitNode(r), -3);
  EXPECT_EQ(NFileRelExc, FILTER_NAME_MAX);
  EXPECT_EQ(Count(280091), 3);
  // The stored ones stay in force.
  ExpectFiles(FILTER_NODE, {{"/x/f999", 3}, {"/x/f1000", 1}}, File());
}

TEST_F(Filters, UnsupportedRecordsAreReportedAndSkipped) {
  Records r;
  r.Add(KVFILTER_TYPE_VOLUME, true);
  r.Add(KVFILTER_TYPE_ATTRIBUTE, true);
  r.Add(6, true);
  r.Add(42, true);
  r.Files(true, {"keep"});
  // An unsupported record is not an error for the caller: the result stays 0, and the file
  // inclusion that follows the four is still stored.
  EXPECT_EQ(InitNode(r), 0);
  EXPECT_EQ(Count(280265), 3);
  EXPECT_EQ(Count(280095), 1);
  EXPECT_EQ(NFileRelInc, 1);
}

TEST_F(Filters, DisplayListsEachFilter) {
  Records r;
  r.Files(true, {"/home/a/notes.txt"});
  r.Dirs(false, {"tmp"});
  r.Names(KVFILTER_TYPE_DIRNAME, true, {"/quiet"});
  r.Time(true, 1, 2, 100, 200);
  r.Time(false, 0, 0, 100, 0);
  r.Time(true, 2, 1, 100, 0);
  r.Size(true, 3, 100, 10);
  r.Size(false, 2, 1000);
  ASSERT_EQ(InitNode(r, 1), 0);
  // One message per record, in record order. The number depends on the kind of filter and, for
  // time and size, on the method as well: the three time records use methods 2, 0 and 1 and send
  // three different numbers.
  EXPECT_EQ(sent, (std::vector<int>{280093, 280094, 280094, 280097, 300241, 280096, 300291, 300289}));
  sent.clear();
  ASSERT_EQ(InitNode(r, 0), 0);
  EXPECT_TRUE(sent.empty());
}

TEST_F(Filters, JobTimeRangeJoinsTheNodeSet) {
  KVFILTER own{};
  own.usFilterType = KVFILTER_TYPE_TIMERANGE;
  own.nFSFields = 1;
  own.nTRType = 1;
  own.ulStartTime = 5000;
  job.ap_filter = &own;
  Records none;
  job.apFlag = 1;
  // With apFlag 1 the job's record is ignored even though ap_filter is set; with 7 it is added to
  // the node set. Its nInclExcl is zero, so it lands in the inclusion list.
  ASSERT_EQ(InitNode(none), 0);
  EXPECT_EQ(NodeTimeIncPat, nullptr);
  job.apFlag = 7;
  ASSERT_EQ(InitNode(none), 0);
  ASSERT_NE(NodeTimeIncPat, nullptr);
  ExpectFiles(FILTER_NODE, {{"/new", 1}}, File(10, 6000));
  ExpectFiles(FILTER_NODE, {{"/old", 0}}, File(10, 4000));
}

// ---- Time and size conditions --------------------------------------------------------

// Runs a block with TZ set, and puts the old zone back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The value is copied because the setenv below may invalidate the pointer from getenv. had_
    // tells a TZ that was unset from one that was set to an empty value.
    if (const char* old = getenv("TZ")) saved_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// Takes the full year and a month from 1 to 12. timegm ignores TZ, so expected values do not
// depend on the zone under test.
time_t Utc(int y, int mon, int d, int h = 0, int mi = 0, int s = 0) {
  struct tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return timegm(&tm);
}

TEST(ConvertTime, WithinTheLast) {
  ScopedTZ utc("UTC0");
  struct Case {
    time_t now;
    uint32_t n;
    uint16_t unit;
    // Midnight of the day n units before now. A day that the target month lacks becomes that
    // month's last day: one month before 31 March 2023 is 28 February. Results before 1970 become
    // 0.
    time_t start;
  } cases[] = {
      {Utc(2023, 3, 31, 15), 1, 1, Utc(2023, 2, 28)},   // no 31 February
      {Utc(2024, 3, 31, 15), 1, 1, Utc(2024, 2, 29)},   // leap year
      {Utc(2000, 3, 30, 1), 1, 1, Utc(2000, 2, 29)},    // divisible by 400
      {Utc(2100, 3, 29, 1), 1, 1, Utc(2100, 2, 28)},    // a century is not
      {Utc(2024, 5, 31, 8), 1, 1, Utc(2024, 4, 30)},
      {Utc(2024, 1, 31, 8), 13, 1, Utc(2022, 12, 31)},  // across years
      {Utc(2024, 3, 15, 8), 2, 1, Utc(2024, 1, 15)},
      {Utc(2024, 3, 1, 8), 1, 0, Utc(2024, 2, 29)},     // days
      {Utc(2024, 3, 1, 8), 0, 0, Utc(2024, 3, 1)},
      {Utc(2024, 2, 29, 8), 1, 2, Utc(2023, 2, 28)},    // years
      {Utc(2024, 2, 29, 8), 4, 2, Utc(2020, 2, 29)},
      {Utc(2024, 2, 29, 8), 100, 2, 0},                 // before the epoch
      {Utc(2024, 2, 29, 8), 4000000000u, 0, 0},
      {Utc(2024, 2, 29, 8), 4000000000u, 1, 0},
  };
  for (const auto& c : cases) {
    KVFILTER rec{};
    rec.nTRType = 3;
    rec.ulStartTime = c.n;
    rec.nTimeUnit = c.unit;
    // Preset to 1 so that the rows expecting 0 prove that a value was written.
    uint32_t start = 1, end = 1;
    ConvertTimeAt(&rec, c.now, &start, &end);
    EXPECT_EQ(start, uint32_t(c.start)) << "now " << c.now << " n " << c.n << " unit " << c.unit;
    struct tm tm;
    gmtime_r(&c.now, &tm);
    EXPECT_EQ(end, uint32_t(Utc(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, 23, 59, 59)));
  }
}

TEST(ConvertTime, LocalMidnightAcrossSummerTime) {
  // Summer time starts on 31 March 2024 at 02:00 in this zone.
  ScopedTZ cet("CET-1CEST,M3.5.0,M10.5.0/3");
  KVFILTER rec{};
  rec.nTRType = 3;
  rec.ulStartTime = 1;
  uint32_t start, end;
  // Now is 12:00 local time on the day the clocks change, a day of 23 hours. Adding 86399 seconds
  // to its midnight would give 22:59:59 UTC, an hour too late, so the end has to be worked out
  // from the calendar.
  ConvertTimeAt(&rec, Utc(2024, 3, 31, 10), &start, &end);
  EXPECT_EQ(start, uint32_t(Utc(2024, 3, 29, 23)));       // 30 March 00:00 CET
  EXPECT_EQ(end, uint32_t(Utc(2024, 3, 31, 21, 59, 59)));  // 31 March 23:59:59 CEST
}

TEST(ConvertTime, FixedMethods) {
  struct Case {
    uint16_t method;
    uint32_t in_start, in_end;
    uint32_t start, end;
    // Method 2 also puts the record's own two ends in order; the other methods leave the record as
    // it was.
    uint32_t rec_start, rec_end;  // the record afterwards
  } cases[] = {
      {0, 1000, 0, 1000 + 86399, 0, 1000, 0},
      {1, 1000, 0, 1000, 0, 1000, 0},
      {2, 1000, 5000, 1000, 5000 + 86399, 1000, 5000},
      {2, 5000, 1000, 1000, 5000 + 86399, 1000, 5000},  // given end first
      {2, 0, UINT32_MAX, 0, UINT32_MAX, 0, UINT32_MAX},
      {0, UINT32_MAX - 5, 0, UINT32_MAX, 0, UINT32_MAX - 5, 0},
  };
  for (const auto& c : cases) {
    KVFILTER rec{};
    rec.nTRType = c.method;
    rec.ulStartTime = c.in_start;
    rec.ulEndTime = c.in_end;
    uint32_t start, end;
    ConvertTime(&rec, &start, &end);
    EXPECT_EQ(start, c.start) << "method " << c.method << " from " << c.in_start;
    if (c.method == 2) {
      EXPECT_EQ(end, c.end);
    }
    EXPECT_EQ(rec.ulStartTime, c.rec_start);
    EXPECT_EQ(rec.ulEndTime, c.rec_end);
  }
}

TEST_F(Filters, TimeConditions) {
  Records r;
  r.Time(true, 1, 2, 200000, 100000);  // between, given end first
  ASSERT_EQ(InitNode(r), 0);
  ExpectFiles(FILTER_NODE, {{"/f", 1}}, File(10, 100000));
  // The later end covers its whole day: 200000 + 86399 is the last second inside, and one more is
  // outside.
  ExpectFiles(FILTER_NODE, {{"/f", 1}}, File(10, 200000 + 86399));
  ExpectFiles(FILTER_NODE, {{"/f", 0}}, File(10, 200000 + 86400));
  ExpectFiles(FILTER_NODE, {{"/f", 0}}, File(10, 99999));
  ExpectFiles(FILTER_NODE, {{"/f", 1}}, File(10, 0));  // a zero time passes an inclusion

  Records e;
  e.Time(false, 1, 0, 200000, 0);  // exclude on or before
  ASSERT_EQ(InitNode(e), 0);
  ExpectFiles(FILTER_NODE, {{"/f", 0}}, File(10, 150000));
  ExpectFiles(FILTER_NODE, {{"/f", 1}}, File(10, 300000));
  ExpectFiles(FILTER_NODE, {{"/f", 1}}, File(10, 0));  // and is never excluded

  // The field decides which time counts.
  struct stat st = File(10, 0);
  st.st_atime = 500;
  st.st_ctime = 900;
  TIMEPATTERN access{2, 1, 600, 0, nullptr}, change{0, 1, 600, 0, nullptr};
  EXPECT_EQ(TimeFilter(&st, &access, 1), 0);
  EXPECT_EQ(TimeFilter(&st, &change, 1), 1);
  // The search begins at first, whose access time 500 is not on or before 1, and moves on to
  // second. The zero modification time found there counts as a pass for an inclusion and as no
  // match for an exclusion.
  TIMEPATTERN second{1, 1, 1, 0, nullptr}, first{2, 0, 1, 0, &second};
  EXPECT_EQ(TimeFilter(&st, &first, 1), 1);  // the zero modification time ends the search
  EXPECT_EQ(TimeFilter(&st, &first, 0), 0);
}

TEST_F(Filters, SizeConditionsInEitherOrder) {
  Records r;
  r.Size(true, 3, 100, 10);
  ASSERT_EQ(InitDisk(r), 0);
  for (auto [size, verdict] : {std::pair{9, 0}, {10, 1}, {55, 1}, {100, 1}, {101, 0}})
    ExpectFiles(FILTER_DISK, {{"/f", verdict}}, File(size));

  struct Case {
    // 0 asks for an equal size, 1 for at most and 2 for at least size1. The rows above 4 GiB catch
    // a comparison of the low 32 bits alone, in which 5 would equal (1 << 32) + 5.
    uint8_t method;
    uint64_t size1;
    off_t size;
    int match;
  } cases[] = {
      {0, 10, 10, 1}, {0, 10, 11, 0}, {1, 10, 10, 1}, {1, 10, 11, 0}, {2, 10, 10, 1}, {2, 10, 9, 0},
      {0, (uint64_t(1) << 32) + 5, off_t((int64_t(1) << 32) + 5), 1}, {0, (uint64_t(1) << 32) + 5, 5, 0},
  };
  for (const auto& c : cases) {
    SIZEPATTERN p{0, c.method, c.size1, 0, nullptr};
    struct stat st = File(c.size);
    EXPECT_EQ(SizeFilter(&st, &p, 1), c.match) << "method " << int(c.method) << " size " << c.size;
  }
}

TEST_F(Filters, SizeFiltersDoNotOutliveTheirDisk) {
  Records first;
  first.Size(false, 2, 0);  // excludes everything
  ASSERT_EQ(InitDisk(first), 0);
  ExpectFiles(FILTER_DISK, {{"/f", 0}}, File());
  Records second;
  // No release in between: if the new initialisation left the old size list in place, the verdict
  // would still be 0.
  ASSERT_EQ(InitDisk(second), 0);
  ExpectFiles(FILTER_DISK, {{"/f", 4}}, File());
}

TEST_F(Filters, TapeSetCountsOnlyItsSizeLists) {
  Records r;
  r.Size(true, 1, 100);
  r.Files(false, {"*.o"});
  KVDTAPE tape = r.Tape();
  ASSERT_EQ(InitTapeFilter(&tape, "/", 0), 0);
  EXPECT_EQ(DiskSizeIncPat, nullptr);
  // The "*.o" exclusion is not applied through the tape set, so 50 bytes is enough for x.o to
  // pass. The disk set does the reverse: it applies the exclusion and ignores the tape's limit of
  // 100.
  ExpectFiles(FILTER_TAPE, {{"/x.o", 1}}, File(50));
  ExpectFiles(FILTER_TAPE, {{"/x.c", 0}}, File(500));
  ExpectFiles(FILTER_DISK, {{"/x.o", 3}, {"/x.c", 1}}, File(500));  // patterns live in the disk lists
  DeInitFilter(FILTER_DISK);
  ExpectFiles(FILTER_TAPE, {{"/x.c", 4}}, File(500));
}

}  // namespace
