// The stream writers in local mode: what lands in the device agent's ring is
// parsed back block by block, as a restore would, and compared with the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/byteorder.h"
#include "tape/file_writer.h"
#include "tape/records.h"
#include "transform/checksum.h"
#include "transform/compress.h"
#include "unit/device/device_fixture.h"

namespace {

using namespace devtest;

constexpr size_t E = kElementSize;
constexpr size_t S = 4 * E;  // a chunk set

int ReadCurrent(char* buf, int n) { return int(read(api_CurrentFileFd, buf, size_t(n))); }

// Equal bytes, reported by size and first difference (never the bytes).
::testing::AssertionResult Same(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure() << got.size() << " bytes, want " << want.size() << "; first difference at "
                                       << i;
}

struct Block {
  STREAM_HEADER h;
  std::string data;  // as stored (compressed blocks: prefix and deflate bytes)
};

// The blocks of one data stream from `at`, until their data (holes
// included) make `size` bytes; *file gets those bytes.
std::vector<Block> Blocks(const std::string& media, size_t at, uint64_t size, std::string* file) {
  std::vector<Block> out;
  file->clear();
  while (file->size() < size || out.empty()) {
    if (at + STREAM_HEADER_SIZE > media.size()) {
      ADD_FAILURE() << "the stream runs past the ring's bytes";
      break;
    }
    Block b;
    SwapStreamHeader(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(media.data()) + at,
                                              STREAM_HEADER_SIZE),
                     &b.h);
    at += STREAM_HEADER_SIZE;
    b.data = media.substr(at, b.h.dwStreamSizeLow);
    at += b.h.dwStreamSizeLow + StreamPadding(b.h.dwStreamSizeLow);
    if (b.h.dwStreamID == STREAM_ID_SPARSE) file->append(GetSparseHoleLength(b.h), '\0');
    if (b.h.dwStreamFlags & STREAM_FLAG_COMPRESSED) {
      CMPBUF_STRUCT c{};
      c.ztype = 2;
      c.osize = dz::get_le32(reinterpret_cast<const uint8_t*>(b.data.data()));
      c.csize = unsigned(b.data.size() - 4);
      std::string plain(c.osize, '\0');
      EXPECT_EQ(DeCompressBuffer(&c, reinterpret_cast<unsigned char*>(plain.data()),
                                 reinterpret_cast<const unsigned char*>(b.data.data()) + 4),
                0);
      file->append(plain);
    } else {
      file->append(b.data);
    }
    out.push_back(b);
    if (b.h.dwStreamSizeLow == 0 && b.h.dwStreamAttributes == 0) break;
  }
  return out;
}

std::vector<uint32_t> Sizes(const std::vector<Block>& blocks) {
  std::vector<uint32_t> s;
  for (auto& b : blocks) s.push_back(b.h.dwStreamSizeLow);
  return s;
}

class LocalStream : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    MakeRing(16);
    setenv("QZ_ENV_DAGENT_SHM_ID", std::to_string(seg_.shmid()).c_str(), 1);
    ASSERT_EQ(ConnectToDeviceAgent(1), 0);
    unsetenv("QZ_ENV_DAGENT_SHM_ID");
    api_LocalBackupMode = 1;
    api_f_status = 0;
    StartConsumer();
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    SetPAGCurrentFd(-1);
    SetLocalLinkOps(nullptr);
    api_COMPFlag = 0;
    api_FTCRCFlag = 0;
    DeviceTest::TearDown();
  }

  // Opens the data as the object's file (the writers' api_CurrentFileFd).
  void Open(const std::string& data) {
    if (fd_ >= 0) close(fd_);
    dztest::WriteFile(dir_ / "f", data);
    fd_ = open((dir_ / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd_, 0);
    SetPAGCurrentFd(fd_);
  }
  // Hands every byte written so far to the consumer and returns them all.
  std::string Flushed() {
    EXPECT_EQ(SHMFlush(), 0);
    for (int i = 0; i < 5000 && Get(ctl(), kFullCount) != 0; ++i) usleep(1000);
    return Consumed();
  }

  dztest::TempDir dir_;
  int fd_ = -1;
};

TEST_F(LocalStream, PlainDataFillWholeSetsWithTheCarriedByte) {
  struct Case {
    size_t before;  // record bytes already in the ring
    size_t size;
    std::vector<uint32_t> blocks;  // empty: only the contents are checked
  } cases[] = {
      // Aligned: every set holds a whole header and S - 32 data bytes.
      {0, 3 * (S - 32) + 10, {S - 32, S - 32, S - 32, 10}},
      {0, 0, {0}},
      {100, 5000, {5000}},
      {100, S, {S - 132, 132}},
      {S - 20, 2 * S + 3, {}},  // too little room for a header: it goes on in the next set
      // After a 347-byte header: the header before a set's end has its first
      // byte there, and one data byte is carried to the next set.
      {347, 3 * (S - 32) + 10, {S - 380, S - 32, S - 32, 358}},
      {347, S - 379, {S - 380, 1}},
      {E + 7, 5 * S + 1, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.before << " + " << c.size);
    ASSERT_EQ(initializeLocalSHM(seg_.shmid()), 0);
    const size_t start = Consumed().size();
    const std::string before = Pattern(c.before, 3), data = Pattern(c.size, 9);
    ASSERT_EQ(LocalRingWrite(before.data(), before.size()), 0);
    Open(data);
    api_FTCRCFlag = 1;
    ASSERT_EQ(PAGWriteFileStreamData(uint32_t(c.size), 0, "f", ReadCurrent), 0);
    EXPECT_EQ(api_f_status, 0);
    uint32_t crc = 0;
    VRSCheckSum(data.data(), data.size(), &crc);
    EXPECT_EQ(file_crc, crc) << "the trailer's checksum covers the data read into the ring";
    const std::string media = Flushed().substr(start);
    EXPECT_TRUE(Same(media.substr(0, c.before), before));
    std::string file;
    auto blocks = Blocks(media, c.before, c.size, &file);
    EXPECT_TRUE(Same(file, data));
    if (!c.blocks.empty()) {
      EXPECT_EQ(Sizes(blocks), c.blocks);
    }
    for (auto& b : blocks) EXPECT_EQ(b.h.dwStreamID, STREAM_ID_DATA);
  }
}

TEST_F(LocalStream, SparseSetsOfZerosAreSkippedAndCountedInTheNextBlock) {
  std::string data(1 << 20, '\0');
  data += Pattern(70000, 4);
  // Aligned, and behind a 347-byte header (a carried byte in every set).
  for (size_t before : {size_t(0), size_t(347)}) {
    SCOPED_TRACE(before);
    ASSERT_EQ(initializeLocalSHM(seg_.shmid()), 0);
    const size_t start = Consumed().size();
    const std::string head = Pattern(before, 3);
    ASSERT_EQ(LocalRingWrite(head.data(), head.size()), 0);
    Open(data);
    ASSERT_EQ(PAGWriteSparseFileStreamData(data.size(), "f", ReadCurrent), 0);
    const std::string media = Flushed().substr(start);
    std::string file;
    auto blocks = Blocks(media, before, data.size(), &file);
    EXPECT_TRUE(Same(file, data));
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks[0].h.dwStreamID, STREAM_ID_SPARSE);
    // Every whole set of zeros before the protected tail went unwritten.
    uint64_t holes = 0, stored = 0;
    for (auto& b : blocks) {
      holes += GetSparseHoleLength(b.h);
      stored += b.data.size();
    }
    EXPECT_GE(holes, (1u << 20) - 2 * S);
    EXPECT_LT(stored, 70000 + 2 * S);
  }
}

TEST_F(LocalStream, CompressedAndRawDataGoInBlocksOfTheirOwn) {
  // Compressible text, then bytes deflate cannot shrink: blocks of both kinds.
  std::string data;
  for (int i = 0; data.size() < 150000; ++i) data += "line " + std::to_string(i % 97) + " of the file\n";
  std::string noise(70000, '\0');
  uint32_t x = 12345;
  for (auto& ch : noise) ch = char((x = x * 1103515245u + 12345u) >> 24);
  data += noise;
  Open(data);
  api_COMPFlag = 1;
  api_ziptype = 2;
  api_ziplevel = 1;
  ASSERT_EQ(PAGWriteFileStreamData(uint32_t(data.size()), 0, "f", ReadCurrent), 0);
  api_COMPFlag = 0;
  std::string raw = Pattern(300000, 2);
  Open(raw);
  const size_t rawAt = Flushed().size();
  ASSERT_EQ(PAGWriteRawStreamData(uint32_t(raw.size()), 0, "dev", ReadCurrent), 0);
  const std::string media = Flushed();

  std::string file;
  auto blocks = Blocks(media, 0, data.size(), &file);
  EXPECT_TRUE(Same(file, data));
  bool compressed = false, stored = false;
  for (auto& b : blocks) {
    EXPECT_LE(b.data.size(), 65536u + 4);
    (b.h.dwStreamFlags & STREAM_FLAG_COMPRESSED ? compressed : stored) = true;
  }
  EXPECT_TRUE(compressed);
  EXPECT_TRUE(stored) << "a block that does not shrink is stored as it is";

  blocks = Blocks(media, rawAt, raw.size(), &file);
  EXPECT_TRUE(Same(file, raw));
  EXPECT_EQ(Sizes(blocks), (std::vector<uint32_t>{131072, 131072, 300000 - 2 * 131072}));
}

TEST_F(LocalStream, FilesThatShrinkOrGrowAreMarkedIncomplete) {
  struct Case {
    uint64_t announced;
    int msgid;
  } cases[] = {{10000 + 5000, 300206}, {10000 - 300, 300208}};
  for (auto c : cases) {
    SCOPED_TRACE(c.msgid);
    ASSERT_EQ(initializeLocalSHM(seg_.shmid()), 0);
    Open(Pattern(10000));
    api_f_status = 0;
    ClearLog();
    EXPECT_EQ(PAGWriteFileStreamData(uint32_t(c.announced), 0, "f", ReadCurrent), 0);
    EXPECT_TRUE(Logged(c.msgid));
    EXPECT_EQ(api_f_status, FT_STATUS_INCOMPLETE);
  }
}

}  // namespace
