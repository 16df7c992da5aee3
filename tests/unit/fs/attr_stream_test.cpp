/*
 * Checks how inode flags and extended attributes become attribute streams, how those are read
 * back, and how they are applied to files. The first tests work on byte vectors: append functions
 * build streams, ReadAttrStream splits them, and TakeAttrStream collects them in an
 * AttrStreamState until EndAttrStreams closes the sequence. The later ones use real files, with
 * callbacks that store what the writers emit in the global cap. An attribute is a name stream
 * followed by its value stream, so the order of calls matters throughout. Tests that need root or
 * a particular file system skip themselves when they cannot have it.
 */
#include "fs/attr_stream.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/settings.h"
#include "platform/file_flags.h"
#include "platform/xattr.h"
#include "support/test_support.h"
#include "unit/fs/fs_fixture.h"
#include "unit/platform/flag_fs.h"

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(AttrStreamLayout, FileFlagsStreamBytes) {
  std::vector<uint8_t> out;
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
  // The header takes 32 bytes and the flag word 4, so the stream is 36 bytes long and needs no
  // padding.
  EXPECT_EQ(out.size(), FILE_FLAGS_STREAM_BYTES);
}

TEST(AttrStreamLayout, StreamsRoundTripByteForByte) {
  std::vector<uint8_t> in;
  AppendFileFlagsStream(in, SF_IMMUTABLE);
  // The value lengths 0, 1, 3, 4 and 5 need 0, 3, 1, 0 and 3 bytes of padding. The last value
  // contains a zero byte, so its length is given explicitly; a value must not be cut there.
  struct Attr {
    const char* name;
    std::string value;
  } attrs[] = {{"user.a", ""}, {"user.mime_type", "t"}, {"security.x", "abc"}, {"user.b", "four"},
               {"trusted.zz", std::string("fi\0ve", 5)}};
  for (const Attr& a : attrs) AppendEAStreams(in, a.name, Bytes(a.value));
  ASSERT_EQ(in.size() % 4, 0u);

  std::vector<uint8_t> again;
  AttrStreamState st;
  std::span<const uint8_t> rest(in);
  while (!rest.empty()) {
    AttrStreamView v;
    // The result is the length of the whole stream with header and padding, which is the step to
    // the next one. Asserting that it is positive also keeps the loop from standing still or from
    // using -1 as an offset.
    long n = ReadAttrStream(rest, &v);
    ASSERT_GT(n, 0);
    // The stream is rebuilt from its kind and data alone, so the comparison with the input also
    // covers the header fields and padding that the view does not hand on.
    AppendAttrStream(again, v.sh.dwStreamAttributes, v.data);
    ASSERT_EQ(TakeAttrStream(v.sh, v.data, &st), 0);
    rest = rest.subspan(std::size_t(n));
  }
  EXPECT_EQ(EndAttrStreams(&st), 0);
  EXPECT_EQ(again, in);
  EXPECT_TRUE(st.haveFlags);
  EXPECT_EQ(st.flags, SF_IMMUTABLE);
  ASSERT_EQ(st.eas.items.size(), std::size(attrs));
  for (std::size_t i = 0; i < st.eas.items.size(); ++i) {
    EXPECT_EQ(st.eas.items[i].name, attrs[i].name);
    EXPECT_EQ(st.eas.items[i].value, attrs[i].value);
  }
  FreeAttrBuffers();
}

TEST(AttrStreamLayout, DamagedStreamsAreRefused) {
  std::vector<uint8_t> good;
  AppendEAStreams(good, "user.name", Bytes("value"));
  AttrStreamView v;
  // The name with its terminating zero is 10 bytes long and is padded to 12, so the first stream
  // takes 44 bytes although the value stream follows it.
  ASSERT_EQ(ReadAttrStream(good, &v), 32 + 12);

  auto damaged = [&](std::size_t at, uint8_t byte) {
    std::vector<uint8_t> d = good;
    d[at] = byte;
    return d;
  };
  // The cuts leave a header one byte short, a name one byte short, and a whole name without its
  // two padding bytes. The changed bytes follow the little-endian layout: byte 16 is the lowest of
  // the size's high word, so 1 there means 4 GiB, and byte 15 is the highest of the low word, so
  // 0x40 announces over 1 GiB.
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

// A kind may arrive byte-swapped, so 1 and 0x1000000 must mean the same. The values tested outside
// 1 to 4 in either order, including 0, count as access control.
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

TEST(AttrStreamRestore, ShortFlagsStream) {
  AttrStreamState st;
  STREAM_HEADER sh;
  MakeAttrStreamHeader(&sh, STREAM_ATTR_FILE_FLAGS, 3);
  const uint8_t three[] = {1, 0, 0};
  // A flag word that is too short gives -1, unlike a malformed name or value, which gives 1 and
  // lets the sequence go on.
  EXPECT_EQ(TakeAttrStream(sh, three, &st), -1);
  EXPECT_FALSE(st.haveFlags);
}

// Names and values come from the session: every malformed sequence is refused
// with its reason and leaves the attributes that were whole.
TEST(AttrStreamRestore, MalformedAttributeSequences) {
  struct Stream {
    uint32_t kind;
    std::string data;
  };
  const uint32_t N = STREAM_ATTR_EA_NAME, V = STREAM_ATTR_EA_VALUE;
  // These two values lie on either side of the limit: full is the longest value accepted, and big
  // is one byte longer.
  const std::string big(EA_VALUE_LIMIT + 1, 'v'), full(EA_VALUE_LIMIT, 'f');
  // Seventeen pairs, each with a value of 64 KiB. The case expects the first fifteen, with 983040
  // value bytes, to be kept and the remaining two to be refused.
  std::vector<Stream> tooMuch;
  for (int i = 0; i < 17; ++i) {
    // The terminating zero belongs to the stream's data and has to be added by hand, because a
    // std::string does not count its own.
    tooMuch.push_back({N, "user.n" + std::to_string(i) + std::string(1, '\0')});
    tooMuch.push_back({V, full});
  }
  // Only the last refusal is compared, as one fault can bring on another. A name without a
  // terminator is refused first, then its value finds no name waiting, and the message about the
  // value is the one that remains. The name lengths leave out the terminator: 5 + 250 = 255 is
  // accepted, 5 + 251 = 256 is not.
  struct Case {
    const char* what;
    std::vector<Stream> streams;
    std::string problem;  // the last refusal ("" for none)
    std::size_t kept;     // attributes taken
  } cases[] = {
      {"whole", {{N, std::string("user.a\0", 7)}, {V, "1"}, {N, std::string("user.b\0", 7)}, {V, ""}}, "", 2},
      {"value without a name", {{V, "orphan"}}, "an attribute value without its name", 0},
      {"value after a taken pair", {{N, std::string("user.a\0", 7)}, {V, "1"}, {V, "2"}},
       "an attribute value without its name", 1},
      {"name without its value", {{N, std::string("user.a\0", 7)}, {N, std::string("user.b\0", 7)}, {V, "b"}},
       "an attribute name without its value", 1},
      {"name without its value at the end", {{N, std::string("user.a\0", 7)}},
       "an attribute name without its value", 0},
      {"no terminator", {{N, "user.a"}, {V, "1"}}, "an attribute value without its name", 0},
      {"bytes after the terminator", {{N, std::string("user.a\0xy", 9)}, {V, "1"}},
       "an attribute value without its name", 0},
      {"empty name", {{N, std::string(1, '\0')}, {V, "1"}}, "an attribute value without its name", 0},
      {"empty name stream", {{N, ""}}, "an attribute name without its terminating zero byte", 0},
      {"name of 256 bytes", {{N, "user." + std::string(251, 'n') + std::string(1, '\0')}},
       "an attribute name longer than 255 bytes", 0},
      {"name of 255 bytes", {{N, "user." + std::string(250, 'n') + std::string(1, '\0')}, {V, "1"}}, "", 1},
      {"value over 64 KiB", {{N, std::string("user.a\0", 7)}, {V, big}}, "an attribute value longer than 64 KiB", 0},
      {"value of 64 KiB", {{N, std::string("user.a\0", 7)}, {V, full}}, "", 1},
      {"more than an object carries", tooMuch, "more attribute bytes than an object may carry", 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AttrStreamState st;
    std::string last;
    std::vector<std::string> problems;
    for (const Stream& s : c.streams) {
      STREAM_HEADER sh;
      MakeAttrStreamHeader(&sh, s.kind, uint32_t(s.data.size()));
      const int r = TakeAttrStream(sh, Bytes(s.data), &st);
      ASSERT_GE(r, 0);
      // The reason must be set exactly when the stream is refused, so a stream that is taken also
      // has to clear the reason left by the one before.
      EXPECT_EQ(r == 1, !st.problem.empty());
      if (r == 1) problems.push_back(st.problem);
    }
    // A name still waiting for its value can be noticed only once the sequence ends.
    if (EndAttrStreams(&st) == 1) problems.push_back(st.problem);
    EXPECT_EQ(problems.empty() ? "" : problems.back(), c.problem);
    EXPECT_EQ(st.eas.items.size(), c.kept);
    EXPECT_LE(st.eas.bytes, EA_OBJECT_LIMIT);
  }
  // The name that lost its value is reported when the next name arrives.
  AttrStreamState st;
  STREAM_HEADER sh;
  MakeAttrStreamHeader(&sh, N, 7);
  ASSERT_EQ(TakeAttrStream(sh, Bytes(std::string("user.a\0", 7)), &st), 0);
  // The result 1 is about user.a; user.b itself is accepted and now waits for a value. That is why
  // the next name reports a lost value again.
  EXPECT_EQ(TakeAttrStream(sh, Bytes(std::string("user.b\0", 7)), &st), 1);
  EXPECT_EQ(st.problem, "an attribute name without its value");
  // Both faults of a name that came instead of a value are told.
  EXPECT_EQ(TakeAttrStream(sh, Bytes("user.c"), &st), 1);
  EXPECT_EQ(st.problem, "an attribute name without its value; an attribute name without its terminating zero byte");
  FreeAttrBuffers();
}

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
  // One byte more than the capacity adds a second block of 512. The buffer may move at this point,
  // so the old pointer is no longer compared, but the contents must have been carried over.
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
// The callbacks receive no context argument, so what they collect has to live in a global. SetUp
// empties it before each test.
Captured cap;
int CaptureHeader(const STREAM_HEADER* sh) {
  // A refused header is not recorded, so a test can tell that nothing was written after the
  // failure.
  if (cap.failHeader) return -1;
  cap.headers.push_back(*sh);
  return 0;
}
int CaptureBuffer(const void* p, uint32_t n) {
  auto b = static_cast<const uint8_t*>(p);
  // The bytes are copied, so the checks do not depend on how long the writer keeps its buffer.
  cap.buffers.emplace_back(b, b + n);
  return 0;
}

class AttrCapture : public fstest::FsTest {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    cap = Captured{};
    debugLevel = 4;
  }
  void TearDown() override {
    for (const std::string& p : flagged_) SetFileFlags(p.c_str(), 0);
    FsTest::TearDown();
  }
  // Captures the flags stream of path; the flag word, or -1 when none was written.
  long Capture(const std::string& path) {
    // Each call starts from empty lists but leaves failHeader alone.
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
    // -2 stands for a stream of the wrong shape, so that it is not mistaken for -1, no stream at
    // all.
    if (cap.buffers.size() != 1 || cap.buffers[0].size() != 4) return -2;
    const auto& b = cap.buffers[0];
    // The bytes are joined as an unsigned 32-bit word before widening. With a 64-bit long, even a
    // word with its top bit set stays positive and cannot look like -1 or -2.
    return long(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
  }
  std::vector<std::string> flagged_;
};

TEST_F(AttrCapture, FlagsOfFilesDirectoriesAndLinkTargets) {
  dztest::TempDir dir;
  // Without inode flags in this directory, SetFileFlags below could not succeed, so the test is
  // skipped rather than failed.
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
  // The word is captured afresh from the source file and then read back from the copy with
  // GetFileFlags, so this check does not rest on the capture code alone.
  ASSERT_EQ(UAGRestoreSpecificAttr(copy.c_str(), uint32_t(Capture(file))), 0);
  uint32_t got = 0;
  ASSERT_EQ(GetFileFlags(copy.c_str(), &got), 0);
  EXPECT_EQ(got, UF_NODUMP);

  // A failing header write leaves out the data too, and the object goes on.
  cap = Captured{};
  cap.failHeader = 1;
  // The capture returns 0 even though the header could not be written: losing the flags must not
  // fail the whole object.
  EXPECT_EQ(UAGBackupSpecificAttrTo(file.c_str(), CaptureHeader, CaptureBuffer), 0);
  EXPECT_TRUE(cap.buffers.empty());
  EXPECT_TRUE(Logged("(UAGBackupSpecificAttr) MyPackStreamHeader failed")) << Log();
}

TEST_F(AttrCapture, NoStreamWithoutFlagsToRead) {
  dztest::TempDir dir;
  std::string fifo = dir / "fifo", dangling = dir / "dangling";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(symlink("nowhere", dangling.c_str()), 0);
  // None of these has flags to read: a FIFO, a link whose target is missing, and a path that does
  // not exist. Capture also checks that the call itself succeeds for each of them.
  for (const std::string& p : {fifo, dangling, dir / "vanished"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(Capture(p), -1);
  }
  EXPECT_TRUE(Logged("(UAGBackupSpecificAttr) stat failed when get flag(FreeBSD).")) << Log();

  flagfs::FlaglessDir flagless;
  // A skip here gives up only the second half; the checks above have already run.
  if (!flagless.ok()) GTEST_SKIP() << flagless.reason();
  std::string f = flagless.path() + "/f";
  dztest::WriteFile(f, "data");
  EXPECT_EQ(Capture(f), -1);
  // Restoring flags onto a file system that refuses them keeps the file.
  chmod(f.c_str(), 0640);
  EXPECT_EQ(UAGRestoreSpecificAttr(f.c_str(), UF_NODUMP | SF_IMMUTABLE), 0);
  EXPECT_EQ(dztest::ReadFile(f), "data");
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  // The mode set before the restore has to survive the refused flags, just as the contents do.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(Logged("(UAGRestoreSpecificAttr) chflags file " + f + " failed")) << Log();
}

// ---- Extended attributes on real files ------------------------------------------------------

// Whether dir's file system keeps user attributes.
bool KeepsUserAttributes(const std::string& dir) {
  const std::string probe = dir + "/.probe";
  dztest::WriteFile(probe, "");
  const bool ok = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  unlink(probe.c_str());
  return ok;
}

EaList Listed(const std::string& path) {
  EaList eas;
  // A descriptor of -1 means that the attributes are read by path. A failure is recorded without
  // ending the test, and the list is returned as it stands.
  EXPECT_EQ(UAGCaptureEA(-1, path.c_str(), &eas), 0);
  return eas;
}

// A scratch directory in memory (tmpfs keeps values of up to 64 KiB; ext4 only
// what fits a block).
struct ShmDir {
  std::string p;
  ShmDir() {
    char tmpl[] = "/dev/shm/dzattr.XXXXXX";
    // When the directory cannot be made, p stays empty. Users have to check for that, and the
    // destructor then removes nothing.
    if (mkdtemp(tmpl)) p = tmpl;
  }
  ~ShmDir() {
    // The overload with an error code is used so that a failed removal does not throw out of the
    // destructor.
    std::error_code ec;
    if (!p.empty()) std::filesystem::remove_all(p, ec);
  }
  const std::string& path() const { return p; }
  std::string operator/(const std::string& n) const { return p + "/" + n; }
};

TEST_F(AttrCapture, ExtendedAttributesThroughTheStreams) {
  ShmDir dir;
  if (dir.path().empty() || !KeepsUserAttributes(dir.path())) GTEST_SKIP() << "no tmpfs with user attributes";
  const std::string file = dir / "f", copy = dir / "copy";
  dztest::WriteFile(file, "x");
  dztest::WriteFile(copy, "y");
  // The explicit length keeps the zero bytes at both ends of the binary value. The large one, at
  // 61440 bytes, stays under the limit of 64 KiB.
  const std::string binary("\0\1\xff\0", 4), large = std::string(60 * 1024, 'L');
  ASSERT_EQ(setxattr(file.c_str(), "user.empty", "", 0, 0), 0);
  ASSERT_EQ(setxattr(file.c_str(), "user.binary", binary.data(), binary.size(), 0), 0);
  ASSERT_EQ(setxattr(file.c_str(), "user.large", large.data(), large.size(), 0), 0);

  // The descriptor and the path give the same attributes.
  const int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EaList fromFd;
  ASSERT_EQ(UAGCaptureEA(fd, nullptr, &fromFd), 0);
  close(fd);
  const EaList fromPath = Listed(file);
  ASSERT_EQ(fromFd.items.size(), 3u);
  ASSERT_EQ(fromPath.items.size(), 3u);

  // Written as name/value pairs, read back, applied to another file.
  ASSERT_EQ(UAGWriteEAStreams(fromFd, CaptureHeader, CaptureBuffer), 0);
  // Three attributes give six streams, a name and a value for each, and the empty value has a
  // stream too. The loop below relies on the order: even positions are names, odd ones values.
  ASSERT_EQ(cap.headers.size(), 6u);
  ASSERT_EQ(cap.buffers.size(), 6u);
  AttrStreamState st;
  for (std::size_t i = 0; i < cap.headers.size(); ++i) {
    const STREAM_HEADER& sh = cap.headers[i];
    EXPECT_EQ(sh.dwStreamAttributes, i % 2 ? STREAM_ATTR_EA_VALUE : STREAM_ATTR_EA_NAME);
    const std::vector<uint8_t>& data = cap.buffers[i];
    EXPECT_EQ(data.size(), sh.dwStreamSizeLow);
    ASSERT_EQ(TakeAttrStream(sh, data, &st), 0);
  }
  ASSERT_EQ(UAGRestoreEAList(st.eas, -1, AT_FDCWD, copy.c_str(), copy.c_str()), 0);
  const EaList restored = Listed(copy);
  ASSERT_EQ(restored.items.size(), 3u);
  // Attributes are looked up by name because the two files need not list them in the same order.
  // An empty value gives a length of 0, so only a negative result is a failure.
  for (const EaEntry& e : fromPath.items) {
    char v[XATTR_VALUE_LIMIT];
    const ssize_t n = getxattr(copy.c_str(), e.name.c_str(), v, sizeof v);
    ASSERT_GE(n, 0) << e.name;
    EXPECT_EQ(std::string(v, size_t(n)), e.value) << e.name;
  }
  FreeAttrBuffers();
}

TEST_F(AttrCapture, LinksAreNotFollowed) {
  // Linux does not allow user attributes on a symbolic link, so the test needs one from the
  // trusted namespace, which only a privileged process can set.
  if (geteuid() != 0) GTEST_SKIP() << "trusted attributes of a link need root";
  dztest::TempDir dir;
  const std::string target = dir / "t", link = dir / "l";
  dztest::WriteFile(target, "x");
  ASSERT_EQ(symlink("t", link.c_str()), 0);
  if (setxattr(target.c_str(), "user.target", "t", 1, 0) != 0 ||
      lsetxattr(link.c_str(), "trusted.link", "l", 1, 0) != 0)
    GTEST_SKIP() << dir.path() << " keeps no such attributes";
  const EaList eas = Listed(link);
  // Exactly one entry shows that the link itself was read; following it would have brought
  // user.target. The flags stream behaves differently and takes the target's flags.
  ASSERT_EQ(eas.items.size(), 1u);
  EXPECT_EQ(eas.items[0].name, "trusted.link");

  // Set on a link in a directory by descriptor: the link, not its target.
  const std::string other = dir / "other";
  ASSERT_EQ(symlink("t", other.c_str()), 0);
  const int d = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(d, 0);
  EXPECT_EQ(UAGRestoreEAList(eas, -1, d, "other", other.c_str()), 0);
  close(d);
  char v[8];
  // The result is the length of the value, the single byte l. The check after it makes sure that
  // the link's target was left untouched.
  EXPECT_EQ(lgetxattr(other.c_str(), "trusted.link", v, sizeof v), 1);
  EXPECT_LT(getxattr(target.c_str(), "trusted.link", v, sizeof v), 0);
}

TEST_F(AttrCapture, RefusingFileSystemIsReportedOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting ramfs needs root";
  dztest::TempDir scratch;
  const std::string m = scratch / "ramfs";
  mkdir(m.c_str(), 0700);
  if (mount("none", m.c_str(), "ramfs", 0, nullptr) != 0) GTEST_SKIP() << "cannot mount ramfs";
  // Declared after scratch, this is destroyed first, so the file system is detached before the
  // directory around it is removed. That also holds when a skip or a failed assertion leaves the
  // test early.
  struct Unmount {
    std::string m;
    ~Unmount() { umount2(m.c_str(), MNT_DETACH); }
  } unmount{m};
  if (KeepsUserAttributes(m)) GTEST_SKIP() << "ramfs keeps user attributes on this kernel";
  // Refusals are remembered from one call to the next, so earlier ones have to be forgotten or the
  // single message expected here might not appear.
  ResetEARefusals();
  EaList eas;
  eas.add("user.a", "1");
  eas.add("user.b", "2");
  // Two attributes on each of two files give four chances to complain, yet one message is
  // expected, about the first attribute of the first file.
  for (const char* name : {"f1", "f2"}) {
    const std::string f = m + "/" + name;
    dztest::WriteFile(f, "data");
    EXPECT_EQ(UAGRestoreEAList(eas, -1, AT_FDCWD, f.c_str(), f.c_str()), 0) << "the object does not fail";
    EXPECT_EQ(dztest::ReadFile(f), "data");
  }
  const std::string log = Log();
  const std::string said = "does not keep extended attributes such as user.a";
  ASSERT_NE(log.find(m + "/f1: its file system " + "does not keep"), std::string::npos) << log;
  // The first and the last occurrence are at the same place only if the text appears once. The
  // assertion above has already ruled out that it is missing altogether.
  EXPECT_EQ(log.find(said), log.rfind(said)) << "once per file system\n" << log;

  // Any other refusal fails the object with the path and the reason.
  EaList bad;
  bad.add("user.x", "1");
  // The path used for the call and the name used in the message are separate arguments. They
  // differ here to show that the log names the object by the last one.
  EXPECT_EQ(UAGRestoreEAList(bad, -1, AT_FDCWD, (scratch / "missing").c_str(), "missing-one"), -1);
  EXPECT_TRUE(Logged("Cannot set the extended attribute user.x of missing-one (No such file or directory)")) << Log();
}

}  // namespace
