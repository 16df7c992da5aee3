// The ring window and the record parser on crafted sessions.
#include <gtest/gtest.h>

#include "restore_fixture.h"

namespace rtest {
namespace {

using Parser = RestoreTest;

TEST_F(Parser, HeaderStraddlingTwoSlotsIsJoinedAndBigEndianIdsAreRead) {
  Session s;
  // The packed header has 347 bytes, so 200 lie in the first slot and 147 in the second, and the
  // parser has to join them.
  s.Zeros(65536 - 200);  // the next header starts 200 bytes before the slot's end
  s.swapIds = true;
  s.File("a/straddle", "xyz", 5);
  s.SessionTrailer();
  Feed(s.b);
  // Moves past the leading zeros, which are no record. This must come after Feed(), which sets up
  // the window.
  InbufOffset = 65536 - 200;
  char path[P16_PATH_BUFFER];
  ASSERT_EQ(P16GetUnixInfo(&fh, path), 0);
  EXPECT_STREQ(path, "a/straddle");
  EXPECT_EQ(P16UnixInfo(fh).ino, 5u);
  EXPECT_EQ(GetFileHeaderSize(fh), 3u);
  // Consumes the rest of the entry, so that the next read starts at the session trailer.
  ASSERT_EQ(P16UFFSkipToNextFile(), 0);
  EXPECT_EQ(P16GetUnixInfo(&fh, path), UAG_END_SESS);
}

TEST_F(Parser, RecordsThatCannotBePlacedAreDamage) {
  struct Case {
    const char* name;
    void (*build)(Session&);
    int expected;
  } cases[] = {
      {"second stream is not the path",
       [](Session& s) {
         s.b.resize(0);
         FILE_HEADER h{};
         h.signature = UFF_FILE_HEADER_SIGNATURE;
         uint8_t out[PACKED_FILE_HEADER_SIZE];
         PackFileHeader(h, 1, out);
         s.Raw(out, sizeof out);
         // This stream is in order; the damage is the data stream after it, where the path
         // belongs.
         s.Stream(STREAM_ID_UNIX_INFO, std::string(40, '\0'), 0, 0);
         s.Stream(STREAM_ID_DATA, "oops");
       },
       P16_DAMAGED},
      {"unknown signature",
       [](Session& s) {
         FILE_HEADER h{};
         // The leading streams that follow are of the expected kinds, so the signature is what
         // makes this record unreadable.
         h.signature = 0x12345678;
         uint8_t out[PACKED_FILE_HEADER_SIZE];
         PackFileHeader(h, 1, out);
         s.Raw(out, sizeof out);
         s.Stream(STREAM_ID_UNIX_INFO, std::string(40, '\0'), 0, 0);
         s.Stream(STREAM_ID_PATH, "x", 2, STREAM_CLASS_PATH);
       },
       P16_DAMAGED},
      {"path stream longer than any path", [](Session& s) { s.Begin(Stat(S_IFREG | 0644, 1), std::string(5000, 'p'), 0); },
       P16_DAMAGED},
      {"huge unix stream", [](Session& s) {
         FILE_HEADER h{};
         h.signature = UFF_FILE_HEADER_SIGNATURE;
         uint8_t out[PACKED_FILE_HEADER_SIZE];
         PackFileHeader(h, 1, out);
         s.Raw(out, sizeof out);
         // Declares almost 4 GB and supplies no data, so the size has to be refused from the
         // header alone.
         s.StreamHeader(STREAM_ID_UNIX_INFO, 0, 0xFFFFFFF0u, 0, 0, 0);
       },
       P16_DAMAGED},
      {"truncated inside a header", [](Session& s) {
         // The record begins 100 bytes before the slot's end, and the next slot is the end marker,
         // so a full header can never be gathered.
         s.Zeros(65536 - 100);
         s.b.insert(s.b.end(), 100, 0xAB);
       },
       P16_TRUNCATED},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty ring and fresh parser state. The framework's own SetUp() and
    // TearDown() still enclose the loop, so the calls stay paired.
    TearDown();
    SetUp();
    Session s;
    c.build(s);
    Feed(s.b);
    // Only this case has filler in front of its record; the others start at offset 0.
    if (std::string(c.name).rfind("truncated", 0) == 0) InbufOffset = 65536 - 100;
    char path[P16_PATH_BUFFER];
    EXPECT_EQ(P16GetUnixInfo(&fh, path), c.expected);
  }
}

TEST_F(Parser, SessionTrailerEndsTheSessionInEveryHeaderFormat) {
  for (int format : {0, 1, 4, 5, 12, 255}) {
    SCOPED_TRACE(format);
    TearDown();
    SetUp();
    CurrentTapeFormat = char(format);
    Session s;
    // 1400 bytes are more than a header of 347 or 348 bytes takes, so such a read finds nothing
    // but the trailer byte.
    s.b.insert(s.b.end(), 1400, SESSION_TRAILER_BYTE);
    Feed(s.b);
    char path[P16_PATH_BUFFER];
    EXPECT_EQ(P16GetUnixInfo(&fh, path), UAG_END_SESS);
  }
}

TEST_F(Parser, RawDeviceHeadersAlternate348And347) {
  CurrentTapeFormat = TAPE_FORMAT_RAW;
  // Three headers of 348, 348 and 347 bytes, each with empty leading streams.
  Session s;
  // The reader has to take 348 bytes twice and then 347. One byte too many or too few would shift
  // all later streams, and the paths "p0" to "p2" would not come out.
  for (int i = 0; i < 3; ++i) {
    FILE_HEADER h{};
    h.signature = UFF_FILE_HEADER_SIGNATURE;
    uint8_t out[RAW_FILE_HEADER_SIZE];
    PackFileHeader(h, i < 2 ? TAPE_FORMAT_RAW : TAPE_FORMAT_UFF, out);
    s.Raw(out, i < 2 ? RAW_FILE_HEADER_SIZE : PACKED_FILE_HEADER_SIZE);
    s.Stream(STREAM_ID_UNIX_INFO, std::string(40, char(i + 1)), 0, 0);
    s.Stream(STREAM_ID_PATH, "p" + std::to_string(i) + '\0', 2, STREAM_CLASS_PATH);
  }
  Feed(s.b);
  char path[P16_PATH_BUFFER];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(P16GetUnixInfo(&fh, path), 0) << i;
    EXPECT_EQ(path, "p" + std::to_string(i));
  }
}

TEST_F(Parser, FormatDetectionAndDummySkip) {
  // With 255 the format is not settled yet; reading the first header has to replace it with the
  // universal one.
  CurrentTapeFormat = char(255);
  Session s;
  s.Dummy();
  s.File("f", "data", 2);
  s.SessionTrailer();
  Feed(s.b);
  char path[P16_PATH_BUFFER];
  ASSERT_EQ(P16GetUnixInfo(&fh, path), 0);
  EXPECT_EQ(CurrentTapeFormat, TAPE_FORMAT_UFF);
  ASSERT_TRUE(P16IsFirstDummy(&fh));
  // The dummy's remaining bytes must be consumed first, otherwise the next read would not start at
  // the header of "f".
  ASSERT_EQ(SkipFirstDummy(), 0);
  ASSERT_EQ(P16GetUnixInfo(&fh, path), 0);
  EXPECT_STREQ(path, "f");
}

TEST_F(Parser, SkipTapeDirStopsAtTheFirstDirectoryOutside) {
  Session s;
  // The first three entries lie in "a/b" or below it, including a subdirectory, and are passed
  // over.
  s.File("a/b/f1", "1", 10);
  s.Dir("a/b/sub", 11);
  s.File("a/b/sub/f2", "2", 12);
  s.Dir("a/bc", 13);  // a sibling whose name only begins like the skipped one
  s.SessionTrailer();
  Feed(s.b);
  // Goes in as the directory to skip and comes back as the path of the directory where the skip
  // stopped.
  char dir[P16_PATH_BUFFER] = "a/b";
  ASSERT_EQ(SkipTapeDir(dir, 0), 0);
  EXPECT_STREQ(dir, "a/bc");
  EXPECT_EQ(NotYetRead, 0);
  EXPECT_EQ(InitSkipTapeDir, 1);
}

TEST_F(Parser, SkipTapeDirWithSelectionStopsAtTheNextDirectory) {
  Session s;
  s.File("a/f1", "1", 10);
  s.Dir("a/sub", 11);
  s.SessionTrailer();
  Feed(s.b);
  char dir[P16_PATH_BUFFER] = "a";
  // With 1 the skip already stops at "a/sub", although that lies inside "a"; with 0, as in the
  // test above, a subdirectory is skipped too.
  ASSERT_EQ(SkipTapeDir(dir, 1), 0);
  EXPECT_STREQ(dir, "a/sub");
}

TEST(ParserHelpers, SignaturesScanAndTarStatus) {
  // 0x99999900 and 0x99999914 are both accepted, while 0x99999915, one higher, is rejected below.
  for (uint32_t ok : {0x22222222u, 0x33333333u, 0xABBAABBAu, 0xBAABBAABu, 0x99999900u, 0x99999914u})
    EXPECT_EQ(check_fh(ok), 0) << std::hex << ok;
  for (uint32_t bad : {0u, 0x99999915u, 0x998999FFu, 0xCCCCCCCCu}) EXPECT_EQ(check_fh(bad), 1) << std::hex << bad;

  const unsigned char buf[] = "xx070707yy";
  EXPECT_EQ(UagScanHeaderFormat(buf, 10, "070707"), 2);
  // The match takes bytes 2 to 7 and so needs a length of 8. With 7 its last digit is out of
  // range, and nothing may be found.
  EXPECT_EQ(UagScanHeaderFormat(buf, 7, "070707"), -1);

  struct stat st {};
  st.st_mode = S_IFDIR | 0755;
  // A directory's own size must not reach the header, which is expected to say 0.
  st.st_size = 4096;
  st.st_ino = 42;
  struct tm tm {};
  tm.tm_year = 124;  // 2024-03-05 13:14:16 local time
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 13;
  tm.tm_min = 14;
  tm.tm_sec = 16;
  // Lets mktime() work out daylight saving. As the fields are local time, the expected values hold
  // in any time zone.
  tm.tm_isdst = -1;
  st.st_mtime = mktime(&tm);
  FILE_HEADER h;
  ASSERT_EQ(UagTarToFH(&h, &st, 1), 0);
  EXPECT_EQ(h.signature, 0x33333333u);
  EXPECT_EQ(h.attributes, FH_ATTR_DIRECTORY);
  EXPECT_EQ(GetFileHeaderSize(h), 0u);
  EXPECT_EQ(P16UnixInfo(h).ino, 42u);
  // Day 5, month 3 and 2024 - 1980 = 44 years, packed from bit 0, 5 and 9 of the upper half.
  EXPECT_EQ(h.time >> 16, 5u | 3u << 5 | 44u << 9);
  // Seconds are stored in steps of two, so 16 becomes 8; minutes start at bit 5 and hours at bit
  // 11.
  EXPECT_EQ(h.time & 0xFFFF, 8u | 14u << 5 | 13u << 11);
}

// A tar member as the backup writes it: header, data, pad.
void TarMember(Session& s, mode_t mode, const std::string& name, const std::string& data, ino_t ino = 0) {
  struct stat st {};
  st.st_mode = mode;
  st.st_nlink = 1;
  st.st_size = off_t(data.size());
  st.st_ino = ino;
  st.st_mtime = 1600000000;
  unsigned char h[512] = {};
  int pad = 0;
  ASSERT_LE(UagBuildTarHeader(h, &st, name.c_str(), &pad), 1);
  s.Raw(h, sizeof h);
  // Only a regular file is followed by data and pad. For "hello" the pad is 512 - 5 = 507 zeros.
  if (S_ISREG(mode)) {
    s.Raw(data.data(), data.size());
    s.Zeros(size_t(pad));
  }
}

TEST_F(Parser, TarMembersAreReadUntilTwoEmptyBlocks) {
  Session s;
  TarMember(s, S_IFREG | 0640, "src/a", "hello");
  s.Zeros(512);  // one empty block alone is no end
  TarMember(s, S_IFDIR | 0755, "src/d", "");
  // Two empty blocks in a row are the end of the archive.
  s.Zeros(1024);
  Feed(s.b);
  // SetUp() selects the universal format, so this has to be changed before the first header is
  // read.
  CurrentTapeFormat = TAPE_FORMAT_TAR;
  char path[P16_PATH_BUFFER];
  ASSERT_EQ(P16GetUnixInfo(&fh, path), 0);
  EXPECT_STREQ(path, "/src/a");
  EXPECT_EQ(tartype, 4);
  EXPECT_EQ(GetFileHeaderSize(fh), 5u);
  EXPECT_EQ(tarpad, 507);
  // Skips the 5 data bytes and the 507 bytes of pad. The next read then has to pass over the
  // single empty block to reach "src/d".
  ASSERT_EQ(P16SkipEntry(&fh), 0);
  ASSERT_EQ(P16GetUnixInfo(&fh, path), 0);
  EXPECT_STREQ(path, "/src/d");
  EXPECT_EQ(tartype, 1);
  EXPECT_TRUE(fh.attributes & FH_ATTR_DIRECTORY);
  EXPECT_EQ(P16GetUnixInfo(&fh, path), UAG_END_SESS);
}

TEST_F(Parser, DamagedTarHeaderEndsTheJob) {
  Session s;
  TarMember(s, S_IFREG | 0640, "src/a", "hello");
  // Offset 148 is where a tar header keeps its checksum. Flipping one bit there leaves all other
  // fields intact.
  s.b[148] ^= 1;  // the checksum no longer matches
  Feed(s.b);
  CurrentTapeFormat = TAPE_FORMAT_TAR;
  char path[P16_PATH_BUFFER];
  EXPECT_EQ(P16GetUnixInfo(&fh, path), UAG_ABORT);
}

// A cpio entry as the backup writes it; the name padded to 4.
void CpioEntry(Session& s, mode_t mode, const std::string& name, const std::string& data, bool nameNul = true) {
  // The fixed start of the portable cpio header: the magic, then device and inode as six octal
  // digits each. The fields appended below complete it to 76 bytes.
  std::string h = "070707000007000011";
  char f[12];
  auto field = [&](uint64_t v, int n) {
    off_asc(v, f, n, 8);
    h.append(f, size_t(n));
  };
  field(mode, 6);
  field(0, 6);
  field(0, 6);
  field(1, 6);
  field(0, 6);
  field(1600000000, 11);
  // The NUL and the filling count as part of the name: "src/f" needs 6 bytes and is stored as 8.
  // Without nameNul the name keeps its bare length and nothing ends it.
  const size_t nameSize = nameNul ? (name.size() + 1 + 3) / 4 * 4 : name.size();
  field(nameSize, 6);
  field(data.size(), 11);
  s.Raw(h.data(), h.size());
  std::string n = name;
  n.resize(nameSize, '\0');
  s.Raw(n.data(), n.size());
  s.Raw(data.data(), data.size());
}

TEST_F(Parser, CpioEntriesAndLinksOfOtherWritersAreReadUpToTheTrailer) {
  ASSERT_EQ(InitialCpio(), 0);
  Session s;
  CpioEntry(s, S_IFREG | 0600, "src/f", "abc");
  // The length is given explicitly because a plain literal would stop at the first NUL. The link
  // must still read back as "xy".
  CpioEntry(s, S_IFLNK | 0777, "src/ours", std::string("xy\0\0", 4));
  CpioEntry(s, S_IFLNK | 0777, "src/theirs", "target");  // no terminator, as other writers store it
  CpioEntry(s, 0, "TRAILER!!!", "");
  Feed(s.b);
  CurrentTapeFormat = TAPE_FORMAT_CPIO;
  char path[P16_PATH_BUFFER];
  ASSERT_EQ(P16GetUnixInfo(&fh, path), 0);
  EXPECT_STREQ(path, "/src/f");
  EXPECT_EQ(cpiotype, 4);
  EXPECT_EQ(GetFileHeaderSize(fh), 3u);
  ASSERT_EQ(P16SkipEntry(&fh), 0);
  ASSERT_EQ(P16GetUnixInfo(&fh, path), 0);
  EXPECT_STREQ(path, "/src/ours");
  EXPECT_EQ(cpiotype, 5);
  EXPECT_STREQ(lnkname, "xy");
  // No P16SkipEntry() comes before this read: for a link, reading the entry has already consumed
  // the target, which is its data.
  ASSERT_EQ(P16GetUnixInfo(&fh, path), 0);
  EXPECT_STREQ(path, "/src/theirs");
  EXPECT_STREQ(lnkname, "target");
  EXPECT_EQ(P16GetUnixInfo(&fh, path), UAG_END_SESS);
}

TEST_F(Parser, CpioNamesThatDoNotEndOrDoNotFitEndTheJob) {
  ASSERT_EQ(InitialCpio(), 0);
  struct Case { const char* what; std::string name; bool nul; };
  // Eight characters stored with size 8, so no NUL lies inside the declared name.
  const Case cases[] = {{"name without its terminator", "src/abcd", false},
                        {"name longer than any path", std::string(3000, 'n'), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Session s;
    CpioEntry(s, S_IFREG | 0600, c.name, "abc", c.nul);
    // A parser that went past the bad name would meet this trailer; the expected result is -1 and
    // not the end of the session.
    CpioEntry(s, 0, "TRAILER!!!", "");
    Feed(s.b);
    CurrentTapeFormat = TAPE_FORMAT_CPIO;
    char path[P16_PATH_BUFFER];
    EXPECT_EQ(P16GetUnixInfo(&fh, path), -1);
  }
}

}  // namespace
}  // namespace rtest
