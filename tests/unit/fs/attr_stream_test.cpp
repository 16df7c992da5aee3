/*
 * Checks how inode flags and extended attributes travel as streams, each a 32-byte header followed
 * by data padded to four bytes. The layout tests write streams into byte vectors and read them
 * back through ReadAttrStream and TakeAttrStream, which gather a name and its value in an
 * AttrStreamState and the g_ea_name and g_ea_value globals. The later tests run backup and restore
 * on real files, with two plain functions collecting the written streams in the global cap. That
 * shared state outlives a single stream, so tests copy, reset or free it between uses.
 */
#include "fs/attr_stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/settings.h"
#include "platform/file_flags.h"
#include "support/test_support.h"
#include "unit/fs/fs_fixture.h"
#include "unit/platform/flag_fs.h"

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(AttrStreamLayout, FileFlagsStreamBytes) {
  std::vector<uint8_t> out;
  // The two flags combine to 0x00040001, which is why the last four bytes below read 01 00 04 00.
  AppendFileFlagsStream(out, UF_NODUMP | SF_APPEND);
  const std::vector<uint8_t> want = {
      0xCA, 0xAC, 0xCA, 0xAC,  // signature
      0x50, 0x00, 0xDA, 0xAD,  // id 0xADDA0050
      0x00, 0x00, 0x00, 0x04,  // kind 0x4000000
      0x04, 0x00, 0x00, 0x00,  // size 4
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // size high, name size, class, flags
      0x01, 0x00, 0x04, 0x00,  // the flag word, least significant byte first
  };
  EXPECT_EQ(out, want);
  EXPECT_EQ(out.size(), FILE_FLAGS_STREAM_BYTES);
}

TEST(AttrStreamLayout, StreamsRoundTripByteForByte) {
  std::vector<uint8_t> in;
  AppendFileFlagsStream(in, SF_IMMUTABLE);
  // Value lengths 0, 1, 3, 4 and 5 lie on both sides of the four-byte boundary. The last value
  // holds a zero byte, so measuring it with strlen would give back only "fi".
  struct Attr {
    const char* name;
    std::string value;
  } attrs[] = {{"user.a", ""}, {"user.mime_type", "t"}, {"security.x", "abc"}, {"user.b", "four"},
               {"trusted.zz", std::string("fi\0ve", 5)}};
  for (const Attr& a : attrs) AppendEAStreams(in, a.name, Bytes(a.value));
  ASSERT_EQ(in.size() % 4, 0u);

  std::vector<uint8_t> again;
  AttrStreamState st;
  std::vector<std::pair<std::string, std::string>> restored;
  std::span<const uint8_t> rest(in);
  while (!rest.empty()) {
    AttrStreamView v;
    long n = ReadAttrStream(rest, &v);
    // The length must be positive before the subspan below: 0 would loop forever on the same
    // stream, and -1 would turn into a huge offset.
    ASSERT_GT(n, 0);
    AppendAttrStream(again, v.sh.dwStreamAttributes, v.data);
    ASSERT_EQ(TakeAttrStream(v.sh, v.data, &st), 0);
    // The pair sits in shared globals, so it is copied out before the next stream can replace it.
    // The explicit length keeps inner zero bytes, and the fallback covers an empty value without a
    // buffer.
    if (st.eaReady) {
      restored.emplace_back(g_ea_name, std::string(g_ea_value ? g_ea_value : "", st.eaValueLength));
      st.eaReady = false;
    }
    rest = rest.subspan(std::size_t(n));
  }
  EXPECT_EQ(again, in);
  EXPECT_TRUE(st.haveFlags);
  EXPECT_EQ(st.flags, SF_IMMUTABLE);
  ASSERT_EQ(restored.size(), std::size(attrs));
  for (std::size_t i = 0; i < restored.size(); ++i) {
    EXPECT_EQ(restored[i].first, attrs[i].name);
    EXPECT_EQ(restored[i].second, attrs[i].value);
  }
  FreeAttrBuffers();
}

TEST(AttrStreamLayout, DamagedStreamsAreRefused) {
  std::vector<uint8_t> good;
  AppendEAStreams(good, "user.name", Bytes("value"));
  AttrStreamView v;
  // "user.name" and its zero byte are 10 bytes, padded to 12, so this stream takes 44 bytes. The
  // value stream behind it is not counted.
  ASSERT_EQ(ReadAttrStream(good, &v), 32 + 12);

  auto damaged = [&](std::size_t at, uint8_t byte) {
    std::vector<uint8_t> d = good;
    d[at] = byte;
    return d;
  };
  // Byte 16 is the lowest byte of the high size word, so setting it adds 4 GiB; byte 15 is the top
  // byte of the low word and turns size 10 into 0x4000000A. The cut at 32 + 10 has all the data
  // and lacks only the two padding bytes.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"header cut short", std::vector<uint8_t>(good.begin(), good.begin() + 31)},
      {"data cut short", std::vector<uint8_t>(good.begin(), good.begin() + 32 + 9)},
      {"padding missing", std::vector<uint8_t>(good.begin(), good.begin() + 32 + 10)},
      {"signature", damaged(0, 0xCB)},
      {"data stream id", damaged(4, 0x01)},
      {"size over 4 GiB", damaged(16, 0x01)},
      {"size past the end", damaged(15, 0x40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReadAttrStream(c.bytes, &v), -1);
  }
}

// Kinds 1 to 4 are each listed plainly and with their bytes swapped, such as 3 and 0x3000000. The
// other values, 0, 5 and 0x8000000, must fall to AccessControl rather than be rejected.
TEST(AttrStreamRestore, KindsInEitherByteOrder) {
  struct Case {
    uint32_t attributes;
    AttrKind kind;
  } cases[] = {{0x1000000, AttrKind::EaName},   {1, AttrKind::EaName},        {0x2000000, AttrKind::EaValue},
               {2, AttrKind::EaValue},          {0x3000000, AttrKind::Ignored}, {3, AttrKind::Ignored},
               {0x4000000, AttrKind::FileFlags}, {4, AttrKind::FileFlags},    {0, AttrKind::AccessControl},
               {5, AttrKind::AccessControl},    {0x8000000, AttrKind::AccessControl}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    EXPECT_EQ(AttrKindOf(c.attributes), c.kind);
  }
}

TEST(AttrStreamRestore, ShortOrOddStreams) {
  AttrStreamState st;
  STREAM_HEADER sh;
  MakeAttrStreamHeader(&sh, STREAM_ATTR_FILE_FLAGS, 3);
  const uint8_t three[] = {1, 0, 0};
  EXPECT_EQ(TakeAttrStream(sh, three, &st), -1);
  EXPECT_FALSE(st.haveFlags);

  // A name without its zero byte is still a C string afterwards; a value for
  // an empty name is not applied.
  MakeAttrStreamHeader(&sh, STREAM_ATTR_EA_NAME, 4);
  ASSERT_EQ(TakeAttrStream(sh, Bytes("user"), &st), 0);
  EXPECT_STREQ(g_ea_name, "user");
  MakeAttrStreamHeader(&sh, STREAM_ATTR_EA_VALUE, 0);
  ASSERT_EQ(TakeAttrStream(sh, {}, &st), 0);
  EXPECT_TRUE(st.eaReady);
  EXPECT_EQ(st.eaValueLength, 0u);
  MakeAttrStreamHeader(&sh, STREAM_ATTR_EA_NAME, 1);
  const uint8_t zero[] = {0};
  ASSERT_EQ(TakeAttrStream(sh, zero, &st), 0);
  MakeAttrStreamHeader(&sh, STREAM_ATTR_EA_VALUE, 2);
  ASSERT_EQ(TakeAttrStream(sh, Bytes("xy"), &st), 0);
  // eaReady was true after the previous pair and the test has not cleared it, so taking this name
  // and value must itself have dropped it.
  EXPECT_FALSE(st.eaReady);
  FreeAttrBuffers();
}

// Capacity grows in steps of 512: a need of 1 gives 512, 512 still fits, and 513 gives 1024.
// Growing may move the block, so the test then checks the content, not the address.
TEST(CheckMem, GrowsInWholeBlocksOnly) {
  char* buf = nullptr;
  std::size_t cap = 0;
  ASSERT_EQ(CheckMem(&buf, &cap, 1), 0);
  EXPECT_EQ(cap, 512u);
  ASSERT_NE(buf, nullptr);
  char* before = buf;
  ASSERT_EQ(CheckMem(&buf, &cap, 512), 0);
  EXPECT_EQ(cap, 512u);
  EXPECT_EQ(buf, before) << "enough room: nothing changes";
  buf[0] = 'k';
  ASSERT_EQ(CheckMem(&buf, &cap, 513), 0);
  EXPECT_EQ(cap, 1024u);
  EXPECT_EQ(buf[0], 'k');
  free(buf);
}

// ---- Capture and apply on real files ------------------------------------------------------------

struct Captured {
  std::vector<STREAM_HEADER> headers;
  std::vector<std::vector<uint8_t>> buffers;
  int failHeader = 0;
};
// Global because the writer functions receive only the header or the bytes, with no argument
// through which a test could pass its own store.
Captured cap;
int CaptureHeader(const STREAM_HEADER* sh) {
  if (cap.failHeader) return -1;
  cap.headers.push_back(*sh);
  return 0;
}
int CaptureBuffer(const void* p, uint32_t n) {
  auto b = static_cast<const uint8_t*>(p);
  cap.buffers.emplace_back(b, b + n);
  return 0;
}

class AttrCapture : public fstest::FsTest {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    cap = Captured{};
    // FsTest::SetUp sets debugLevel to 0, so raising it has to come after that call.
    debugLevel = 4;
  }
  void TearDown() override {
    for (const std::string& p : flagged_) SetFileFlags(p.c_str(), 0);
    FsTest::TearDown();
  }
  // Captures the flags stream of path; the flag word, or -1 when none was written.
  long Capture(const std::string& path) {
    cap.headers.clear();
    cap.buffers.clear();
    EXPECT_EQ(UAGBackupSpecificAttrTo(path.c_str(), CaptureHeader, CaptureBuffer), 0);
    if (cap.headers.empty()) {
      EXPECT_TRUE(cap.buffers.empty());
      return -1;
    }
    const STREAM_HEADER& sh = cap.headers.at(0);
    EXPECT_EQ(sh.dwSignature, STREAM_HEADER_SIGNATURE);
    EXPECT_EQ(sh.dwStreamID, STREAM_ID_ATTR);
    EXPECT_EQ(sh.dwStreamAttributes, STREAM_ATTR_FILE_FLAGS);
    EXPECT_EQ(sh.dwStreamSizeLow, 4u);
    EXPECT_EQ(sh.dwStreamClass | sh.dwStreamFlags | sh.dwStreamNameSize | sh.dwStreamSizeHigh, 0u);
    EXPECT_EQ(cap.buffers.size(), 1u);
    // A failed EXPECT does not stop the function, so this guard keeps b[0] to b[3] in range. -2 is
    // neither "no stream" nor a flag word the tests expect, so the caller's comparison fails too.
    if (cap.buffers.size() != 1 || cap.buffers[0].size() != 4) return -2;
    const auto& b = cap.buffers[0];
    return long(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
  }
  std::vector<std::string> flagged_;
};

TEST_F(AttrCapture, FlagsOfFilesDirectoriesAndLinkTargets) {
  dztest::TempDir dir;
  if (!flagfs::KeepsFlags(dir.path())) GTEST_SKIP() << dir.path() << " keeps no inode flags";
  std::string file = dir / "f", sub = dir / "d", link = dir / "link";
  dztest::WriteFile(file, "x");
  mkdir(sub.c_str(), 0755);
  ASSERT_EQ(symlink("f", link.c_str()), 0);
  EXPECT_EQ(Capture(file), 0) << "a file without flags still carries the stream";
  ASSERT_EQ(SetFileFlags(file.c_str(), UF_NODUMP), 0);
  ASSERT_EQ(SetFileFlags(sub.c_str(), UF_NODUMP), 0);
  flagged_ = {file, sub};
  EXPECT_EQ(Capture(file), long(UF_NODUMP));
  EXPECT_EQ(Capture(sub), long(UF_NODUMP));
  EXPECT_EQ(Capture(link), long(UF_NODUMP)) << "a link carries its target's flags";

  // Restoring onto another file applies exactly the captured word.
  std::string copy = dir / "copy";
  dztest::WriteFile(copy, "restored");
  flagged_.push_back(copy);
  ASSERT_EQ(UAGRestoreSpecificAttr(copy.c_str(), uint32_t(Capture(file))), 0);
  uint32_t got = 0;
  ASSERT_EQ(GetFileFlags(copy.c_str(), &got), 0);
  EXPECT_EQ(got, UF_NODUMP);

  // A failing header write leaves out the data too, and the object goes on.
  cap = Captured{};
  cap.failHeader = 1;
  EXPECT_EQ(UAGBackupSpecificAttrTo(file.c_str(), CaptureHeader, CaptureBuffer), 0);
  EXPECT_TRUE(cap.buffers.empty());
  EXPECT_TRUE(Logged("(UAGBackupSpecificAttr) MyPackStreamHeader failed")) << Log();
}

TEST_F(AttrCapture, NoStreamWithoutFlagsToRead) {
  dztest::TempDir dir;
  std::string fifo = dir / "fifo", dangling = dir / "dangling";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(symlink("nowhere", dangling.c_str()), 0);
  // Capture itself expects the backup call to return 0, so -1 here means the object was passed
  // over without an error.
  for (const std::string& p : {fifo, dangling, dir / "vanished"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(Capture(p), -1);
  }
  EXPECT_TRUE(Logged("(UAGBackupSpecificAttr) stat failed when get flag(FreeBSD).")) << Log();

  flagfs::FlaglessDir flagless;
  if (!flagless.ok()) GTEST_SKIP() << flagless.reason();
  std::string f = flagless.path() + "/f";
  dztest::WriteFile(f, "data");
  EXPECT_EQ(Capture(f), -1);
  // Restoring flags onto a file system that refuses them keeps the file.
  chmod(f.c_str(), 0640);
  // The call reports success although the flags could not be set; the log line checked below is
  // the only sign of it.
  EXPECT_EQ(UAGRestoreSpecificAttr(f.c_str(), UF_NODUMP | SF_IMMUTABLE), 0);
  EXPECT_EQ(dztest::ReadFile(f), "data");
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(Logged("(UAGRestoreSpecificAttr) chflags file " + f + " failed")) << Log();
}

TEST(AttrHooks, ExtendedAttributesAreNotCarriedYet) {
  EXPECT_EQ(g_ea_backup_flag, 1);
  EXPECT_EQ(g_freebsd_attr_backup_flag, 1);
  EXPECT_EQ(UAGBackupEA("/etc/passwd"), 0);
  // The result is 0 even for a path that does not exist, so it says nothing about whether an
  // attribute was stored.
  EXPECT_EQ(UAGRestoreEA("/nonexistent", "user.x", "v", 1, 0), 0);
}

}  // namespace
