#include "transform/compress_pool.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "transform/compress.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Input(const char* kind, size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  if (strcmp(kind, "random") == 0) {
    for (auto& b : out) b = static_cast<unsigned char>(rng());
  } else if (strcmp(kind, "zeros") == 0) {
    // all zero
  } else {  // text-like: a few words, repeated out of order
    static const char* words[] = {"backup ", "session ", "/usr/lib ", "tape ", "restore\n", "0x4000 "};
    size_t i = 0;
    while (i < n) {
      const char* w = words[rng() % 6];
      for (const char* c = w; *c && i < n; ++c) out[i++] = static_cast<unsigned char>(*c);
    }
  }
  return out;
}

// Inflates one raw deflate block on its own.
Bytes Inflate(const unsigned char* p, unsigned n, size_t room) {
  Bytes out(room + 1);
  CMPBUF_STRUCT c{2, 1, unsigned(out.size()), n};
  EXPECT_EQ(DeCompressBuffer(&c, out.data(), p), CMP_OK);
  out.resize(c.osize);
  return out;
}

struct Block {
  Bytes bytes;
  int rc;
};

// Pushes `data` through a pool in blocks of `block` bytes, always keeping the
// pool as full as it goes, and collects the results in the order they come back.
std::vector<Block> RunPool(int workers, size_t block, int level, const Bytes& data) {
  CompressPool pool(workers, block);
  std::vector<Block> got;
  size_t at = 0;
  bool eof = false;
  for (;;) {
    while (!eof) {
      CompressJob* j = pool.Acquire();
      if (!j) break;
      j->n = std::min(block, data.size() - at);
      if (j->n) memcpy(j->in.data(), data.data() + at, j->n);
      at += j->n;
      pool.Submit(j, level);
      if (j->n < block) eof = true;
    }
    CompressJob* j = pool.Front();
    if (!j) break;
    got.push_back({Bytes(j->out.begin(), j->out.begin() + j->csize), j->rc});
    pool.Pop();
  }
  return got;
}

TEST(CompressPool, SameBytesWhateverTheWorkersAndAsCompressBuffer) {
  struct Case {
    const char* kind;
    size_t size;
    size_t block;
    int level;
  } cases[] = {
      {"text", 0, 65536, 1},           {"text", 1, 65536, 1},          {"text", 65536, 65536, 1},
      {"text", 1000000, 65536, 1},     {"text", 1000000, 16384, 6},    {"random", 700000, 65536, 1},
      {"zeros", 3 << 20, 1 << 20, 9},  {"text", 300001, 49100, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.size) + " in " + std::to_string(c.block) +
                 " level " + std::to_string(c.level));
    const Bytes data = Input(c.kind, c.size, 7);
    const auto one = RunPool(1, c.block, c.level, data);
    ASSERT_EQ(one.size(), c.size / c.block + 1);  // a last short (maybe empty) block
    for (int workers : {2, 3, 8}) {
      const auto many = RunPool(workers, c.block, c.level, data);
      ASSERT_EQ(many.size(), one.size()) << workers << " workers";
      for (size_t i = 0; i < one.size(); ++i) {
        ASSERT_EQ(many[i].rc, CMP_OK);
        ASSERT_EQ(many[i].bytes, one[i].bytes) << "block " << i << " with " << workers << " workers";
      }
    }
    // Every block is a deflate stream of its own that gives back its slice,
    // and it is the block the one-at-a-time compressor writes.
    for (size_t i = 0; i < one.size(); ++i) {
      const size_t from = i * c.block, n = std::min(c.block, c.size - from);
      const Bytes slice(data.begin() + long(from), data.begin() + long(from + n));
      if (n == 0) {
        EXPECT_TRUE(one[i].bytes.empty());
        continue;
      }
      EXPECT_EQ(Inflate(one[i].bytes.data(), unsigned(one[i].bytes.size()), n), slice) << "block " << i;
      Bytes ref(CompressBound(unsigned(n)));
      CMPBUF_STRUCT cmp{2, c.level, unsigned(n), 0};
      ASSERT_EQ(CompressBuffer(&cmp, ref.data(), slice.data(), unsigned(ref.size())), CMP_OK);
      ref.resize(cmp.csize);
      EXPECT_EQ(one[i].bytes, ref) << "block " << i;
    }
  }
}

TEST(CompressPool, BoundedAndReusable) {
  CompressPool pool(4, 16384);
  std::vector<CompressJob*> held;
  while (CompressJob* j = pool.Acquire()) {
    j->n = 16384;
    memset(j->in.data(), 'a', j->n);
    pool.Submit(j, 1);
    held.push_back(j);
  }
  EXPECT_EQ(held.size(), pool.Depth());
  EXPECT_EQ(pool.Pending(), pool.Depth());
  // Results come back in the order submitted; a freed job is handed out again.
  EXPECT_EQ(pool.Front(), held[0]);
  pool.Pop();
  EXPECT_EQ(pool.Acquire(), held[0]);
  pool.Drain();
  EXPECT_EQ(pool.Pending(), 0u);
  EXPECT_EQ(pool.Front(), nullptr);
}

TEST(CompressPool, WorkersOptionAndDefault) {
  const int saved = api_compressWorkers;
  api_compressWorkers = 0;
  EXPECT_GE(CompressWorkers(), 1);
  EXPECT_LE(CompressWorkers(), kDefaultCompressWorkers);
  api_compressWorkers = 3;
  EXPECT_EQ(CompressWorkers(), 3);
  api_compressWorkers = saved;
}

}  // namespace
