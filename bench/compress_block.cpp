// Block compression as the writers use it: 64 KB blocks, level 1, each block on
// its own. Compares, on the same bytes in one run, the agent's pooled
// compressor against plain zlib with a fresh raw stream per block, plain zlib
// reusing one stream with deflateReset, and `gzip -1` over the whole input.
//
//   bench_compress_block [megabytes]     (default 64)
//
// Prints throughput and compression ratios; the numbers that matter are the
// ratios between the rows, since absolute speed depends on the machine.
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "transform/compress.h"

namespace {

constexpr size_t kBlock = 65536;
using Clock = std::chrono::steady_clock;

// Mixed data, as a file system holds it: source and log text, binary records
// with small integers and padding, and already-compressed (random) stretches.
std::vector<unsigned char> MakeData(size_t n) {
  static const char* words[] = {"int", "return", "static", "const", "backup", "session", "for", "if",
                                "the", "value", "error:", "INFO", "2024-05-17", "/var/lib/", "0x1f",
                                "{", "}", ";", "\n", "\t", "user", "file", "size", "="};
  std::mt19937 rng(12345);
  std::vector<unsigned char> out;
  out.reserve(n + 8192);
  while (out.size() < n) {
    unsigned kind = rng() % 10;
    size_t len = 1024 + rng() % 16384;
    if (kind < 5) {  // text
      for (size_t end = out.size() + len; out.size() < end;) {
        const char* w = words[rng() % (sizeof words / sizeof words[0])];
        out.insert(out.end(), w, w + strlen(w));
        out.push_back(rng() % 7 == 0 ? '\n' : ' ');
      }
    } else if (kind < 9) {  // binary records
      for (size_t end = out.size() + len; out.size() < end;) {
        uint32_t id = static_cast<uint32_t>(out.size() / 64);
        unsigned char rec[64] = {};
        memcpy(rec, &id, sizeof id);
        rec[8] = static_cast<unsigned char>(rng() % 4);
        for (int i = 16; i < 24; ++i) rec[i] = static_cast<unsigned char>(rng());
        out.insert(out.end(), rec, rec + sizeof rec);
      }
    } else {  // incompressible
      for (size_t i = 0; i < len; ++i) out.push_back(static_cast<unsigned char>(rng()));
    }
  }
  out.resize(n);
  return out;
}

struct Result {
  double seconds = 0;
  size_t out = 0;
};

template <typename F>
Result PerBlockOnce(const std::vector<unsigned char>& data, F& compressBlock) {
  std::vector<unsigned char> out(CMP_WRITER_BUFSIZE);
  Result r;
  auto t0 = Clock::now();
  for (size_t off = 0; off < data.size(); off += kBlock) {
    size_t n = std::min(kBlock, data.size() - off);
    size_t c = compressBlock(data.data() + off, n, out.data(), out.size());
    if (c == 0) {
      fprintf(stderr, "compression failed at offset %zu\n", off);
      exit(1);
    }
    r.out += c < n ? c : n;  // the writers store a block raw when deflate does not gain
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return r;
}

// Each variant runs this many times; the fastest run counts (shared machines are noisy).
constexpr int kRounds = 3;

template <typename F>
Result PerBlock(const std::vector<unsigned char>& data, F&& compressBlock) {
  Result best;
  for (int round = 0; round < kRounds; ++round) {
    Result r = PerBlockOnce(data, compressBlock);
    if (round == 0 || r.seconds < best.seconds) best = r;
  }
  return best;
}

size_t RawDeflate(z_stream* zs, const unsigned char* in, size_t n, unsigned char* out, size_t room) {
  zs->next_in = const_cast<Bytef*>(in);
  zs->avail_in = static_cast<uInt>(n);
  zs->next_out = out;
  zs->avail_out = static_cast<uInt>(room);
  return deflate(zs, Z_FINISH) == Z_STREAM_END ? zs->total_out : 0;
}

// Feeds data to a shell command through popen; its wall time, or -1.
double PipeSeconds(const std::string& cmd, const std::vector<unsigned char>& data) {
  auto t0 = Clock::now();
  FILE* p = popen(cmd.c_str(), "w");
  if (p == nullptr) return -1;
  size_t put = fwrite(data.data(), 1, data.size(), p);
  int st = pclose(p);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return (put == data.size() && st == 0) ? secs : -1;
}

// gzip -1 over the same bytes, timing the whole pipe; its output size from a
// second, untimed run. -1 when gzip is absent.
double GzipSeconds(const std::vector<unsigned char>& data, size_t* outBytes) {
  if (system("command -v gzip >/dev/null 2>&1") != 0) return -1;
  signal(SIGPIPE, SIG_IGN);
  double secs = PipeSeconds("gzip -1 -c > /dev/null", data);
  char tmpl[] = "/tmp/dzbench.XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return -1;
  close(fd);
  unsigned long long count = 0;
  if (PipeSeconds(std::string("gzip -1 -c | wc -c > ") + tmpl, data) > 0) {
    if (FILE* f = fopen(tmpl, "r")) {
      if (fscanf(f, "%llu", &count) != 1) count = 0;
      fclose(f);
    }
  }
  unlink(tmpl);
  *outBytes = static_cast<size_t>(count);
  return count > 0 ? secs : -1;
}

void Row(const char* name, const Result& r, size_t in, double baseSeconds) {
  printf("%-34s %9.1f MB/s   size ratio %.3f   time vs zlib fresh %.2fx\n", name,
         in / 1e6 / r.seconds, double(r.out) / double(in), r.seconds / baseSeconds);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = argc > 1 ? strtoul(argv[1], nullptr, 10) : 64;
  if (mb == 0) mb = 64;
  const auto data = MakeData(mb << 20);
  printf("input: %zu MB of mixed data, %zu-byte blocks, level 1\n", mb, kBlock);

  // Check the pooled output reads back before timing anything.
  {
    std::vector<unsigned char> z(CMP_WRITER_BUFSIZE), back(kBlock);
    SetCompHashTable(1);
    CMPBUF_STRUCT c{2, 1, kBlock, 0};
    if (CompressBuffer(&c, z.data(), data.data(), static_cast<unsigned>(z.size())) != 0) return 1;
    CMPBUF_STRUCT d{2, 1, kBlock, c.csize};
    if (DeCompressBuffer(&d, back.data(), z.data()) != 0 || memcmp(back.data(), data.data(), kBlock) != 0) {
      fprintf(stderr, "round trip failed\n");
      return 1;
    }
  }

  Result fresh = PerBlock(data, [](const unsigned char* in, size_t n, unsigned char* out, size_t room) {
    z_stream zs{};
    if (deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return size_t(0);
    size_t c = RawDeflate(&zs, in, n, out, room);
    deflateEnd(&zs);
    return c;
  });

  z_stream reused{};
  deflateInit2(&reused, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Result reset = PerBlock(data, [&](const unsigned char* in, size_t n, unsigned char* out, size_t room) {
    deflateReset(&reused);
    return RawDeflate(&reused, in, n, out, room);
  });
  deflateEnd(&reused);

  Result pooled[2];
  const int pools[2] = {1, 16};
  for (int i = 0; i < 2; ++i) {
    SetCompHashTable(pools[i]);
    pooled[i] = PerBlock(data, [](const unsigned char* in, size_t n, unsigned char* out, size_t room) {
      CMPBUF_STRUCT c{2, 1, static_cast<unsigned>(n), 0};
      return CompressBuffer(&c, out, in, static_cast<unsigned>(room)) == 0 ? size_t(c.csize) : size_t(0);
    });
  }
  RemoveCompHashTable();

  Row("zlib, fresh raw stream per block", fresh, data.size(), fresh.seconds);
  Row("zlib, one stream + deflateReset", reset, data.size(), fresh.seconds);
  Row("agent pool, 1 stream", pooled[0], data.size(), fresh.seconds);
  Row("agent pool, 16 streams", pooled[1], data.size(), fresh.seconds);

  size_t gz = 0;
  double gzs = GzipSeconds(data, &gz);
  if (gzs > 0) {
    Result g{gzs, gz};
    Row("gzip -1 (whole input, one stream)", g, data.size(), fresh.seconds);
    printf("agent pool (1) vs gzip -1: %.2fx the throughput, %.3fx the size\n", gzs / pooled[0].seconds,
           double(pooled[0].out) / double(gz));
  } else {
    printf("gzip -1: not available\n");
  }
  return 0;
}
