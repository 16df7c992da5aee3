/*
 * Runs generated data through the block compressor and decompressor, then reads the result back
 * both through the project's own call and through plain zlib, so that an error shared by both
 * directions still shows. The generators take fixed seeds, which makes a failing block
 * reproducible. The pool of deflate streams is global state, seen here as MaxHashNum and
 * CurrentHashHead, and lzerror is global too. The Compression fixture therefore builds the pool
 * before each of its tests and removes it afterwards, while the CompressionPool tests size it
 * themselves, one of them in a forked child because it lowers the address-space limit.
 */
#include "transform/compress.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Text-like data: words from a small vocabulary with line breaks, compresses well.
Bytes TextLike(size_t n, unsigned seed) {
  static const char* words[] = {"backup", "restore", "session", "/usr/local/lib", "tape", "chunk",
                                "the", "of", "file", "directory", "0x4000", "compare", "\n"};
  std::mt19937 rng(seed);
  Bytes out;
  // Whole words are appended, so the loop can overshoot n; the resize below cuts the last word to
  // land on the exact size.
  while (out.size() < n) {
    const char* w = words[rng() % (sizeof words / sizeof words[0])];
    out.insert(out.end(), w, w + strlen(w));
    out.push_back(' ');
  }
  out.resize(n);
  return out;
}

// Uniform noise from a fixed seed: deflate finds nothing to shorten, so the block headers make the
// output longer than the input.
Bytes Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<unsigned char>(rng());
  return out;
}

// Binary-like: runs, small integers and some noise, like executables and databases.
Bytes BinaryLike(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    switch (rng() % 3) {
      // The run is 0 to 63 zeros long; a run of 0 adds nothing and the loop simply draws again.
      case 0: out.insert(out.end(), rng() % 64, 0); break;
      case 1:
        for (int i = 0; i < 16; ++i) out.push_back(static_cast<unsigned char>(rng() % 8));
        break;
      default: out.push_back(static_cast<unsigned char>(rng())); break;
    }
  }
  out.resize(n);
  return out;
}

// Inflates with zlib directly, as any other raw deflate reader would.
bool IndependentInflate(const Bytes& deflated, Bytes* out) {
  z_stream zs{};
  // Negative window bits tell zlib to expect raw deflate data, with no header or checksum, and a
  // 32 KB window.
  if (inflateInit2(&zs, -15) != Z_OK) return false;
  out->clear();
  unsigned char buf[16384];
  zs.next_in = const_cast<Bytef*>(deflated.data());
  zs.avail_in = static_cast<uInt>(deflated.size());
  int rc;
  // Each round drains up to 16 KB. Input that stops early makes inflate return something other
  // than Z_OK, so the loop ends instead of spinning.
  do {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out->insert(out->end(), buf, buf + (sizeof buf - zs.avail_out));
  } while (rc == Z_OK);
  // Reaching the end marker is not enough: leftover input would mean that the compressor reported
  // more bytes than its stream has.
  bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return whole;
}

// Compresses through the API into a writer-sized buffer.
int Compress(const Bytes& in, int type, int level, Bytes* out) {
  CMPBUF_STRUCT c{type, level, static_cast<unsigned>(in.size()), 0};
  out->assign(CMP_WRITER_BUFSIZE, 0);
  int rc = CompressBuffer(&c, out->data(), in.data(), static_cast<unsigned>(out->size()));
  // On success the call has put the compressed length in csize, and the buffer is cut to it; on
  // failure the caller gets an empty vector, never the zero-filled buffer.
  out->resize(rc == 0 ? c.csize : 0);
  return rc;
}

// Passes the capacity in osize and reads the produced length back from the same field. The extra
// guard byte also keeps the output pointer valid when room is 0.
int Decompress(const Bytes& deflated, unsigned room, Bytes* out, int type = 2) {
  CMPBUF_STRUCT c{type, 1, room, static_cast<unsigned>(deflated.size())};
  out->assign(room + 1, 0xA5);  // one guard byte past the room
  int rc = DeCompressBuffer(&c, out->data(), deflated.data());
  EXPECT_EQ(out->back(), 0xA5) << "wrote past osize";
  // This must follow the guard check, since the resize normally cuts the guard byte off.
  out->resize(c.osize);
  return rc;
}

class Compression : public ::testing::Test {
 protected:
  // Four streams, so that tests with more blocks than that also go round the pool. Nothing here
  // may rely on a pool left behind by an earlier test.
  void SetUp() override { ASSERT_EQ(SetCompHashTable(4), 0); }
  void TearDown() override { RemoveCompHashTable(); }
};

struct DataCase {
  const char* name;
  Bytes data;
  bool expandable;  // incompressible: the stream comes out longer than the input
};

// Empty and one-byte inputs count as expandable because even the smallest deflate stream needs a
// block header and an end code: an empty input already takes two bytes.
std::vector<DataCase> DataCases() {
  return {
      {"empty", {}, true},
      {"one byte", {'x'}, true},
      {"text 64K", TextLike(65536, 1), false},
      {"binary 64K", BinaryLike(65536, 2), false},
      {"zeros 64K", Bytes(65536, 0), false},
      {"random 64K", Random(65536, 3), true},
      {"text 300K", TextLike(300000, 4), false},
  };
}

// Seven inputs, two types and nine levels make 126 streams, each read by zlib first and by the
// project's decompressor second, so a failure tells which side is at fault.
TEST_F(Compression, EveryTypeAndLevelInflatesIndependentlyAndRoundTrips) {
  for (const auto& dc : DataCases()) {
    for (int type : {1, 2}) {
      for (int level = 1; level <= 9; ++level) {
        SCOPED_TRACE(std::string(dc.name) + " type " + std::to_string(type) + " level " + std::to_string(level));
        Bytes z, back;
        ASSERT_EQ(Compress(dc.data, type, level, &z), 0);
        ASSERT_EQ(lzerror, 0);
        // Callers size their output with CompressBound, so no stream may exceed it, not even for
        // incompressible data.
        ASSERT_LE(z.size(), CompressBound(static_cast<unsigned>(dc.data.size())));
        // Both directions are checked. Compressible data must shrink below half, for example 65536
        // bytes to under 32768, which a compressor that merely stored its input would fail.
        if (dc.expandable)
          EXPECT_GT(z.size(), dc.data.size());
        else
          EXPECT_LT(z.size(), dc.data.size() / 2);
        ASSERT_TRUE(IndependentInflate(z, &back));
        EXPECT_TRUE(back == dc.data);
        ASSERT_EQ(Decompress(z, static_cast<unsigned>(dc.data.size()), &back), 0);
        EXPECT_TRUE(back == dc.data);
      }
    }
  }
}

TEST_F(Compression, PythonZlibReadsTheBlocks) {
  if (system("python3 -c 'import zlib' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3 with zlib";
  dztest::TempDir dir;
  std::vector<DataCase> cases = DataCases();
  for (size_t i = 0; i < cases.size(); ++i) {
    Bytes z;
    // The level moves with the case number, so the seven cases cover levels 1 to 7 without running
    // every combination through Python.
    ASSERT_EQ(Compress(cases[i].data, 2, 1 + int(i % 9), &z), 0);
    dztest::WriteFile(dir / ("plain" + std::to_string(i)), std::string(cases[i].data.begin(), cases[i].data.end()));
    dztest::WriteFile(dir / ("z" + std::to_string(i)), std::string(z.begin(), z.end()));
  }
  // The script gets the directory and the number of blocks as arguments and stops at the first
  // block that differs, so "ok" is printed only after all of them match.
  std::string script =
      "import sys, zlib\n"
      "d, n = sys.argv[1], int(sys.argv[2])\n"
      "for i in range(n):\n"
      "    z = open('%s/z%d' % (d, i), 'rb').read()\n"
      "    p = open('%s/plain%d' % (d, i), 'rb').read()\n"
      "    if zlib.decompress(z, -15) != p: sys.exit('block %d differs' % i)\n"
      "print('ok')\n";
  auto r = dztest::Run({"/usr/bin/env", "python3", "-c", script, dir.path(), std::to_string(cases.size())}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

// The two entry points differ on an unknown type: CompressBuffer rewrites it to 2 in the caller's
// structure and goes on, while CompressZIPBuffer refuses it and leaves the field alone.
TEST_F(Compression, ParameterErrors) {
  const Bytes in = TextLike(4096, 5);
  struct Case {
    const char* name;
    int type, level;
    bool viaZip;       // CompressZIPBuffer instead of CompressBuffer
    int rc;
    int typeAfter;
  } cases[] = {
      {"level 0", 2, 0, false, CMP_BAD_PARAM, 2},
      {"level 10", 2, 10, false, CMP_BAD_PARAM, 2},
      {"level -1", 1, -1, true, CMP_BAD_PARAM, 1},
      {"type 7 is replaced by 2", 7, 1, false, CMP_OK, 2},
      {"type 0 is replaced by 2", 0, 6, false, CMP_OK, 2},
      {"type 7 refused by the ZIP call", 7, 1, true, CMP_BAD_PARAM, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The odd starting csize shows whether a refused call really resets the field to 0 rather than
    // leaving it as it was.
    CMPBUF_STRUCT cmp{c.type, c.level, static_cast<unsigned>(in.size()), 12345};
    // Filled with a marker byte, so that a refused call can be shown to have written nothing at
    // all.
    Bytes out(CompressBound(4096), 0xEE);
    int rc = c.viaZip ? CompressZIPBuffer(&cmp, out.data(), in.data(), static_cast<unsigned>(out.size()))
                      : CompressBuffer(&cmp, out.data(), in.data(), static_cast<unsigned>(out.size()));
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(lzerror, c.rc);
    EXPECT_EQ(cmp.ztype, c.typeAfter);
    if (rc == CMP_OK) {
      Bytes z(out.begin(), out.begin() + cmp.csize), back;
      ASSERT_TRUE(IndependentInflate(z, &back));
      EXPECT_TRUE(back == in);
    } else {
      EXPECT_EQ(cmp.csize, 0u);
      EXPECT_EQ(std::count(out.begin(), out.end(), 0xEE), static_cast<long>(out.size())) << "output written";
    }
  }
}

TEST_F(Compression, OutputTooSmallFailsWithoutOverrun) {
  for (const auto& data : {TextLike(65536, 6), Random(65536, 7)}) {
    Bytes z;
    ASSERT_EQ(Compress(data, 2, 1, &z), 0);
    // From no room at all to one byte short of the full stream, the tightest case, where only the
    // very last byte does not fit.
    for (unsigned room : {0u, 1u, static_cast<unsigned>(z.size() / 2), static_cast<unsigned>(z.size() - 1)}) {
      SCOPED_TRACE(room);
      // Sixteen marker bytes follow the permitted room. Bytes inside the room may hold partial
      // output after a failure, so only those past it are checked below.
      Bytes out(room + 16, 0x5A);
      CMPBUF_STRUCT c{2, 1, static_cast<unsigned>(data.size()), 0};
      EXPECT_EQ(CompressBuffer(&c, out.data(), data.data(), room), CMP_FAILED);
      EXPECT_EQ(lzerror, CMP_FAILED);
      EXPECT_EQ(c.csize, 0u);
      for (size_t i = room; i < out.size(); ++i) ASSERT_EQ(out[i], 0x5A) << "byte " << i;
    }
    // The next block on the same pool is not disturbed by the failure.
    Bytes again;
    ASSERT_EQ(Compress(data, 2, 1, &again), 0);
    EXPECT_TRUE(again == z);
  }
}

// Raw deflate streams made by hand or by another writer.
TEST(Decompression, StreamsAndErrors) {
  const Bytes text = TextLike(10000, 8);
  Bytes good;
  {
    // Written by plain zlib in several deflate blocks with a flush between:
    // the reader must not depend on our compressor's choices.
    z_stream zs{};
    ASSERT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_FILTERED), Z_OK);
    // The full flush between the halves adds bytes that the bound for a single stream does not
    // count, hence the extra 64.
    good.resize(CompressBound(10000) + 64);
    zs.next_out = good.data();
    zs.avail_out = static_cast<uInt>(good.size());
    zs.next_in = const_cast<Bytef*>(text.data());
    zs.avail_in = 5000;
    ASSERT_EQ(deflate(&zs, Z_FULL_FLUSH), Z_OK);
    // zlib has moved next_in past the first 5000 bytes, so only the count is set again for the
    // second half.
    zs.avail_in = 5000;
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    good.resize(zs.total_out);
    deflateEnd(&zs);
  }
  Bytes truncated(good.begin(), good.begin() + good.size() / 2);
  Bytes trailing = good;
  trailing.insert(trailing.end(), {1, 2, 3});
  // A stored block: the length 3, low byte first, then its ones' complement, then the bytes
  // themselves. The lowest bit of the first byte marks the final block and is all that differs
  // from the next stream.
  const Bytes storedNotFinal = {0x00, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'};
  const Bytes storedFinal = {0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'};
  const Bytes badStoredLength = {0x01, 0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c'};
  const Bytes reservedType = {0x07, 0x00};
  const Bytes emptyFixed = {0x03, 0x00};

  // Also serves the empty block, where no byte is compared but a non-null pointer makes the test
  // check that the produced length is 0.
  const unsigned char* abc = reinterpret_cast<const unsigned char*>("abc");
  struct Case {
    const char* name;
    const Bytes* in;
    unsigned room;
    int type;
    int rc;
    size_t produced;
    const unsigned char* expect;  // what the produced bytes must be, null: not checked
    bool whole;                   // taken by a restore as a block of `room` bytes
  } cases[] = {
      {"multi-block stream", &good, 10000, 2, CMP_OK, 10000, text.data(), true},
      {"room larger than content", &good, 20000, 1, CMP_OK, 10000, text.data(), false},
      {"bytes after the final block are ignored", &trailing, 10000, 2, CMP_OK, 10000, text.data(), true},
      {"osize smaller than content", &good, 9999, 2, CMP_INCOMPLETE, 9999, text.data(), false},
      {"truncated stream", &truncated, 10000, 2, CMP_INCOMPLETE, 0, nullptr, false},
      {"no final block", &storedNotFinal, 3, 2, CMP_INCOMPLETE, 3, abc, false},
      {"stored final block", &storedFinal, 3, 2, CMP_OK, 3, abc, true},
      {"stored length check fails", &badStoredLength, 100, 2, CMP_FAILED, 0, nullptr, false},
      {"reserved block type", &reservedType, 100, 2, CMP_FAILED, 0, nullptr, false},
      {"empty block into no room", &emptyFixed, 0, 2, CMP_OK, 0, abc, true},
      {"type 7", &good, 10000, 7, CMP_NO_MEMORY, 0, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    EXPECT_EQ(Decompress(*c.in, c.room, &out, c.type), c.rc);
    EXPECT_EQ(lzerror, c.rc);
    // CMP_OK alone does not make a block whole. In the case with room for 20000 the stream ends
    // properly after 10000 bytes, yet a restore expecting 20000 must reject it.
    EXPECT_EQ(InflatedBlockDamage(c.rc, unsigned(out.size()), c.room) == nullptr, c.whole);
    if (c.expect != nullptr) {
      EXPECT_EQ(out.size(), c.produced);
      EXPECT_TRUE(std::equal(out.begin(), out.end(), c.expect));
    }
  }

  // Null pointers are reported as CMP_FAILED and not followed, whichever of the two buffers is
  // missing.
  CMPBUF_STRUCT c{2, 1, 100, 2};
  unsigned char out[100];
  EXPECT_EQ(DeCompressBuffer(&c, nullptr, emptyFixed.data()), CMP_FAILED);
  EXPECT_EQ(DeCompressBuffer(&c, out, nullptr), CMP_FAILED);
}

TEST(CompressionPool, SizeClampAndRotation) {
  // Requests below 1 become 1 and those above 80 become 80. Each new table also starts with the
  // head at -1, so that the first block lands on stream 0.
  struct {
    int asked, got;
  } sizes[] = {{1, 1}, {3, 3}, {0, 1}, {-5, 1}, {80, 80}, {200, 80}};
  for (auto s : sizes) {
    EXPECT_EQ(SetCompHashTable(s.asked), 0);
    EXPECT_EQ(MaxHashNum, s.got) << s.asked;
    EXPECT_EQ(CurrentHashHead, -1);
  }

  ASSERT_EQ(SetCompHashTable(3), 0);
  const Bytes block = TextLike(20000, 9);
  Bytes first;
  // Seven blocks on three streams visit 0, 1, 2, 0, 1, 2, 0. The level changes each time too, so a
  // stream has to take new settings when it is reused.
  for (int i = 0; i < 7; ++i) {
    Bytes z;
    ASSERT_EQ(Compress(block, 2, 1 + i, &z), 0);
    EXPECT_EQ(CurrentHashHead, i % 3) << "block " << i;
  }
  // Blocks share no history: a block compresses to the same bytes whichever
  // stream it lands on and whatever came before.
  for (int i = 0; i < 4; ++i) {
    Bytes z;
    ASSERT_EQ(Compress(block, 2, 1, &z), 0);
    if (i == 0)
      first = z;
    else
      EXPECT_TRUE(z == first) << "block " << i;
  }

  RemoveCompHashTable();
  EXPECT_EQ(MaxHashNum, 0);
  EXPECT_EQ(CurrentHashHead, -1);
  Bytes z, back;
  // With the pool removed a block still compresses to the same bytes, and the head stays at -1
  // because no pooled stream is used.
  ASSERT_EQ(Compress(block, 2, 1, &z), 0) << "compression without a pool";
  EXPECT_TRUE(z == first);
  EXPECT_EQ(CurrentHashHead, -1);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a predefined macro and Clang through __has_feature, so both
// forms are tested.
#define DZ_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DZ_UNDER_ASAN 1
#endif
#endif

// With memory for only a few areas, the pool takes what it can get.
TEST(CompressionPool, ShortMemoryGivesFewerAreas) {
#ifdef DZ_UNDER_ASAN
  GTEST_SKIP() << "address-space limits do not mix with the sanitizer's shadow memory";
#else
  // The lowered limit cannot be raised again by an ordinary process, so it is set in a child and
  // the rest of the tests keep their memory.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A deflate stream with a 32 KB window and 2^15 hash heads takes about
    // 256 KB; give back the free heap, then allow room for about ten more.
    constexpr long kPerArea = 262144 + 8192;
    // Allocated before the size is measured, so these buffers do not eat into the allowance meant
    // for the pool.
    Bytes in = TextLike(65536, 10), out(CompressBound(65536));
    malloc_trim(0);
    std::ifstream status("/proc/self/status");
    long vmsize = 0;
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmSize:", 0) == 0) vmsize = std::stol(line.substr(7)) * 1024;
    // Each step has its own exit code, 10 to 14, which is how the parent's last check tells where
    // the child stopped.
    if (vmsize <= 0) _exit(10);
    rlimit lim{};
    // Ten areas of 270336 bytes allow about 2.7 MB of growth, far less than 80 areas need.
    lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(vmsize + 10 * kPerArea);
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(11);
    if (SetCompHashTable(80) != 0) _exit(12);
    fprintf(stderr, "pool under the limit: %d areas\n", MaxHashNum);
    if (MaxHashNum < 1 || MaxHashNum >= 80) _exit(13);
    // Compression still works on what was had.
    CMPBUF_STRUCT c{2, 1, 65536, 0};
    if (CompressBuffer(&c, out.data(), in.data(), static_cast<unsigned>(out.size())) != 0) _exit(14);
    // _exit skips the exit handlers and buffered output inherited from the parent, so the child
    // does not report test results of its own.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// The level alone decides the flag: level 0 with type 2 is still off, although the type is stored
// and can be read back.
TEST(CompressionSettings, OnExactlyWhenLevelIsNonZero) {
  struct {
    int level, type;
    unsigned char on;
  } cases[] = {{1, 2, 1}, {0, 0, 0}, {0, 2, 0}, {9, 1, 1}};
  for (auto c : cases) {
    SetCompressionVar(c.level, c.type);
    EXPECT_EQ(api_COMPFlag, c.on);
    EXPECT_EQ(GetCompressionLevel(), c.level);
    EXPECT_EQ(GetCompressionType(), c.type);
  }
  // The settings are global, so they are put back to off for whatever test runs next in this
  // process.
  SetCompressionVar(0, 0);
}

}  // namespace
