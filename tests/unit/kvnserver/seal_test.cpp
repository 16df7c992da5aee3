// Sealed media files: what is written reads back byte for byte at any
// position, whatever the session's length against the chunk size, and a
// chunk is only opened as the one it was sealed as.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "tools/kvnserver/media.h"
#include "tools/kvnserver/seal.h"

namespace {

// Neighbouring fills differ in every byte of both media and storeId: media starts 1, 2, 3 for fill
// 1 and 2, 3, 4 for fill 2.
kvn::SealKey TestKey(uint8_t fill) {
  kvn::SealKey k;
  for (size_t i = 0; i < sizeof k.media; ++i) k.media[i] = uint8_t(fill + i);
  for (size_t i = 0; i < sizeof k.storeId; ++i) k.storeId[i] = uint8_t(fill * 3 + i);
  return k;
}

// Repeatable pseudo-random bytes from a generator that wraps at 32 bits. The bytes repeat only
// after 2^24 of them, so data returned from a wrong position shows up as a mismatch.
std::vector<uint8_t> Stream(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 12345;
  for (uint8_t& b : v) b = uint8_t((x = x * 1103515245 + 12345) >> 16);
  return v;
}

TEST(SealedMedia, WhatIsWrittenReadsBackAtAnyPosition) {
  // sodium_init gives 1 when an earlier test in this process already ran it, so only a negative
  // result is a failure.
  ASSERT_GE(sodium_init(), 0);
  const kvn::SealKey key = TestKey(1);
  constexpr size_t C = kvn::kSealChunk;
  // Lengths around the chunk and the writer's 1 MiB buffer.
  for (size_t n : {size_t(0), size_t(1), C - 1, C, C + 1, size_t(1 << 20), size_t((1 << 20) + 7), 3 * C + 100}) {
    SCOPED_TRACE(n);
    dztest::TempDir dir;
    const std::string path = dir / "s.kvn";
    const std::vector<uint8_t> data = Stream(n);
    kvn::MediaWriter w;
    ASSERT_TRUE(w.Open(path, &key, 7));
    // In uneven pieces, as packets arrive.
    for (size_t at = 0; at < n;) {
      // Pieces run 1000, 2000, 4000, 8000, 8223 and so on, never above 8776, with the last one cut
      // to what remains. For n = 0 nothing is appended at all.
      const size_t take = std::min<size_t>(n - at, 1000 + at % 7777);
      w.Append(data.data() + at, take);
      at += take;
    }
    ASSERT_TRUE(w.Close()) << w.error();
    EXPECT_EQ(w.written(), n);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    uint64_t plain = 0, chunks = 0;
    ASSERT_TRUE(kvn::SealedLayout(uint64_t(st.st_size), &plain, &chunks));
    EXPECT_EQ(plain, n);
    // An empty stream still takes one chunk, and C + 1 bytes take two. A non-empty length that is
    // a whole number of MiB is expected to take one chunk more, while the plain size stays n.
    EXPECT_EQ(chunks, std::max<uint64_t>(1, (n + C - 1) / C) + (n && n % (1 << 20) == 0 ? 1 : 0));

    kvn::MediaReader r;
    std::string err;
    ASSERT_TRUE(r.Open(path, &err, &key, 7)) << err;
    ASSERT_EQ(r.size(), n);
    // C - 3 makes the read cross a chunk boundary; with n = 3 * C + 100 it covers C - 3 to 3 * C +
    // 5 and so touches four chunks. The n test keeps n - 1 from wrapping on the empty stream.
    for (uint64_t at : {uint64_t(0), uint64_t(C - 3), uint64_t(C), uint64_t(2 * C + 5), uint64_t(n ? n - 1 : 0)}) {
      if (at >= n) continue;
      std::vector<uint8_t> got(std::min<size_t>(2 * C + 9, n - at));
      ASSERT_EQ(r.Read(at, got.data(), got.size()), long(got.size())) << at;
      EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + long(at))) << at;
    }
    uint8_t past = 0;
    // Reading at the very end gives 0 bytes, not an error; for n = 0 this is the only read made.
    EXPECT_EQ(r.Read(n, &past, 1), 0);
  }
}

TEST(SealedMedia, AChunkOpensOnlyAsTheOneItWasSealedAs) {
  ASSERT_GE(sodium_init(), 0);
  const kvn::SealKey key = TestKey(1), other = TestKey(2);
  const std::vector<uint8_t> plain = Stream(100);
  std::vector<uint8_t> sealed;
  kvn::SealChunk(key, 5, 9, false, plain.data(), plain.size(), &sealed);
  ASSERT_EQ(sealed.size(), plain.size() + kvn::kSealOverhead);
  std::vector<uint8_t> out(plain.size());
  // Opening with unchanged values must work first, or the refusals below would prove nothing.
  ASSERT_TRUE(kvn::OpenChunk(key, 5, 9, false, sealed.data(), sealed.size(), out.data()));
  EXPECT_EQ(out, plain);
  struct Case {
    const char* what;
    const kvn::SealKey* key;
    int64_t session;
    uint64_t index;
    bool last;
  } cases[] = {{"another key", &other, 5, 9, false},
               {"another session", &key, 6, 9, false},
               {"another place", &key, 5, 10, false},
               {"taken for the last chunk", &key, 5, 9, true}};
  // Each case departs from the sealing call in one argument only, over the same sealed bytes.
  for (const Case& c : cases)
    EXPECT_FALSE(kvn::OpenChunk(*c.key, c.session, c.index, c.last, sealed.data(), sealed.size(), out.data())) << c.what;
  for (size_t i : {size_t(0), size_t(30), sealed.size() - 1}) {
    std::vector<uint8_t> bad = sealed;
    // Flipping one bit in a fresh copy keeps the damage to a single byte each round.
    bad[i] ^= 1;
    EXPECT_FALSE(kvn::OpenChunk(key, 5, 9, false, bad.data(), bad.size(), out.data())) << "byte " << i;
  }
}

TEST(SealedMedia, AFileWithoutItsLastChunkOrOfAnotherSessionIsRefusedAtOpen) {
  ASSERT_GE(sodium_init(), 0);
  const kvn::SealKey key = TestKey(1);
  dztest::TempDir dir;
  const std::string path = dir / "s.kvn";
  // Four chunks, the last holding only 10 bytes.
  const std::vector<uint8_t> data = Stream(3 * kvn::kSealChunk + 10);
  {
    kvn::MediaWriter w;
    ASSERT_TRUE(w.Open(path, &key, 3));
    w.Append(data.data(), data.size());
    ASSERT_TRUE(w.Close());
  }
  std::string err;
  {
    kvn::MediaReader r;
    EXPECT_FALSE(r.Open(path, &err, &key, 4));
    EXPECT_NE(err.find("session 4"), std::string::npos) << err;
  }
  // Cut behind the third chunk: the third is not the last one.
  std::string bytes = dztest::ReadFile(path);
  // The cut falls exactly between chunks, so the three that remain are undamaged.
  dztest::WriteFile(path, bytes.substr(0, kvn::kSealFileHeader + 3 * (kvn::kSealChunk + kvn::kSealOverhead)));
  kvn::MediaReader r;
  EXPECT_FALSE(r.Open(path, &err, &key, 3));
  // err still held the session message from before, so this also shows that the failed Open
  // replaced it.
  EXPECT_NE(err.find("cut short"), std::string::npos) << err;
}

}  // namespace
