// The ring window and the record parser on crafted sessions.
#include <gtest/gtest.h>

#include "restore_fixture.h"

namespace rtest {
namespace {

using Parser = RestoreTest;

TEST_F(Parser, HeaderStraddlingTwoSlotsIsJoinedAndBigEndianIdsAreRead) {
  Session s;
  s.Zeros(65536 - 200);  // the next header starts 200 bytes before the slot's end
  s.swapIds = true;
  s.File("a/straddle", "xyz", 5);
  s.SessionTrailer();
  Feed(s.b);
  InbufOffset = 65536 - 200;
  char path[P16_PATH_BUFFER];
  ASSERT_EQ(P16GetUnixInfo(&fh, path), 0);
  EXPECT_STREQ(path, "a/straddle");
  EXPECT_EQ(P16UnixInfo(fh).ino, 5u);
  EXPECT_EQ(GetFileHeaderSize(fh), 3u);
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
         s.Stream(STREAM_ID_UNIX_INFO, std::string(40, '\0'), 0, 0);
         s.Stream(STREAM_ID_DATA, "oops");
       },
       P16_DAMAGED},
      {"unknown signature",
       [](Session& s) {
         FILE_HEADER h{};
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
         s.StreamHeader(STREAM_ID_UNIX_INFO, 0, 0xFFFFFFF0u, 0, 0, 0);
       },
       P16_DAMAGED},
      {"truncated inside a header", [](Session& s) {
         s.Zeros(65536 - 100);
         s.b.insert(s.b.end(), 100, 0xAB);
       },
       P16_TRUNCATED},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Session s;
    c.build(s);
    Feed(s.b);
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
  ASSERT_EQ(SkipFirstDummy(), 0);
  ASSERT_EQ(P16GetUnixInfo(&fh, path), 0);
  EXPECT_STREQ(path, "f");
}

TEST_F(Parser, SkipTapeDirStopsAtTheFirstDirectoryOutside) {
  Session s;
  s.File("a/b/f1", "1", 10);
  s.Dir("a/b/sub", 11);
  s.File("a/b/sub/f2", "2", 12);
  s.Dir("a/bc", 13);  // a sibling whose name only begins like the skipped one
  s.SessionTrailer();
  Feed(s.b);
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
  ASSERT_EQ(SkipTapeDir(dir, 1), 0);
  EXPECT_STREQ(dir, "a/sub");
}

TEST(ParserHelpers, SignaturesScanAndTarStatus) {
  for (uint32_t ok : {0x22222222u, 0x33333333u, 0xABBAABBAu, 0xBAABBAABu, 0x99999900u, 0x99999914u})
    EXPECT_EQ(check_fh(ok), 0) << std::hex << ok;
  for (uint32_t bad : {0u, 0x99999915u, 0x998999FFu, 0xCCCCCCCCu}) EXPECT_EQ(check_fh(bad), 1) << std::hex << bad;

  const unsigned char buf[] = "xx070707yy";
  EXPECT_EQ(UagScanHeaderFormat(buf, 10, "070707"), 2);
  EXPECT_EQ(UagScanHeaderFormat(buf, 7, "070707"), -1);

  struct stat st {};
  st.st_mode = S_IFDIR | 0755;
  st.st_size = 4096;
  st.st_ino = 42;
  struct tm tm {};
  tm.tm_year = 124;  // 2024-03-05 13:14:16 local time
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 13;
  tm.tm_min = 14;
  tm.tm_sec = 16;
  tm.tm_isdst = -1;
  st.st_mtime = mktime(&tm);
  FILE_HEADER h;
  ASSERT_EQ(UagTarToFH(&h, &st, 1), 0);
  EXPECT_EQ(h.signature, 0x33333333u);
  EXPECT_EQ(h.attributes, FH_ATTR_DIRECTORY);
  EXPECT_EQ(GetFileHeaderSize(h), 0u);
  EXPECT_EQ(P16UnixInfo(h).ino, 42u);
  EXPECT_EQ(h.time >> 16, 5u | 3u << 5 | 44u << 9);
  EXPECT_EQ(h.time & 0xFFFF, 8u | 14u << 5 | 13u << 11);
}

TEST_F(Parser, TarAndCpioReportTheFormatAsNotSupported) {
  Session s;
  s.Zeros(2048);
  Feed(s.b);
  CurrentTapeFormat = TAPE_FORMAT_TAR;
  char path[P16_PATH_BUFFER];
  EXPECT_EQ(P16GetUnixInfo(&fh, path), UAG_ABORT);
  EXPECT_TRUE(AnyText("tar and cpio sessions cannot be restored"));
}

}  // namespace
}  // namespace rtest
