// Tape records: packed bytes at their offsets, round trips, and the edge cases
// of sizes, paths and times.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tape/qfa.h"
#include "tape/record_time.h"
#include "tape/records.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A fixed seed makes mt19937 give the same sequence on each run, so a failing round trip can be
// reproduced. Each byte keeps the low 8 bits of one 32-bit draw.
Bytes RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(gen());
  return b;
}

// Byte-exact comparison of a packed field, libarchive style.
::testing::AssertionResult BytesAt(const Bytes& buf, std::size_t off, const Bytes& want) {
  // The length is checked before the loop, so a field that runs past a short buffer becomes a test
  // failure instead of an out-of-range read.
  if (off + want.size() > buf.size()) return ::testing::AssertionFailure() << "past the end";
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (buf[off + i] != want[i]) {
      // The int casts make the stream print numbers, since uint8_t would be written as a
      // character.
      return ::testing::AssertionFailure()
             << "byte " << off + i << " is 0x" << std::hex << int(buf[off + i]) << ", want 0x"
             << int(want[i]);
    }
  }
  return ::testing::AssertionSuccess();
}

// Checks the half-open range from..to, so an empty range passes. The caller must keep to within
// buf.size(), because nothing here checks it.
bool AllBytesAre(const Bytes& buf, std::size_t from, std::size_t to, uint8_t v) {
  for (std::size_t i = from; i < to; ++i)
    if (buf[i] != v) return false;
  return true;
}

// EXPECT is used rather than ASSERT because a fatal gtest assertion can only be used in a function
// returning void. The block is returned even if storing failed.
Bytes AlignedBlock(const SESSION_HEADER& sh) {
  Bytes b(ALIGNED_SESSION_HEADER_SIZE);
  EXPECT_EQ(StoreSessionHeader(sh, b), 0);
  return b;
}

// Takes calendar numbers (full year, month from 1) and stores them the way struct tm counts them:
// 2026, 12 becomes 126, 11. Nothing is normalised, so a leap second of 60 stays 60. The weekday
// and day of year stay 0, and tm_isdst of -1 leaves daylight saving undecided.
std::tm Tm(int year, int mon, int mday, int hour, int min, int sec) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = mday;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  t.tm_isdst = -1;
  return t;
}

// ---- Session header --------------------------------------------------------------------

TEST(SessionHeader, KnownFieldsPackToKnownBytes) {
  SESSION_HEADER sh{};
  sh.signature = SESSION_HEADER_SIGNATURE;
  CopyRecordString(sh.rootDirectory, "/home");
  CopyRecordString(sh.wsAddress, "node7");
  sh.sessionType = SESSION_TYPE_RAW;
  sh.sessionMethod = 21;
  sh.sessionFlags = SH_FLAG_ALWAYS | SH_FLAG_FILTERED;
  sh.sessionFlags1 = SH_FLAG1_COMPRESSED | SH_FLAG1_ENCRYPTED;
  sh.tapeNumber = 0x0102;
  sh.startTime = PackStampTime(Tm(2026, 12, 18, 14, 13, 52));
  sh.sessionNum_1_to_255 = 0x2A;
  sh.iswsbackup = SH_ISWSBACKUP;
  sh.parTotal = 0x1234;
  sh.parSkip = 0x5678;
  sh.platform = SH_PLATFORM_LOCAL;

  // The buffer starts as 0xEE so that a byte the packer skips shows up. The zero check on 473..511
  // below therefore proves that the reserved tail is written, not just left alone.
  Bytes p(PACKED_SESSION_HEADER_SIZE, 0xEE);
  ASSERT_EQ(PackSessionHeader(sh, p), 0);
  EXPECT_TRUE(BytesAt(p, 0, {0x86, 0xD3, 0xDD, 0xDD}));
  EXPECT_TRUE(BytesAt(p, 4, {'/', 'h', 'o', 'm', 'e', 0}));
  // The type takes two bytes, low byte first, followed by one byte each for the method and the two
  // flag bytes.
  EXPECT_TRUE(BytesAt(p, 284, {61, 0, 21, 0x84, 0x0C}));
  EXPECT_TRUE(BytesAt(p, 332, {0x02, 0x01}));
  // 2026-12-18 14:13:52: year 126, month 12, day 18, hour 14, minute 13, 52/4.
  const uint32_t stamp = 126u << 25 | 12u << 21 | 18u << 16 | 14u << 11 | 13u << 5 | 13u;
  ASSERT_EQ(sh.startTime, stamp);
  // Unlike the 16-bit fields around it, startTime goes to the media most significant byte first.
  // This stamp is 0xFD9271AD, so the bytes are FD 92 71 AD.
  EXPECT_TRUE(BytesAt(p, 334, {uint8_t(stamp >> 24), uint8_t(stamp >> 16), uint8_t(stamp >> 8),
                               uint8_t(stamp)}));
  // The year fills the top 7 bits, so the lowest bit of this byte already belongs to the month:
  // 0xFD >> 1 is 126.
  EXPECT_EQ(p[334] >> 1, 126) << "first startTime byte holds the year bits";
  EXPECT_TRUE(BytesAt(p, 338, {0x2A, 0, 3, 'n', 'o', 'd', 'e', '7', 0}));
  EXPECT_TRUE(BytesAt(p, 420, {0x34, 0x12, 0x78, 0x56}));
  EXPECT_TRUE(BytesAt(p, 450, {92, 0}));
  EXPECT_TRUE(AllBytesAre(p, 473, 512, 0));
  // The two flag bytes read as one word with sessionFlags1 in the high half: 0x0C84.
  EXPECT_EQ(SessionFlagsWord(sh), 0x84 + 256 * 0x0C);
}

TEST(SessionHeader, EveryPackedByteRoundTrips) {
  // Random media bytes through the aligned form and back: every byte of the
  // 512 belongs to exactly one field.
  const Bytes media = RandomBytes(PACKED_SESSION_HEADER_SIZE, 1);
  SESSION_HEADER sh{};
  ASSERT_EQ(UnpackSessionHeader(media, &sh), 0);
  Bytes again(PACKED_SESSION_HEADER_SIZE);
  ASSERT_EQ(PackSessionHeader(sh, again), 0);
  // Comparing media bytes instead of structs means a dropped or overlapping field shows up as a
  // changed byte, with no list of fields to keep up to date.
  EXPECT_EQ(again, media);
  // The first byte is widened to uint32_t before the shift, because as a promoted int a value of
  // 0x80 or more shifted by 24 would not fit. The smaller shifts fit in an int.
  EXPECT_EQ(sh.startTime, uint32_t(media[334]) << 24 | media[335] << 16 | media[336] << 8 | media[337]);

  // The aligned block: same fields, startTime at 336 in host order, 2-byte gaps.
  Bytes block = AlignedBlock(sh);
  uint32_t hostStart;
  // memcpy reads the value in host order without needing the vector's storage to be aligned for a
  // uint32_t.
  std::memcpy(&hostStart, block.data() + 336, 4);
  EXPECT_EQ(hostStart, sh.startTime);
  // The packed form has startTime at 334. Moving it to 336 leaves this gap, and a second gap at
  // 514 brings the 512 packed bytes to 516. Both must be zero so that equal headers give equal
  // blocks.
  EXPECT_TRUE(AllBytesAre(block, 334, 336, 0));
  EXPECT_TRUE(AllBytesAre(block, 514, 516, 0));
  SESSION_HEADER loaded{};
  ASSERT_EQ(LoadSessionHeader(block, &loaded), 0);
  EXPECT_EQ(AlignedBlock(loaded), block);
  EXPECT_EQ(loaded.parTotal, sh.parTotal);
  EXPECT_EQ(loaded.parSkip, sh.parSkip);

  // One byte less than the form needs is refused, for the 512-byte packed form here and for the
  // 516-byte aligned form on the next line.
  EXPECT_EQ(PackSessionHeader(sh, std::span<uint8_t>(again.data(), 511)), -1);
  EXPECT_EQ(LoadSessionHeader(std::span<const uint8_t>(block.data(), 515), &loaded), -1);
}

// ---- File header ------------------------------------------------------------------------

FILE_HEADER SampleFileHeader() {
  // Most values have a different number in each byte, so a swapped byte order or a field at the
  // wrong offset changes the packed result. The tests below rely on these exact numbers.
  FILE_HEADER fh{};
  fh.signature = UFF_FILE_HEADER_SIGNATURE;
  u_stat us{1, 2, 0100644, 3, 1000, 1001, 0, 0x11223344, 0x55667788, 9};
  SetFileHeaderUStat(&fh, us);
  fh.time = 0xAABBCCDD;
  // A size above 4 GiB forces use of both halves: 5 GiB is 1 * 2^32 + 2^30, so rSize becomes 1 and
  // fSize 0x40000000.
  SetFileHeaderSize(&fh, 5ull << 30);  // 5 GiB
  fh.ownerID = 0x01020304;
  fh.mask = FH_MASK_ALL;
  fh.trusteeLength = 0x0A0B0C0D;
  fh.dir_space = 0x11121314;
  fh.lastAccessDate = 0x2122;
  fh.creationDT = 0x31323334;
  // Set to a non-zero value so the tests can show that it is left out of the packed bytes.
  fh.parSession = 0x7777;
  return fh;
}

TEST(FileHeader, PacksFieldsAtTheirOffsets) {
  const FILE_HEADER fh = SampleFileHeader();
  EXPECT_EQ(fh.fSize, 1u << 30);
  EXPECT_EQ(fh.rSize, 1u);
  EXPECT_EQ(GetFileHeaderSize(fh), 5ull << 30);

  // The extra bytes filled with 0xEE reveal how far each format writes.
  Bytes p(RAW_FILE_HEADER_SIZE + 4, 0xEE);
  // On success the return value is the number of bytes written, which depends on the format: 347
  // here and 348 for the raw format below.
  ASSERT_EQ(PackFileHeader(fh, TAPE_FORMAT_UFF, p), 347);
  EXPECT_TRUE(BytesAt(p, 0, {0xBA, 0xAB, 0xBA, 0xAB, 0}));
  // The u_stat block starts at 5, right after the signature and one more byte. Mode 0100644 is
  // 0x81A4, hence A4 81.
  EXPECT_TRUE(BytesAt(p, 5, {1, 0, 0, 0, 2, 0, 0, 0, 0xA4, 0x81, 0, 0}));  // dev, ino, mode
  EXPECT_TRUE(BytesAt(p, 5 + 36, {9, 0, 0, 0}));                          // h_ino
  EXPECT_TRUE(BytesAt(p, 288, {0xDD, 0xCC, 0xBB, 0xAA}));
  EXPECT_TRUE(BytesAt(p, 292, {0x00, 0x00, 0x00, 0x40, 0x01, 0x00, 0x00, 0x00}));
  EXPECT_TRUE(BytesAt(p, 304, {0x04, 0x03, 0x02, 0x01, 0xFF, 0xFF, 0x00}));
  // The unaligned tail fields.
  EXPECT_TRUE(BytesAt(p, 311, {0x0D, 0x0C, 0x0B, 0x0A, 0x14, 0x13, 0x12, 0x11, 0x22, 0x21,
                               0x34, 0x33, 0x32, 0x31}));
  // The tail fields take 4 + 4 + 2 + 4 bytes from 311, so they end at 325, and the rest up to 347
  // is zero filled.
  EXPECT_TRUE(AllBytesAre(p, 325, 347, 0)) << "parSession never reaches the media";
  EXPECT_EQ(p[347], 0xEE) << "format 1 writes 347 bytes only";

  ASSERT_EQ(PackFileHeader(fh, TAPE_FORMAT_RAW, p), 348);
  EXPECT_EQ(p[347], 0);
  // A buffer big enough for format 1 is still one byte short for the raw format, so the size check
  // has to depend on the format.
  EXPECT_EQ(PackFileHeader(fh, TAPE_FORMAT_RAW, std::span<uint8_t>(p.data(), 347)), -1);
}

TEST(FileHeader, Fh2intelLeavesTheTailToTheCaller) {
  Bytes p(PACKED_FILE_HEADER_SIZE, 0xEE);
  const FILE_HEADER fh = SampleFileHeader();
  ASSERT_EQ(fh2intel(&fh, p), 0);
  // PackFileHeader zeroes these bytes, but fh2intel does not touch them. Code that calls fh2intel
  // directly must fill 325..346 itself or stale buffer content stays in the header.
  EXPECT_TRUE(AllBytesAre(p, 325, 347, 0xEE));
  EXPECT_EQ(fh2intel(nullptr, p), -1);
}

TEST(FileHeader, RoundTripAndTermination) {
  FILE_HEADER fh = SampleFileHeader();
  CopyRecordString(fh.longName, "long name");
  fh.level = 3;
  fh.attributes = FH_ATTR_DIRECTORY;
  fh.fileFlags = FH_FLAGS_CATALOG;
  Bytes p(PACKED_FILE_HEADER_SIZE);
  ASSERT_EQ(PackFileHeader(fh, TAPE_FORMAT_UFF, p), 347);
  EXPECT_TRUE(BytesAt(p, 254, {'l', 'o', 'n', 'g', ' ', 'n', 'a', 'm', 'e', 0}));
  EXPECT_TRUE(BytesAt(p, 287, {3}));
  EXPECT_TRUE(BytesAt(p, 300, {0x10, 0, 0, 0}));
  EXPECT_TRUE(BytesAt(p, 310, {5}));

  FILE_HEADER back{};
  ASSERT_EQ(swap_fh(&back, p), 0);
  Bytes again(PACKED_FILE_HEADER_SIZE);
  ASSERT_EQ(PackFileHeader(back, TAPE_FORMAT_UFF, again), 347);
  // The packed bytes are compared, not the structs, because parSession is lost on the way and the
  // structs would differ.
  EXPECT_EQ(again, p);
  EXPECT_EQ(back.parSession, 0) << "not on media, so not read back";
  const u_stat us = GetFileHeaderUStat(back);
  EXPECT_EQ(us.mode, 0100644u);
  EXPECT_EQ(us.mtime, 0x55667788u);
  // A 64-bit inode is split over two fields, with h_ino as the upper 32 bits: 9 and 2 give 9 *
  // 2^32 + 2.
  EXPECT_EQ(UStatInode(us), 9ull << 32 | 2);

  // A packed header from a foreign writer with unterminated name fields.
  Bytes foreign(PACKED_FILE_HEADER_SIZE, 'x');
  ASSERT_EQ(swap_fh(&back, foreign), 0);
  // swap_fh overwrites the last byte of each name field with 0, at the cost of one character. The
  // 33-byte longName therefore reads back as 32 characters, and string code cannot run on into the
  // next field.
  EXPECT_EQ(back.relativePathName[249], 0);
  EXPECT_EQ(back.longName[32], 0);
  EXPECT_EQ(RecordString(back.longName), std::string(32, 'x'));
}

// ---- Session trailer ---------------------------------------------------------------------

TEST(SessionTrailer, NetworkFormIsAllTilde) {
  for (int format : {TAPE_FORMAT_OLD, TAPE_FORMAT_UFF, TAPE_FORMAT_RAW}) {
    FILE_HEADER t;
    InitNetworkSessionTrailer(&t);
    Bytes p(400, 0);
    const int n = PackFileHeader(t, format, p);
    // In the raw format the extra 348th byte is a tilde too, whereas an ordinary file header has 0
    // there.
    ASSERT_EQ(n, format == TAPE_FORMAT_RAW ? 348 : 347);
    EXPECT_TRUE(AllBytesAre(p, 0, std::size_t(n), '~')) << "format " << format;
    // The buffer began as zeros, so a zero right after the returned length shows that nothing was
    // written past it.
    EXPECT_EQ(p[std::size_t(n)], 0);
    EXPECT_TRUE(IsSessionTrailer(p));
  }
  // After a failed local preparation it carries the position.
  FILE_HEADER t;
  InitNetworkSessionTrailer(&t);
  // These three fields land at 292, 296 and 300, beyond the 100 bytes that detection looks at, so
  // the record still counts as a trailer. The value 300 is 0x12C and packs as 2C 01 00 00.
  t.fSize = 7;
  t.rSize = 300;
  t.attributes = 2;
  Bytes p(PACKED_FILE_HEADER_SIZE);
  PackFileHeader(t, TAPE_FORMAT_UFF, p);
  EXPECT_TRUE(BytesAt(p, 288, {'~', '~', '~', '~', 7, 0, 0, 0, 0x2C, 1, 0, 0, 2, 0, 0, 0, '~'}));
  EXPECT_TRUE(IsSessionTrailer(p));
}

TEST(SessionTrailer, Detection) {
  struct Case {
    Bytes header;
    bool trailer;
  };
  Bytes tilde100(100, '~'), almost(347, '~');
  // Index 99 is the last byte that detection examines, so one wrong byte there is enough to reject
  // the record. Together with the case below it fixes the boundary at exactly 100.
  almost[99] = 0;
  Bytes tail(347, '~');
  tail[100] = 0;  // only the first 100 bytes are looked at
  Bytes header(PACKED_FILE_HEADER_SIZE);
  PackFileHeader(SampleFileHeader(), TAPE_FORMAT_UFF, header);
  // An exact run of 100 tildes is long enough, while an empty buffer gives false.
  const Case cases[] = {{tilde100, true}, {almost, false}, {tail, true}, {header, false},
                        {Bytes{}, false}};
  for (const auto& c : cases) EXPECT_EQ(IsSessionTrailer(c.header), c.trailer);
}

TEST(SessionTrailer, LocalFormRecord) {
  SESSION_TRAILER st;
  InitSessionTrailer(&st);
  st.ulCatalogChunkNum = 0x01020304;
  st.ulCatalogChunkOffset = 0x1FFF;
  st.ulBackQFAChunkNum = 5;
  Bytes r(LOCAL_SESSION_TRAILER_SIZE, 0);
  ASSERT_EQ(SessionTrailerIntegerSwap(st, r), 0);
  // The local form keeps a long run of tildes in front, so the same detection works for it. The
  // three position numbers follow at 296, low byte first, then zeros up to 347 and five closing
  // tildes.
  EXPECT_TRUE(AllBytesAre(r, 0, 296, '~'));
  EXPECT_TRUE(BytesAt(r, 296, {4, 3, 2, 1, 0xFF, 0x1F, 0, 0, 5, 0, 0, 0}));
  EXPECT_TRUE(AllBytesAre(r, 308, 347, 0));
  EXPECT_TRUE(AllBytesAre(r, 347, 352, '~'));
  EXPECT_TRUE(IsSessionTrailer(r));

  SESSION_TRAILER back{};
  ASSERT_EQ(UnpackSessionTrailer(r, &back), 0);
  EXPECT_EQ(back.signature, SESSION_TRAILER_SIGNATURE);
  // fSize is at 292..295, inside the tilde run, so it reads back as four 0x7E bytes and does not
  // hold a real size.
  EXPECT_EQ(back.fSize, 0x7E7E7E7Eu);
  EXPECT_EQ(back.ulCatalogChunkNum, st.ulCatalogChunkNum);
  EXPECT_EQ(back.ulCatalogChunkOffset, st.ulCatalogChunkOffset);
  EXPECT_EQ(back.ulBackQFAChunkNum, st.ulBackQFAChunkNum);
  Bytes again(LOCAL_SESSION_TRAILER_SIZE);
  SessionTrailerIntegerSwap(back, again);
  EXPECT_EQ(again, r);
  EXPECT_EQ(SessionTrailerIntegerSwap(st, std::span<uint8_t>(r.data(), 351)), -1);
}

// ---- Old-format header ---------------------------------------------------------------------

TEST(OldFormatHeader, PathField) {
  // A result of 1 means that the path was cut to the 1024-byte field but the record was still
  // written, in contrast to -1 for a buffer that is too small. A path of exactly 1024 characters
  // fills the field with no terminator and is not cut, so the reader must stop at the field's end.
  struct Case {
    std::size_t len;
    int result;
    std::size_t readBack;
  };
  const Case cases[] = {{0, 0, 0}, {1023, 0, 1023}, {1024, 0, 1024}, {1025, 1, 1024},
                        {4000, 1, 1024}};
  FILE_HEADER fh = SampleFileHeader();
  fh.signature = OLD_FILE_HEADER_SIGNATURE;
  for (const auto& c : cases) {
    const std::string path(c.len, 'p');
    Bytes r(OLD_FILE_HEADER_SIZE, 0xEE);
    ASSERT_EQ(PackOldFormatHeader(fh, path, r), c.result) << c.len;
    EXPECT_TRUE(BytesAt(r, 0, {0x33, 0x33, 0x33, 0x33}));
    EXPECT_TRUE(AllBytesAre(r, 325, 347, 0));
    EXPECT_TRUE(AllBytesAre(r, 347, 347 + c.readBack, 'p'));
    // The rest of the field must be zero, not 0xEE, because the reader finds the end of a shorter
    // path by it.
    EXPECT_TRUE(AllBytesAre(r, 347 + c.readBack, OLD_FILE_HEADER_SIZE, 0)) << c.len;
    FILE_HEADER back{};
    std::string got;
    ASSERT_EQ(UnpackOldFormatHeader(r, &back, &got), 0);
    EXPECT_EQ(got, path.substr(0, c.readBack));
    EXPECT_EQ(GetFileHeaderSize(back), GetFileHeaderSize(fh));
  }
  Bytes shortBuf(OLD_FILE_HEADER_SIZE - 1);
  EXPECT_EQ(PackOldFormatHeader(fh, "a", shortBuf), -1);
}

// ---- u_stat ---------------------------------------------------------------------------------

TEST(UStat, FromStat) {
  dztest::TempDir dir;
  dztest::WriteFile(dir / "f", "hello");
  struct stat st {};
  ASSERT_EQ(lstat((dir / "f").c_str(), &st), 0);
  u_stat us{};
  // A large inode does not raise a flag because it is split over two fields, so a real file is
  // expected to fit on file systems with 64-bit inodes as well.
  EXPECT_EQ(FillUStat(st, &us), unsigned(USTAT_FIT));
  EXPECT_EQ(UStatInode(us), uint64_t(st.st_ino));
  EXPECT_EQ(us.mode, st.st_mode);
  EXPECT_EQ(us.uid, st.st_uid);
  EXPECT_EQ(us.mtime, uint32_t(st.st_mtime));

  Bytes b(U_STAT_SIZE);
  ASSERT_EQ(PackUStat(us, b), 0);
  EXPECT_TRUE(BytesAt(b, 8, {uint8_t(st.st_mode), uint8_t(st.st_mode >> 8), 0, 0}));
  u_stat back{};
  ASSERT_EQ(UnpackUStat(b, &back), 0);
  // Both structs were zeroed before being filled, so a byte that neither function sets still
  // compares equal.
  EXPECT_EQ(std::memcmp(&back, &us, sizeof us), 0);
}

TEST(UStat, NumbersThatDoNotFitAreReported) {
  struct Case {
    const char* what;
    void (*set)(struct stat&);
    unsigned flags;
    // A pointer to member lets each row name the field it checks, so one loop serves the whole
    // table.
    uint32_t u_stat::*field;
    uint32_t stored;
  };
  const Case cases[] = {
      {"64-bit inode", [](struct stat& s) { s.st_ino = 0x123456789ull; }, USTAT_FIT,
       &u_stat::h_ino, 1},
      {"wide device", [](struct stat& s) { s.st_dev = 0x100000005ull; }, USTAT_DEV_TOO_BIG,
       &u_stat::dev, 5},
      {"wide rdev", [](struct stat& s) { s.st_rdev = 0x200000007ull; }, USTAT_RDEV_TOO_BIG,
       &u_stat::rdev, 7},
      {"mtime before 1970", [](struct stat& s) { s.st_mtime = -5; }, USTAT_MTIME_RANGE,
       &u_stat::mtime, 0},
      {"atime after 2106", [](struct stat& s) { s.st_atime = 0x100000000ll; }, USTAT_ATIME_RANGE,
       &u_stat::atime, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    // Starting from a zeroed stat leaves one value out of range per case, so the flags can be
    // compared for equality. Device numbers keep their low 32 bits (0x100000005 becomes 5), while
    // times are clamped to the nearest end, 0 or 0xFFFFFFFF.
    struct stat st {};
    c.set(st);
    u_stat us{};
    EXPECT_EQ(FillUStat(st, &us), c.flags) << c.what;
    EXPECT_EQ(us.*c.field, c.stored) << c.what;
  }
}

// ---- Stream header ----------------------------------------------------------------------------

TEST(StreamHeader, PackAndSwap) {
  STREAM_HEADER sh;
  // Filled with 0x55 so that a member MyPackStreamHeader forgets to set would appear in the byte
  // comparison below.
  std::memset(&sh, 0x55, sizeof sh);
  ASSERT_EQ(MyPackStreamHeader(&sh, STREAM_ID_PATH, STREAM_ATTR_PATH, 13, 0, 0,
                               STREAM_CLASS_PATH, STREAM_FLAG_COMPRESSED | STREAM_FLAG_ENCRYPTED),
            0);
  Bytes b(STREAM_HEADER_SIZE);
  ASSERT_EQ(SwapStreamHeader(&sh, b), 0);
  EXPECT_EQ(b, (Bytes{0xCA, 0xAC, 0xCA, 0xAC, 0x0C, 0x00, 0xDA, 0xAD, 2,    0, 0,    0, 13, 0, 0, 0,
                      0,    0,    0,    0,    0,    0,    0,    0,    0x18, 0, 0xDA, 0xDA, 0x60, 0, 0, 0}));
  STREAM_HEADER back;
  // SwapStreamHeader is overloaded for both directions: struct first packs, bytes first unpacks.
  // The explicit span of const bytes picks the unpacking form.
  ASSERT_EQ(SwapStreamHeader(std::span<const uint8_t>(b), &back), 0);
  EXPECT_EQ(std::memcmp(&back, &sh, sizeof sh), 0);

  Bytes untouched(STREAM_HEADER_SIZE, 0xEE);
  // A bare nullptr would not state which overload is meant, hence the cast. The refused call must
  // also leave the output as it was.
  EXPECT_EQ(SwapStreamHeader(static_cast<const STREAM_HEADER*>(nullptr), untouched), -1);
  EXPECT_TRUE(AllBytesAre(untouched, 0, STREAM_HEADER_SIZE, 0xEE));
  EXPECT_EQ(MyPackStreamHeader(nullptr, 0, 0, 0, 0, 0, 0, 0), -1);
}

TEST(StreamHeader, SparseHoleIsMostSignificantByteFirst) {
  STREAM_HEADER sh;
  MyPackStreamHeader(&sh, STREAM_ID_SPARSE, 0, 100, 0, 0, STREAM_CLASS_DATA, 0);
  ASSERT_EQ(SetSparseHoleLength(&sh, 0x00100000), 0);  // 1 MiB of zeros
  Bytes b(STREAM_HEADER_SIZE);
  SwapStreamHeader(&sh, b);
  // The hole length goes into bytes 8..11, where the path header above has its attributes. It is
  // stored high byte first, unlike the other numbers; low byte first would give 00 00 10 00.
  EXPECT_TRUE(BytesAt(b, 8, {0x00, 0x10, 0x00, 0x00}));
  EXPECT_EQ(GetSparseHoleLength(sh), 0x00100000u);

  ASSERT_EQ(SetSparseHoleLength(&sh, SPARSE_HOLE_MAX), 0);
  EXPECT_EQ(SetSparseHoleLength(&sh, SPARSE_HOLE_MAX + 1), -1);
  EXPECT_EQ(GetSparseHoleLength(sh), SPARSE_HOLE_MAX) << "a refused hole changes nothing";
}

TEST(StreamHeader, ByteReversedIdsAreRecognised) {
  // STREAM_ID_PATH is 0xADDA000C, and reversing its four bytes gives 0x0C00DAAD. The last check
  // uses a different id in normal order, so a match needs all four bytes to agree.
  EXPECT_TRUE(SameInEitherOrder(0x0C00DAAD, STREAM_ID_PATH));
  EXPECT_TRUE(SameInEitherOrder(0x0B00DAAD, STREAM_ID_UNIX_INFO));
  EXPECT_TRUE(SameInEitherOrder(0x2000DADA, STREAM_CLASS_DATA));
  EXPECT_TRUE(SameInEitherOrder(0xBAABBAAB, UFF_FILE_HEADER_SIGNATURE));
  EXPECT_FALSE(SameInEitherOrder(0xADDA000B, STREAM_ID_PATH));
}

TEST(Padding, StreamsRecordsAndSessionEnd) {
  struct Case {
    uint64_t n;
    std::size_t stream, record, end;
  };
  // The padding rounds up to multiples of 4, 512 and 65536, and a length already on a boundary
  // gets 0, not a whole extra block. For 347 that gives 1 (348), 165 (512) and 65189 (65536). The
  // last row exceeds 32 bits, so a narrowed length would be noticed.
  const Case cases[] = {{0, 0, 0, 0},           {4, 0, 508, 65532},  {5, 3, 507, 65531},
                        {347, 1, 165, 65189},   {512, 0, 0, 65024},  {1371, 1, 165, 64165},
                        {65536, 0, 0, 0},       {(5ull << 30) + 1, 3, 511, 65535}};
  for (const auto& c : cases) {
    EXPECT_EQ(StreamPadding(c.n), c.stream) << c.n;
    EXPECT_EQ(RecordPadding(c.n), c.record) << c.n;
    EXPECT_EQ(SessionEndPadding(c.n), c.end) << c.n;
  }
}

// ---- File trailer --------------------------------------------------------------------------------

TEST(FileTrailer, ChecksumAtOffset250) {
  FILE_TRAILER ft;
  InitFileTrailer(&ft, FT_STATUS_INCOMPLETE, 0xDEADBEEF);
  Bytes b(FILE_TRAILER_SIZE, 0xEE);
  ASSERT_EQ(PackFileTrailer(ft, b), 0);
  EXPECT_TRUE(BytesAt(b, 0, {0xCC, 0xCC, 0xCC, 0xCC}));
  EXPECT_TRUE(AllBytesAre(b, 4, 250, 0));
  // The checksum starts at 250, which is not a multiple of 4, so it has to be stored bytewise, low
  // byte first. The status byte follows at 254.
  EXPECT_TRUE(BytesAt(b, 250, {0xEF, 0xBE, 0xAD, 0xDE, 1}));
  EXPECT_TRUE(AllBytesAre(b, 255, 512, 0));

  FILE_TRAILER back{};
  ASSERT_EQ(UnpackFileTrailer(b, &back), 0);
  EXPECT_EQ(GetTrailerChecksum(back), 0xDEADBEEFu);
  EXPECT_EQ(back.status, FT_STATUS_INCOMPLETE);
  Bytes again(FILE_TRAILER_SIZE);
  PackFileTrailer(back, again);
  EXPECT_EQ(again, b);

  InitFileTrailer(&ft, FT_STATUS_COMPLETE, 0);  // no checksum recorded
  PackFileTrailer(ft, b);
  // A missing checksum is stored as 0, so a reader cannot tell it from a checksum whose value is
  // 0.
  EXPECT_TRUE(BytesAt(b, 250, {0, 0, 0, 0, 0}));
  EXPECT_EQ(UnpackFileTrailer(std::span<const uint8_t>(b.data(), 511), &back), -1);
}

// ---- Volume header and strings ---------------------------------------------------------------------

TEST(VolumeHeader, NameAndRandomId) {
  Bytes vh(VOLUME_HEADER_BYTES, 0);
  const uint16_t id = 0xBEEF;
  std::memcpy(vh.data() + 30, &id, 2);
  std::memcpy(vh.data() + 46, "TAPE-0001", 9);
  EXPECT_EQ(GetVolumeName(vh), "TAPE-0001");
  EXPECT_EQ(GetVolumeRandomID(vh), 0xBEEF);
  // The name occupies 46..69. With no terminator the reader must stop after 24 characters, and the
  // X at 70 would show up in the result if it did not.
  std::memset(vh.data() + 46, 'N', 24);  // a full name without terminator
  vh[70] = 'X';
  EXPECT_EQ(GetVolumeName(vh), std::string(24, 'N'));
  // A header cut inside the name gives an empty string, not a partial name. One cut inside the two
  // id bytes at 30 gives 0.
  EXPECT_EQ(GetVolumeName(std::span<const uint8_t>(vh.data(), 60)), "");
  EXPECT_EQ(GetVolumeRandomID(std::span<const uint8_t>(vh.data(), 31)), 0);
}

TEST(RecordStrings, CutTextIsReported) {
  char f[8];
  std::memset(f, 'z', sizeof f);
  EXPECT_EQ(CopyRecordString(f, "abc"), 0);
  // The explicit length of 8 keeps the embedded zeros in the comparison. The old z bytes must be
  // gone, so the whole rest of the field is cleared.
  EXPECT_EQ(std::string(f, 8), std::string("abc\0\0\0\0\0", 8));
  EXPECT_EQ(CopyRecordString(f, "1234567"), 0);
  // An 8-byte field holds 7 characters and the terminator. One more character is reported with -1,
  // and the field still ends in 0.
  EXPECT_EQ(CopyRecordString(f, "12345678"), -1);
  EXPECT_EQ(RecordString(f), "1234567");
}

// ---- Times -------------------------------------------------------------------------------------------

TEST(DosTime, Packing) {
  struct Case {
    std::tm t;
    uint32_t packed;
    int result;
  };
  // The date half is (year - 1980) << 9 | month << 5 | day, and the time half is hour << 11 |
  // minute << 5 | seconds / 2. The range is 1980 to 2107, because the year has 7 bits. Second 60
  // is stored as 29, since 30 would decode to an invalid 60.
  const Case cases[] = {
      {Tm(1980, 1, 1, 0, 0, 0), 0x00210000, 0},
      {Tm(2026, 12, 18, 14, 13, 52), uint32_t(46u << 9 | 12u << 5 | 18u) << 16 |
                                         (14u << 11 | 13u << 5 | 26u), 0},
      {Tm(2000, 2, 29, 23, 59, 59), uint32_t(20u << 9 | 2u << 5 | 29u) << 16 |
                                        (23u << 11 | 59u << 5 | 29u), 0},  // odd seconds round down
      {Tm(2016, 12, 31, 23, 59, 60), uint32_t(36u << 9 | 12u << 5 | 31u) << 16 |
                                         (23u << 11 | 59u << 5 | 29u), 0},  // leap second
      {Tm(2107, 12, 31, 23, 59, 59), 0xFF9FBF7D, 0},
      {Tm(1979, 12, 31, 23, 59, 59), 0x00210000, -1},  // before the range: clamped, reported
      {Tm(1970, 1, 1, 0, 0, 0), 0x00210000, -1},
      {Tm(2108, 1, 1, 0, 0, 0), 0xFF9FBF7D, -1},       // after the range
  };
  for (const auto& c : cases) {
    uint32_t v = 0;
    // Even when the result is -1 a usable value is written, clamped to the first or last
    // representable time, and the separate date and time functions must clamp in the same way.
    EXPECT_EQ(PackDosDateTime(c.t, &v), c.result) << c.t.tm_year + 1900;
    EXPECT_EQ(v, c.packed) << std::hex << c.t.tm_year + 1900;
    EXPECT_EQ(DosDate(c.t), v >> 16);
    EXPECT_EQ(DosTime(c.t), v & 0xFFFF);
  }
  std::tm back;
  UnpackDosDateTime(0xFF9FBF7D, &back);
  EXPECT_EQ(back.tm_year + 1900, 2107);
  EXPECT_EQ(back.tm_mon, 11);
  EXPECT_EQ(back.tm_mday, 31);
  EXPECT_EQ(back.tm_hour, 23);
  EXPECT_EQ(back.tm_min, 59);
  // Two-second units lose the odd second: 59 was stored as 29 and comes back as 58.
  EXPECT_EQ(back.tm_sec, 58);
}

// Runs each test with TZ set to UTC and puts the previous setting back afterwards, so the expected
// local times do not depend on the machine and a zone set inside a test does not leak into later
// ones.
class LocalTimeUtc : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    had_ = tz != nullptr;
    // The value is copied because setenv may invalidate the pointer that getenv returned. had_
    // records whether TZ existed at all, since unset and empty are different settings.
    if (had_) old_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    // Changing the variable alone is not enough: localtime_r need not reread TZ, so tzset has to
    // follow each change.
    tzset();
  }
  bool had_ = false;
  std::string old_;
};

TEST_F(LocalTimeUtc, DosTimeFromTimeStampRoundsWithCarry) {
  const time_t lastSecondOf2020 = 1609459199;  // 2020-12-31 23:59:59 UTC
  uint32_t down = 0, up = 0;
  EXPECT_EQ(DosDateTimeFromTime(lastSecondOf2020, &down), 0);
  EXPECT_EQ(down, uint32_t(40u << 9 | 12u << 5 | 31u) << 16 | (23u << 11 | 59u << 5 | 29u));
  // Rounding up takes 59 seconds to 60, which must carry through minute, hour, day, month and year
  // to 2021-01-01 00:00:00. Adding 1 to the packed seconds field would give an invalid 30 instead.
  EXPECT_EQ(DosDateTimeFromTime(lastSecondOf2020, &up, true), 0);
  EXPECT_EQ(up, uint32_t(41u << 9 | 1u << 5 | 1u) << 16) << "carried into the new year";
  EXPECT_EQ(DosDateTimeFromTime(lastSecondOf2020 - 1, &up, true), 0);
  EXPECT_EQ(up, down) << "even seconds stay";
  // Time 0 is in 1970, before the DOS range, so it is reported and clamped to 1980-01-01.
  EXPECT_EQ(DosDateTimeFromTime(0, &up), -1);
  EXPECT_EQ(up, 0x00210000u);
}

TEST_F(LocalTimeUtc, CachedLocalTimeAnswersAsLocaltimeAcrossSlotsAndZones) {
  // Times that share cache slots (t and t + 8), repeated, in two zones (the
  // second a rule string, so that no zone files are needed).
  const time_t times[] = {1609459199, 1609459207, 1609459199, 1700000000, 1700000008, 0, 1609459199};
  // The same times are asked for again after each zone change, so an entry cached for the former
  // zone would be caught: 1609459199 is hour 23 in UTC but hour 18 in the second zone. Going back
  // to UTC tests the change in the other direction.
  for (const char* zone : {"UTC", "EST5EDT,M3.2.0,M11.1.0", "UTC"}) {
    setenv("TZ", zone, 1);
    tzset();
    for (time_t t : times) {
      std::tm want{}, got{};
      ASSERT_NE(localtime_r(&t, &want), nullptr);
      ASSERT_TRUE(LocalTime(t, &got));
      EXPECT_EQ(mktime(&got), mktime(&want)) << zone << " " << t;
      EXPECT_EQ(got.tm_hour, want.tm_hour) << zone << " " << t;
      EXPECT_EQ(got.tm_isdst, want.tm_isdst) << zone << " " << t;
    }
  }
}

TEST(StampTime, PackingAndYearWrap) {
  struct Case {
    std::tm t;
    uint32_t stamp;
  };
  // The 7-bit year counts from 1900 modulo 128, so 2027 is 127, 2028 is 0 and 2107 is 79.
  // Unpacking reads 80..127 as 1980..2027 and 0..79 as 2028..2107, which is why the cases sit at
  // the edges of those two ranges.
  const Case cases[] = {
      {Tm(1980, 1, 1, 0, 0, 3), 80u << 25 | 1u << 21 | 1u << 16},
      {Tm(2027, 12, 31, 23, 59, 59), 127u << 25 | 12u << 21 | 31u << 16 | 23u << 11 | 59u << 5 | 14u},
      {Tm(2028, 1, 1, 0, 0, 8), 0u << 25 | 1u << 21 | 1u << 16 | 2u},  // the 7-bit year wraps
      {Tm(2107, 6, 15, 12, 30, 40), 79u << 25 | 6u << 21 | 15u << 16 | 12u << 11 | 30u << 5 | 10u},
  };
  for (const auto& c : cases) {
    const uint32_t s = PackStampTime(c.t);
    EXPECT_EQ(s, c.stamp) << c.t.tm_year + 1900;
    std::tm back;
    UnpackStampTime(s, &back);
    EXPECT_EQ(back.tm_year, c.t.tm_year);
    EXPECT_EQ(back.tm_mon, c.t.tm_mon);
    EXPECT_EQ(back.tm_mday, c.t.tm_mday);
    EXPECT_EQ(back.tm_hour, c.t.tm_hour);
    EXPECT_EQ(back.tm_min, c.t.tm_min);
    // Seconds are kept in units of 4 and rounded down, so 59 is stored as 14 and returns as 56.
    EXPECT_EQ(back.tm_sec, c.t.tm_sec / 4 * 4);
  }
}

// ---- QFA positions -------------------------------------------------------------------------------------

TEST(QFA, Positions) {
  struct Case {
    uint64_t offset;
    QFAPosition pos;
  };
  // A position is the offset divided by 16384, with the remainder as the second number: 5 GiB +
  // 16385 gives chunk 327681, remainder 1. The cast to uint64_t in the last row keeps the
  // multiplication from wrapping at 32 bits.
  const Case cases[] = {{0, {0, 0}},
                        {512, {0, 512}},
                        {16383, {0, 16383}},
                        {16384, {1, 0}},
                        {5ull << 30, {327680, 0}},
                        {(5ull << 30) + 16385, {327681, 1}},
                        {uint64_t(UINT32_MAX) * 16384 + 16383, {UINT32_MAX, 16383}}};
  for (const auto& c : cases) {
    // The 99s make sure that both members are written, since several cases expect zeros.
    QFAPosition p{99, 99};
    ASSERT_EQ(QFAFromSessionOffset(c.offset, &p), 0) << c.offset;
    EXPECT_EQ(p, c.pos) << c.offset;
    EXPECT_EQ(QFAToSessionOffset(p), c.offset);
  }
  QFAPosition p{7, 8};
  // This offset needs chunk number 2^32, one more than the 32-bit field can hold. The call fails
  // and leaves the position as it was.
  EXPECT_EQ(QFAFromSessionOffset(uint64_t(UINT32_MAX) * 16384 + 16384, &p), -1);
  EXPECT_EQ(p, (QFAPosition{7, 8}));
  // The chunk count rounds up, so a partly filled chunk counts as one, while an exact 16384 bytes
  // does not start a second.
  EXPECT_EQ(QFAChunksFor(0), 0u);
  EXPECT_EQ(QFAChunksFor(1), 1u);
  EXPECT_EQ(QFAChunksFor(16384), 1u);
  EXPECT_EQ(QFAChunksFor(16385), 2u);
}

}  // namespace
