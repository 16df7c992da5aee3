// Sparse files through kvnserver: backed up by the real agent with its default
// options, restored, and checked for equal contents and for holes that stay
// holes (the restored file never takes more blocks than the original).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "integration/kvn_fixture.h"
#include "support/test_support.h"

namespace {

using dztest::TempDir;
using namespace kvntest;

constexpr uint64_t kMiB = 1 << 20;

using Kvn = KvnStore;

std::string DataBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = char((x >> 16) | 1);  // never 0: data blocks are never mistaken for holes
  }
  return s;
}

// A file of the given size holding data only at the given offsets.
struct SparseFile {
  const char* name;
  uint64_t size;
  std::vector<std::pair<uint64_t, size_t>> data;  // offset, length
};

void Make(const std::string& path, const SparseFile& f) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  unsigned seed = 1;
  for (auto [off, len] : f.data) {
    std::string b = DataBytes(len, seed++);
    ASSERT_EQ(pwrite(fd, b.data(), b.size(), off_t(off)), ssize_t(b.size())) << path;
  }
  ASSERT_EQ(ftruncate(fd, off_t(f.size)), 0) << path;
  ASSERT_EQ(close(fd), 0);
}

// Whether files in dir can have holes at all.
bool HolesSupported(const std::string& dir) {
  const std::string p = dir + "/.hole-probe";
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, off_t(8 * kMiB)) == 0 && pwrite(fd, "x", 1, off_t(8 * kMiB)) == 1 && fsync(fd) == 0;
  struct stat st {};
  ok = ok && fstat(fd, &st) == 0 && uint64_t(st.st_blocks) * 512 < kMiB;
  close(fd);
  unlink(p.c_str());
  return ok;
}

// The next data at or after pos, or the end; files without hole support are all data.
off_t NextData(int fd, off_t pos, off_t size) {
  off_t d = lseek(fd, pos, SEEK_DATA);
  if (d >= 0) return d;
  return errno == ENXIO ? size : pos;
}
off_t NextHole(int fd, off_t pos, off_t size) {
  off_t h = lseek(fd, pos, SEEK_HOLE);
  return h >= 0 ? h : size;
}

// Compares two files of the same size piece by piece, reading only where
// either of them holds data (the files may be far larger than memory).
::testing::AssertionResult SameContents(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return ::testing::AssertionFailure() << "no " << b;
  if (sa.st_size != sb.st_size) return ::testing::AssertionFailure() << b << " has size " << sb.st_size;
  int fa = open(a.c_str(), O_RDONLY), fb = open(b.c_str(), O_RDONLY);
  if (fa < 0 || fb < 0) {
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
    return ::testing::AssertionFailure() << "cannot open " << (fa < 0 ? a : b);
  }
  const off_t size = sa.st_size;
  std::vector<char> x(4 * kMiB), y(4 * kMiB);
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  for (off_t pos = 0; pos < size;) {
    // Up to d both files are holes; from d to e at least one holds data.
    const off_t d = std::min(NextData(fa, pos, size), NextData(fb, pos, size));
    if (d >= size) break;
    const off_t e = std::max(NextHole(fa, d, size), NextHole(fb, d, size));
    for (off_t at = d; at < e;) {
      const size_t n = size_t(std::min<off_t>(e - at, off_t(x.size())));
      if (pread(fa, x.data(), n, at) != ssize_t(n) || pread(fb, y.data(), n, at) != ssize_t(n)) {
        result = ::testing::AssertionFailure() << "short read near offset " << at;
        break;
      }
      if (memcmp(x.data(), y.data(), n) != 0) {
        result = ::testing::AssertionFailure() << b << " differs in the piece at offset " << at;
        break;
      }
      at += off_t(n);
    }
    if (!result) break;
    pos = e;
  }
  close(fa);
  close(fb);
  return result;
}

class SparseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(tree().c_str(), 0755), 0);
    holes_ = HolesSupported(src_.path());
  }
  std::string tree() const { return src_ / "tree"; }
  int Backup(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"backup"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(tree());
    auto r = kvn_.Run(args);
    EXPECT_EQ(r.status, 0) << Describe(r) << kvn_.AgentLog();
    return ++sessions_;
  }
  void Restore(int session, const std::string& to) {
    auto r = kvn_.Run({"restore", std::to_string(session), "--to", to});
    ASSERT_EQ(r.status, 0) << Describe(r) << kvn_.AgentLog();
  }
  // Same size and contents; with holes on this file system, no more blocks.
  void ExpectRestored(const std::string& name, const std::string& to) {
    SCOPED_TRACE(name);
    struct stat o {}, r {};
    ASSERT_EQ(stat((tree() + "/" + name).c_str(), &o), 0);
    ASSERT_EQ(stat((to + "/" + name).c_str(), &r), 0) << "missing in the restore";
    EXPECT_EQ(r.st_size, o.st_size);
    EXPECT_TRUE(SameContents(tree() + "/" + name, to + "/" + name));
    if (holes_) {
      EXPECT_LE(r.st_blocks, o.st_blocks) << "the restore allocated blocks the original does not have";
    }
  }
  TempDir src_, dst_;
  Kvn kvn_;
  int sessions_ = 0;
  bool holes_ = false;
};

TEST_F(SparseTest, HolesSurviveBackupAndRestore) {
  const SparseFile files[] = {
      {"hole-at-start", 3 * kMiB + 8192, {{3 * kMiB, 8192}}},
      {"hole-in-middle", 4 * kMiB, {{0, 100000}, {3 * kMiB + 12345, kMiB - 12345}}},
      {"hole-at-end", 5 * kMiB, {{0, 150000}}},
      {"only-a-hole", 7 * kMiB + 17, {}},
      {"tail-behind-hole", kMiB + 5000, {{kMiB, 5000}}},
      {"unaligned-islands", 6 * kMiB, {{70001, 3}, {2 * kMiB + 1, 65536}, {4 * kMiB - 2, 4}}},
      {"dense", 200000, {{0, 200000}}},
  };
  for (const SparseFile& f : files) Make(tree() + "/" + f.name, f);
  const int s = Backup();
  EXPECT_NE(kvn_.AgentLog().find("Sparse file: "), std::string::npos) << "sparse handling is on by default";
  // Apart from the records, the session holds the data and each file's
  // protected last 64 KiB, not the holes.
  EXPECT_LT(kvn_.MediaSize(s), 2 * kMiB) << "the holes went onto the media";
  const std::string to = dst_ / "out" + BelowMount(tree());
  Restore(s, dst_ / "out");
  if (!holes_) GTEST_LOG_(INFO) << "this file system keeps no holes: the block counts are not checked";
  for (const SparseFile& f : files) ExpectRestored(f.name, to);
}

// Behind a hole only the protected last 64 KiB of a file are written out:
// the session is no larger than one holding a dense 64 KiB file instead.
TEST_F(SparseTest, SmallTailBehindAHoleCarriesOnlyItsLast64KiB) {
  Make(tree() + "/tail", {"tail", kMiB + 5000, {{kMiB, 5000}}});
  const int s = Backup();
  const int bare = Backup({"--no-sparse"});
  EXPECT_GT(kvn_.MediaSize(bare), kMiB) << "--no-sparse sends the holes as data";
  for (int session : {s, bare}) {
    const std::string to = dst_ / ("s" + std::to_string(session)) + BelowMount(tree());
    Restore(session, dst_ / ("s" + std::to_string(session)));
    struct stat o {}, r {};
    ASSERT_EQ(stat((tree() + "/tail").c_str(), &o), 0);
    ASSERT_EQ(stat((to + "/tail").c_str(), &r), 0);
    EXPECT_EQ(r.st_size, o.st_size);
    EXPECT_TRUE(SameContents(tree() + "/tail", to + "/tail"));
    if (holes_ && session == s) {
      EXPECT_LE(r.st_blocks, o.st_blocks);
    }
  }
  Make(tree() + "/tail", {"tail", 65536, {{0, 65536}}});
  const int dense = Backup();
  // A few stream headers more or less, never a block of zeros.
  EXPECT_LE(kvn_.MediaSize(s), kvn_.MediaSize(dense) + 512) << "zeros in front of the protected tail were written";
}

// A file beyond 4 GiB that is almost all hole: holes longer than one block
// header can carry, offsets past 32 bits, and a restore that seeks instead of
// writing gigabytes of zeros.
TEST_F(SparseTest, FileOver4GiBThatIsAlmostAllHole) {
  if (!holes_) GTEST_SKIP() << "this file system keeps no holes: a 4 GiB test file would be written out";
  const uint64_t size = (4ull << 30) + 3 * kMiB + 5;
  Make(tree() + "/huge", {"huge", size, {{0, 4096}, {(5ull << 29) + 1, 10000}, {size - 70000, 70000}}});
  const int s = Backup();
  EXPECT_LT(kvn_.MediaSize(s), 2 * kMiB);
  const std::string to = dst_ / "out" + BelowMount(tree());
  Restore(s, dst_ / "out");
  ExpectRestored("huge", to);
}

}  // namespace
