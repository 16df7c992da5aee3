// The file writer through the packet ring: the packets a forked sender takes out
// of the slots, block by block, for plain, compressed, enciphered, sparse, raw
// and old-format data, and what the writers do when an object changes size,
// cannot be read or is cancelled.
#include "tape/file_writer.h"

#include <zlib.h>

#include <numeric>

#include "support/test_support.h"
#include "transform/checksum.h"
#include "writer_fixture.h"

namespace {

using tapetest::Block;
using tapetest::DataBlocks;
using tapetest::g_src;
using tapetest::Pattern;
using tapetest::SourceRead;
using tapetest::Text;
using tapetest::WirePacket;
using tapetest::WriterTest;

using DataWriter = int (*)(uint64_t, const char*);
// Splits the size into a low and a high 32-bit word. A size of (5 << 32) + 7 is passed as 7 and 5,
// so the writer has to join both to know the announced length.
int FileStream(uint64_t n, const char* path) {
  return PAGWriteFileStreamData(uint32_t(n), uint32_t(n >> 32), path, SourceRead);
}
int SparseStream(uint64_t n, const char* path) { return PAGWriteSparseFileStreamData(n, path, SourceRead); }
int RawStream(uint64_t n, const char* path) {
  return PAGWriteRawStreamData(uint32_t(n), uint32_t(n >> 32), path, SourceRead);
}
int OldData(uint64_t n, const char* path) {
  return PAGWriteFileData(uint32_t(n), uint32_t(n >> 32), path, SourceRead);
}

// Undoes one block's compression. The negative window size selects raw deflate data without a zlib
// header or checksum. Failures come back as marker texts, which then differ from the expected data
// in the caller's comparison.
std::string Inflate(const std::string& deflated, size_t expected) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return "<init failed>";
  // One byte more than expected, so a block that inflates to more than its announced length gives
  // a longer string rather than being cut to the right size. It also leaves room for output when
  // the expected length is 0.
  std::string out(expected + 1, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
  z.avail_in = uInt(deflated.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<inflate failed>";
}

// Takes the first full-size trailer and reads its status at byte 254. A missing trailer fails the
// test and gives 0xFF, a value that matches neither the 0 nor the 1 the tests expect.
uint8_t TrailerStatus(const std::vector<WirePacket>& pkts) {
  for (const WirePacket& p : pkts)
    if (p.h.command == TLI_ENDF && p.payload.size() == FILE_TRAILER_SIZE) return uint8_t(p.payload[254]);
  ADD_FAILURE() << "no trailer";
  return 0xFF;
}

class FileWriter : public WriterTest {
 protected:
  // Header, data, trailer of one object; the data writer's result.
  int WriteObject(DataWriter writer, uint64_t announced, const char* path = "/src/file") {
    FILE_HEADER fh = Header(announced);
    EXPECT_EQ(PAGWriteFileHeader(&fh), 0);
    // The result is kept, not checked, because the trailer must follow even when the data were
    // cancelled or could not be read. The trailer is what tells the server that the object is
    // incomplete.
    int r = writer(announced, path);
    EXPECT_EQ(PAGWriteFileTrailer(), 0);
    return r;
  }
  static std::string Joined(const std::vector<Block>& blocks) {
    std::string s;
    for (const Block& b : blocks) s += b.data;
    return s;
  }
  static std::vector<size_t> Sizes(const std::vector<Block>& blocks) {
    std::vector<size_t> v;
    for (const Block& b : blocks) v.push_back(b.data.size());
    return v;
  }
};

// ---- Plain data --------------------------------------------------------------------------

TEST_F(FileWriter, PlainObjectsFollowTheSlotLayout) {
  struct Case {
    size_t size;
    std::vector<size_t> blocks;  // empty: only check the data
    bool freshSlot;              // the data start in a slot of their own
  };
  const size_t rest = kRestAfterHeader, fresh = kFreshSpace;
  const Case cases[] = {
      {0, {0}, false},
      {5, {5}, false},
      {rest, {rest, 0}, false},      // exactly the slot's space: a full block, then an empty one
      {rest + 1, {rest + 1}, true},  // does not fit the rest: starts a fresh slot
      {fresh, {fresh, 0}, true},
      {3 * fresh + 10, {fresh, fresh, fresh, 10}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Each case needs a new ring and fresh counters: the slot sizes and sequence numbers are
    // checked from the first packet on.
    TearDown();
    SetUp();
    StartSender();
    g_src.data = Pattern(c.size, unsigned(c.size));
    EXPECT_EQ(WriteObject(FileStream, c.size), 0);
    auto pkts = Drain();
    // Even an empty object has a stream header and an empty data packet between its file header
    // and trailer, so four packets are the minimum.
    ASSERT_GE(pkts.size(), 4u);

    // Every packet takes the next sequence number, data packets included.
    for (size_t i = 0; i < pkts.size(); ++i) EXPECT_EQ(pkts[i].h.sequenceNo, uint16_t(i)) << i;
    EXPECT_EQ(pkts.front().h.command, TLI_BOF);
    EXPECT_EQ(pkts.front().length, PACKED_FILE_HEADER_SIZE);
    EXPECT_EQ(pkts.back().h.command, TLI_ENDF);
    EXPECT_EQ(pkts.back().h.device, TLI_DEV_TRAILER);

    auto blocks = DataBlocks(pkts);
    // A block is a stream header packet and a data packet. The object of three full slots and 10
    // bytes has four blocks, so 2 + 2 * 4 = 10 packets. An extra packet of another kind would
    // break the sum.
    EXPECT_EQ(pkts.size(), 2 + 2 * blocks.size()) << "only headers, blocks and the trailer";
    for (const Block& b : blocks) {
      EXPECT_EQ(b.sh.dwSignature, STREAM_HEADER_SIGNATURE);
      EXPECT_EQ(b.sh.dwStreamID, STREAM_ID_DATA);
      EXPECT_EQ(b.sh.dwStreamClass, STREAM_CLASS_DATA);
      EXPECT_EQ(b.sh.dwStreamFlags, 0u);
      EXPECT_EQ(b.sh.dwStreamAttributes, 0u);
      EXPECT_TRUE(b.paddingOk);
    }
    EXPECT_EQ(Sizes(blocks), c.blocks);
    EXPECT_TRUE(Joined(blocks) == g_src.data);
    // When the data start in a slot of their own, the first slot holds nothing but 8 bytes and the
    // file header packet. A larger first slot means that data were placed behind the header.
    EXPECT_EQ(slotSizes_.front() == 8 + PACKED_FILE_HEADER_SIZE, c.freshSlot) << slotSizes_.front();
    EXPECT_EQ(TrailerStatus(pkts), 0);
    EXPECT_EQ(GetCompressedSize(), int(c.size));
  }
}

TEST_F(FileWriter, SizeChangesAreReportedAndMarkTheTrailer) {
  // A raw object that changes size counts as missed, a file or sparse object does not, though the
  // trailer is marked in all these cases. The size over 4 GiB must appear in the log as
  // 21474836487: a writer that dropped the high word would print 7.
  struct Case {
    const char* name;
    DataWriter writer;
    size_t announced, delivered;
    bool shrinks, grows;
    uint32_t missed;
  };
  const Case cases[] = {
      {"stream shrinks", FileStream, 50000, 30000, true, false, 0},
      {"stream grows", FileStream, 30000, 50000, false, true, 0},
      {"stream exact", FileStream, 40000, 40000, false, false, 0},
      {"sparse shrinks", SparseStream, 200000, 100000, true, false, 0},
      {"sparse over 4 GiB", SparseStream, (5ull << 32) + 7, 1000, true, false, 0},
      {"raw shrinks", RawStream, 50000, 30000, true, false, 1},
      {"raw grows", RawStream, 30000, 50000, false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // The checks below look for the words "shrank" and "grew", so the log needs the message texts.
    UseInstalledCatalogue();
    StartSender();
    g_src.data = Pattern(c.delivered, 3);
    EXPECT_EQ(WriteObject(c.writer, c.announced), 0);
    auto pkts = Drain();
    EXPECT_TRUE(Joined(DataBlocks(pkts)) == g_src.data) << "what was read is written";
    EXPECT_EQ(TrailerStatus(pkts), c.shrinks || c.grows ? 1 : 0);
    EXPECT_EQ(stats_.nFilesMissed, c.missed);
    // The object, the announced size, then the size delivered.
    const std::string line = LogLine({"/src/file", std::to_string(c.announced), std::to_string(c.delivered)});
    // A message is expected exactly when the sizes differ, so the exact case also guards against a
    // needless warning.
    EXPECT_EQ(!line.empty(), c.shrinks || c.grows) << Log();
    EXPECT_EQ(line.find("shrank") != std::string::npos, c.shrinks) << line;
    EXPECT_EQ(line.find("grew") != std::string::npos, c.grows) << line;
  }
}

TEST_F(FileWriter, ReadFailureCountsTheObjectAsMissed) {
  UseInstalledCatalogue();
  StartSender();
  g_src.data = Pattern(100000, 9);
  g_src.interruptFirst = 2;  // interrupted reads are retried
  // The failure falls at 40000 of 100000 bytes. Data read just before it may belong to a block
  // that was not finished, so the test accepts less than 40000 bytes sent, as long as they are an
  // unbroken start of the source.
  g_src.failAt = 40000;
  // The result is 0 although the object is lost: an unreadable file is counted and logged, and the
  // session can go on with the next one.
  EXPECT_EQ(WriteObject(FileStream, 100000), 0);
  auto pkts = Drain();
  auto blocks = DataBlocks(pkts);
  const std::string sent = Joined(blocks);
  EXPECT_TRUE(sent == g_src.data.substr(0, sent.size()));
  EXPECT_LE(sent.size(), 40000u);
  EXPECT_EQ(TrailerStatus(pkts), 1);
  EXPECT_EQ(stats_.nFilesMissed, 1u);
  EXPECT_NE(LogLine({"/src/file(Input/output error[5])"}), "") << Log();
  EXPECT_EQ(LogLine({"100000", "40000"}), "") << "no size message after a read failure";
}

TEST_F(FileWriter, CancelStopsTheDataAfterAFullBlock) {
  // The two ways to cancel take effect at different times. The server's abort is already waiting,
  // so the poll after the first block finds it. The signal is raised at the second read, so two
  // blocks go out. The expected value is both the writer's result and the one left in
  // job.abortjob.
  struct Case {
    const char* name;
    bool serverAbort;  // KVN_ABORT waiting on the server socket, else a signal cancel
    int expected;
  };
  for (const Case& c : {Case{"signal", false, 1}, Case{"server", true, -1}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    StartSender();
    g_src.data = Pattern(200000, 1);
    if (c.serverAbort)
      ServerSends(TLI_KVN_ABORT, 0, "");
    else
      g_src.cancelAfterCalls = 2;
    EXPECT_EQ(WriteObject(FileStream, g_src.data.size()), c.expected);
    auto pkts = Drain();
    auto blocks = DataBlocks(pkts);
    EXPECT_EQ(blocks.size(), c.serverAbort ? 1u : 2u) << "the poll follows every full block";
    EXPECT_EQ(TrailerStatus(pkts), 1);
    // A cancelled object is shorter than announced, but that is no change of the file, so the size
    // message must not appear.
    EXPECT_FALSE(Logged(300206));
    EXPECT_EQ(job.abortjob, c.expected);
    EXPECT_EQ(Logged(300024), c.serverAbort);
  }
}

// ---- Compression and encipherment --------------------------------------------------------

// Python's zlib as a second, independent raw inflater, when it is installed.
void CheckWithPython(const dztest::TempDir& dir,
                     const std::vector<std::pair<std::string, std::string>>& pairs) {
  // The check is optional: without python3 the function returns and the test relies on the zlib
  // call in Inflate alone.
  if (dztest::Run({"/bin/sh", "-c", "command -v python3"}, {}).status != 0) return;
  for (size_t i = 0; i < pairs.size(); ++i) {
    // The d files hold the deflate bytes and the o files the expected plain data, with the same
    // number for a pair. The script leaves with 10 plus that number at the first difference, so
    // the exit status tells which block was wrong.
    dztest::WriteFile(dir / ("d" + std::to_string(i)), pairs[i].first);
    dztest::WriteFile(dir / ("o" + std::to_string(i)), pairs[i].second);
  }
  const std::string script =
      "import sys, zlib\n"
      "d, n = sys.argv[1], int(sys.argv[2])\n"
      "for i in range(n):\n"
      "    got = zlib.decompress(open(f'{d}/d{i}', 'rb').read(), -15)\n"
      "    if got != open(f'{d}/o{i}', 'rb').read(): sys.exit(10 + i)\n";
  dztest::WriteFile(dir / "check.py", script);
  auto r =
      dztest::Run({"/bin/sh", "-c",
                   "python3 '" + dir / "check.py" + "' '" + dir.path() + "' " + std::to_string(pairs.size())},
                  {});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(FileWriter, CompressedBlocksInflateIndependentlyAndIncompressibleOnesStayRaw) {
  SetCompressionVar(1, 2);
  // Turns on the trailer checksum that is compared at the end.
  api_FTCRCFlag = 1;
  StartSender();
  // Text, then random bytes that do not shrink, then text again.
  g_src.data = Text(40000) + Pattern(40000, 5) + Text(40000);
  EXPECT_EQ(WriteObject(FileStream, g_src.data.size()), 0);
  auto pkts = Drain();
  auto blocks = DataBlocks(pkts);

  std::string restored;
  uint32_t crc = 0;
  int compressed = 0, stored = 0;
  size_t occupied = 0;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const Block& b : blocks) {
    EXPECT_TRUE(b.paddingOk);
    // A compressed block starts with the original length in four bytes, least significant first,
    // followed by the deflate data. A block that would not shrink is sent as it was read, without
    // the prefix, so the flag must be tested before the first four bytes are interpreted.
    if (b.sh.dwStreamFlags & STREAM_FLAG_COMPRESSED) {
      ++compressed;
      ASSERT_GE(b.data.size(), 4u);
      const uint32_t original = dz::get_le32(b.data.data());
      const std::string body = b.data.substr(4);
      const std::string plain = Inflate(body, original);
      EXPECT_EQ(plain.size(), original);
      EXPECT_LT(body.size(), original);
      restored += plain;
      occupied += body.size();
      // The checksum is carried on from block to block through crc, so the blocks must be added in
      // the order they were sent, compressed and stored ones alike.
      VRSCheckSum(body.data(), body.size(), &crc);
      pairs.emplace_back(body, plain);
    } else {
      ++stored;
      EXPECT_EQ(b.sh.dwStreamFlags, 0u) << "a block that did not shrink carries no flag";
      restored += b.data;
      occupied += b.data.size();
      VRSCheckSum(b.data.data(), b.data.size(), &crc);
    }
  }
  // Makes sure that the source really produced both kinds of block. Otherwise the checks in one
  // branch of the loop would pass without having run.
  EXPECT_GT(compressed, 1);
  EXPECT_GT(stored, 0);
  EXPECT_TRUE(restored == g_src.data);
  EXPECT_EQ(GetCompressedSize(), int(occupied));
  // The trailer's checksum covers the bytes as stored, without the length prefixes.
  const WirePacket& trailer = pkts.back();
  // The checksum takes the four bytes from 250, least significant first, right in front of the
  // status at 254.
  EXPECT_EQ(dz::get_le32(trailer.payload.data() + 250), crc);
  CheckWithPython(home_, pairs);
}

TEST_F(FileWriter, EmptyObjectInACompressedSessionIsOneBlockOfFour) {
  SetCompressionVar(6, 1);
  StartSender();
  EXPECT_EQ(WriteObject(FileStream, 0), 0);
  auto blocks = DataBlocks(Drain());
  ASSERT_EQ(blocks.size(), 1u);
  // Without input the block still carries its length prefix and the compressed flag, so a reader
  // must accept a length of 0 with no deflate data behind it.
  EXPECT_EQ(blocks[0].data, std::string(4, '\0')) << "original length 0, no deflate bytes";
  EXPECT_EQ(blocks[0].sh.dwStreamFlags, STREAM_FLAG_COMPRESSED);
}

TEST_F(FileWriter, EncipheredBlocksDecipherToTheDataAndArchivesStayPlain) {
  ASSERT_EQ(PLX_EnableEncryption("s3cret-key"), 0);
  ASSERT_EQ(PLX_SetupEncryptionKeyTable(), 0);
  SetEncryptVar("s3cret-key");
  SetCompressionVar(1, 2);
  StartSender();
  g_src.data = Text(50000);
  EXPECT_EQ(WriteObject(FileStream, g_src.data.size(), "/src/a"), 0);
  // An archive suffix: neither compressed nor enciphered.
  shmbuff->e.IsCompressFile = 1;
  // Replaces the whole source, so nothing the first object left in it affects the second.
  g_src = tapetest::Source{};
  g_src.data = Text(9000);
  EXPECT_EQ(WriteObject(FileStream, g_src.data.size(), "/src/b.gz"), 0);
  shmbuff->e.IsCompressFile = 0;
  auto blocks = DataBlocks(Drain());

  std::string first, second;
  for (const Block& b : blocks) {
    // Only the archive's blocks have no flags. The first object is text that shrinks well, so each
    // of its blocks must carry both flags, and this test is enough to tell the two objects apart.
    if (b.sh.dwStreamFlags == 0) {
      second += b.data;
      continue;
    }
    EXPECT_EQ(b.sh.dwStreamFlags, STREAM_FLAG_COMPRESSED | STREAM_FLAG_ENCRYPTED);
    // The length prefix is not enciphered: it is read directly below, and only the bytes behind it
    // go through the cipher.
    std::string body = b.data.substr(4);
    // The cipher's position goes back to the start for each block, so a block can be deciphered
    // without those before it. Data are compressed first and enciphered second, hence the reverse
    // order here.
    ASSERT_EQ(PLX_ResetOffset(), 0);
    ASSERT_EQ(PLX_DecryptText(reinterpret_cast<unsigned char*>(body.data()), int(body.size())), 0);
    first += Inflate(body, dz::get_le32(b.data.data()));
  }
  PLX_DisableEncryption();
  EXPECT_TRUE(first == Text(50000));
  EXPECT_TRUE(second == Text(9000));
  EXPECT_EQ(Log().find("s3cret"), std::string::npos) << "the key is never logged";
}

// ---- Sparse and raw ---------------------------------------------------------------------------

TEST_F(FileWriter, SparseObjectSkipsZeroBlocksBeforeItsTail) {
  struct Case {
    bool compress;
    size_t trailingZeros;
  };
  for (const Case& c : {Case{false, 0}, Case{true, 0}, Case{false, 300000}}) {
    SCOPED_TRACE(testing::Message() << c.compress << "/" << c.trailingZeros);
    TearDown();
    SetUp();
    if (c.compress) SetCompressionVar(1, 2);
    StartSender();
    const size_t zeros = 1 << 20;
    // The zeros fill 1 MiB and data follow. Without trailing zeros the object has 1118576 bytes,
    // and its last 64 KiB begin at 1053040, inside the data. With 300000 trailing zeros the tail
    // holds nothing but zeros and must be written all the same.
    g_src.data = std::string(zeros, '\0') + Pattern(70000, 11) + std::string(c.trailingZeros, '\0');
    const size_t total = g_src.data.size();
    EXPECT_EQ(WriteObject(SparseStream, total), 0);
    auto blocks = DataBlocks(Drain());
    ASSERT_FALSE(blocks.empty());

    // Rebuild the object: each block's hole, then its data.
    std::string rebuilt;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const Block& b = blocks[i];
      EXPECT_EQ(b.sh.dwStreamID, STREAM_ID_SPARSE);
      const uint32_t hole = GetSparseHoleLength(b.sh);
      if (i == 0) {
        EXPECT_GT(hole, 0u);
        // The hole length sits in bytes 8 to 11 of the packed stream header.
        EXPECT_EQ(b.headerBytes.substr(8, 4),
                  std::string({char(hole >> 24), char(hole >> 16), char(hole >> 8), char(hole)}))
            << "most significant byte first";
      }
      // A hole comes before the data of the block that names it, so the zeros have to be added
      // first. Swapping the two steps would shift the data to a wrong offset.
      rebuilt.append(hole, '\0');
      if (hole) {
        EXPECT_LE(rebuilt.size(), total - 65536) << "the last 64 KiB are always written out";
      }
      std::string data = b.data;
      if (b.sh.dwStreamFlags & STREAM_FLAG_COMPRESSED)
        data = Inflate(data.substr(4), dz::get_le32(b.data.data()));
      // No all-zero block is written before the object's last 64 KiB.
      if (rebuilt.size() + data.size() <= total - 65536) {
        // At this point rebuilt ends where the block's data begin, so the condition picks blocks
        // that lie completely in front of the tail.
        EXPECT_NE(data.find_first_not_of('\0'), std::string::npos) << "block " << i;
      }
      rebuilt += data;
    }
    EXPECT_EQ(rebuilt.size(), total);
    EXPECT_TRUE(rebuilt == g_src.data);
  }
}

// Behind a hole only the protected last 64 KiB go out: no block straddles
// the start of the tail with zeros in front of it.
TEST_F(FileWriter, SparseObjectBehindAHoleWritesOnlyItsTail) {
  struct Case {
    bool compress;
    size_t hole, data;
  };
  // With a 1 MiB hole and 5000 data bytes, the object has 1053576 bytes: 988040 are skipped, and
  // the tail is 60536 zeros and the 5000 bytes. The third case is zeros throughout and still
  // writes 64 KiB. In the last one the hole has an odd length and the tail begins exactly at the
  // first data byte.
  for (const Case& c : {Case{false, 1 << 20, 5000}, Case{true, 1 << 20, 5000}, Case{false, 3 << 20, 0},
                        Case{false, (1 << 20) + 3, 65536}}) {
    SCOPED_TRACE(testing::Message() << c.compress << "/" << c.hole << "/" << c.data);
    TearDown();
    SetUp();
    if (c.compress) SetCompressionVar(1, 2);
    StartSender();
    g_src.data = std::string(c.hole, '\0') + Pattern(c.data, 5);
    const size_t total = g_src.data.size();
    EXPECT_EQ(WriteObject(SparseStream, total), 0);
    uint64_t holes = 0, written = 0;
    std::string rebuilt;
    for (const Block& b : DataBlocks(Drain())) {
      const uint32_t hole = GetSparseHoleLength(b.sh);
      holes += hole;
      rebuilt.append(hole, '\0');
      std::string data = b.data;
      if (b.sh.dwStreamFlags & STREAM_FLAG_COMPRESSED)
        data = Inflate(data.substr(4), dz::get_le32(b.data.data()));
      written += data.size();
      rebuilt += data;
    }
    EXPECT_EQ(written, 65536u) << "only the protected tail carries data";
    EXPECT_EQ(holes, total - 65536);
    EXPECT_TRUE(rebuilt == g_src.data);
  }
}

TEST_F(FileWriter, RawDeviceBlocksAreEightKilobytes) {
  struct Case {
    size_t size;
    bool compress;
    bool transformed;
  };
  for (const Case& c :
       {Case{3 * 8192 + 100, false, false}, Case{2000, true, false}, Case{30000, true, true}}) {
    SCOPED_TRACE(c.size);
    TearDown();
    SetUp();
    if (c.compress) SetCompressionVar(1, 2);
    api_TapeFormat = TAPE_FORMAT_RAW;
    StartSender();
    g_src.data = Text(c.size);
    EXPECT_EQ(WriteObject(RawStream, c.size), 0);
    auto pkts = Drain();
    EXPECT_EQ(pkts.front().length, RAW_FILE_HEADER_SIZE);
    auto blocks = DataBlocks(pkts);
    std::string restored;
    std::vector<size_t> inputs;
    for (const Block& b : blocks) {
      const bool z = b.sh.dwStreamFlags & STREAM_FLAG_COMPRESSED;
      EXPECT_EQ(z, c.transformed);
      std::string data = z ? Inflate(b.data.substr(4), dz::get_le32(b.data.data())) : b.data;
      inputs.push_back(data.size());
      restored += data;
    }
    EXPECT_TRUE(restored == g_src.data);
    // The expected blocks are the whole 8192-byte pieces and then the remainder: 24676 bytes give
    // three of them and 100, and 30000 bytes give three and 5424. The sizes are compared after
    // inflating, so they measure what was read and not what was sent.
    std::vector<size_t> expected(c.size / 8192, 8192);
    expected.push_back(c.size % 8192);
    EXPECT_EQ(inputs, expected);
    if (!c.compress) {
      // The second 8 KB block no longer fits the first slot: it starts the next one.
      EXPECT_EQ(slotSizes_.front(), 8 + RAW_FILE_HEADER_SIZE + 48 + 8192u);
    }
  }
}

// ---- Old format, tar and cpio ------------------------------------------------------------------

TEST_F(FileWriter, OldFormatDataAndObjectsThatChangeSize) {
  // When an object ends early, the announced length is made up with filler: 25000 bytes sent and
  // 15000 asked for give 40000. In the read failure one block of 16376 bytes is complete before
  // byte 20000, and the unfinished one is dropped, which leaves 23624. A grown object is sent
  // whole in the old format but cut at its announced 20000 bytes in tar.
  struct Case {
    const char* name;
    uint8_t format;
    size_t announced, delivered;
    long failAt;
    size_t sent;   // MOF bytes on the wire
    uint32_t pad;  // filler bytes asked of the server (0: none asked)
    int message;
  };
  const Case cases[] = {
      {"old exact", TAPE_FORMAT_OLD, 40000, 40000, -1, 40000, 0, 0},
      {"old shrinks", TAPE_FORMAT_OLD, 40000, 25000, -1, 25000, 15000, 300206},
      {"old grows", TAPE_FORMAT_OLD, 25000, 40000, -1, 40000, 0, 300208},
      {"old read failure", TAPE_FORMAT_OLD, 40000, 40000, 20000, 16376, 40000 - 16376, 300032},
      {"tar grows", TAPE_FORMAT_TAR, 20000, 40000, -1, 20000, 0, 300208},
      {"cpio shrinks", TAPE_FORMAT_CPIO, 40000, 1000, -1, 1000, 39000, 300206},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    api_TapeFormat = c.format;
    StartSender();
    g_src.data = Pattern(c.delivered, 2);
    g_src.failAt = c.failAt;
    // The data writer runs alone, without a header or trailer, so the wire may hold only data
    // packets and filler requests.
    EXPECT_EQ(OldData(c.announced, "/src/old"), 0);
    auto pkts = Drain();
    std::string sent;
    uint32_t pad = 0;
    for (size_t i = 0; i < pkts.size(); ++i) {
      EXPECT_EQ(pkts[i].h.sequenceNo, uint16_t(i));
      if (pkts[i].h.command == TLI_MOF) {
        EXPECT_EQ(pkts[i].h.device, TLI_DEV_DATA);
        sent += pkts[i].payload;
      } else if (pkts[i].h.command == TLI_TP_TAPE_DUMMY_WRITE) {
        // A filler request carries the number of bytes to write, most significant first, not the
        // bytes themselves. The numbers are added up, so the writer is free to use several
        // requests.
        pad += dz::get_be32(pkts[i].payload.data());
      } else {
        ADD_FAILURE() << "unexpected command " << int(pkts[i].h.command);
      }
    }
    EXPECT_EQ(sent.size(), c.sent);
    EXPECT_TRUE(sent == g_src.data.substr(0, sent.size()));
    EXPECT_EQ(pad, c.pad);
    // Checks the three messages together: the expected one must be there and the other two absent.
    // A read failure, for instance, must not also be reported as a shrunken file.
    for (int id : {300032, 300206, 300208}) EXPECT_EQ(Logged(id), id == c.message) << id;
    EXPECT_EQ(api_f_status, c.message ? 1 : 0);
  }
}

// ---- Headers, streams, trailers --------------------------------------------------------------

TEST_F(FileWriter, HeadersStreamBlocksAndTrailers) {
  StartSender();
  FILE_HEADER fh = Header(10);
  FILE_HEADER tilde;
  InitNetworkSessionTrailer(&tilde);
  ASSERT_EQ(PAGWriteFileHeader(&fh), 0);
  // The header writer looks at the format on each call, so the same header is packed once per
  // format: 347 bytes in the first and 348 as raw. The format is set back before the next header,
  // which must have 347 again.
  api_TapeFormat = TAPE_FORMAT_RAW;
  ASSERT_EQ(PAGWriteFileHeader(&fh), 0);
  api_TapeFormat = TAPE_FORMAT_UFF;
  ASSERT_EQ(PAGWriteFileHeader(&tilde), 0);
  ASSERT_EQ(PAGWriteUNIXFileHeader(&fh, "dir/name"), 0);

  STREAM_HEADER sh;
  MyPackStreamHeader(&sh, STREAM_ID_PATH, STREAM_ATTR_PATH, 40001, 0, 0, STREAM_CLASS_PATH, 0);
  // The length is one more than a multiple of four. The writer pads the data to 40004 bytes, which
  // is where the three zero bytes in the comparison come from.
  const std::string big = Pattern(40001, 4);
  ASSERT_EQ(PAGWriteStreamBlock(&sh, big.data(), uint32_t(big.size())), 0);
  MyPackStreamHeader(&sh, STREAM_ID_END, 0, 0, 0, 0, 0, 0);
  ASSERT_EQ(PAGWriteStreamBlock(&sh, nullptr, 0), 0);
  PAGSetFileStatus(1);
  api_FTCRCFlag = 1;
  // Must come after the headers, because writing a header resets the checksum to zero.
  file_crc = 0x12345678;
  ASSERT_EQ(PAGWriteFileTrailer(), 0);
  auto pkts = Drain();

  struct Expect {
    uint8_t cmd, device;
    size_t length;
  };
  // The third header is the session trailer, filled with tildes and sent to a device of its own,
  // 18. The last one has a 1024-byte name field behind the 347-byte header, hence 1371 bytes and a
  // name that starts at 347.
  const Expect heads[] = {{TLI_BOF, 33, 347}, {TLI_BOF, 33, 348}, {TLI_BOF, 18, 347}, {TLI_BOF, 33, 1371}};
  ASSERT_GE(pkts.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(pkts[i].h.command, heads[i].cmd) << i;
    EXPECT_EQ(pkts[i].h.device, heads[i].device) << i;
    EXPECT_EQ(pkts[i].length, heads[i].length) << i;
  }
  EXPECT_EQ(pkts[2].payload, std::string(347, '~'));
  EXPECT_EQ(pkts[3].payload.substr(347, 9), std::string("dir/name\0", 9));

  // The stream: its header, then data packets that each fit a slot, padded at the end.
  size_t i = 4;
  ASSERT_EQ(pkts[i].h.command, TLI_WRITE_STREAM_HEADER);
  std::string data;
  for (++i; i < pkts.size() && pkts[i].h.command == TLI_WRITE_STREAM_DATA; ++i) {
    // A packet shares its slot with 8 further bytes, so its length alone must stay that much below
    // the slot size.
    EXPECT_LE(pkts[i].length + 8, size_t(kSlot));
    data += pkts[i].payload;
  }
  EXPECT_TRUE(data == big + std::string(3, '\0'));
  // Two more packets are read below, the end marker and the trailer. The check comes first so that
  // a missing one fails the test instead of reading past the vector.
  ASSERT_LT(i + 1, pkts.size());
  EXPECT_EQ(pkts[i].h.command, TLI_WRITE_STREAM_HEADER) << "the end marker: a header alone";
  EXPECT_EQ(pkts[i + 1].h.command, TLI_ENDF);
  FILE_TRAILER ft;
  ASSERT_EQ(
      UnpackFileTrailer(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pkts[i + 1].payload.data()), 512), &ft),
      0);
  EXPECT_EQ(ft.signature, FILE_TRAILER_SIGNATURE);
  EXPECT_EQ(ft.status, 1);
  EXPECT_EQ(GetTrailerChecksum(ft), 0x12345678u);
}

TEST_F(FileWriter, AHeaderStartsTheChecksumAfresh) {
  // An object without data (a directory) must not carry the last file's
  // checksum in its trailer.
  StartSender();
  api_FTCRCFlag = 1;
  FILE_HEADER fh = Header(0);
  file_crc = 0xBAD;
  ASSERT_EQ(PAGWriteFileHeader(&fh), 0);
  ASSERT_EQ(PAGWriteFileTrailer(), 0);
  // Sets the stale value a second time, because the first header has cleared it and the other
  // header function has to prove the same on its own.
  file_crc = 0xBAD;
  ASSERT_EQ(PAGWriteUNIXFileHeader(&fh, "dir"), 0);
  ASSERT_EQ(PAGWriteFileTrailer(), 0);
  int trailers = 0;
  for (const auto& p : Drain()) {
    if (p.h.command != TLI_ENDF) continue;
    FILE_TRAILER ft;
    ASSERT_EQ(UnpackFileTrailer(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.payload.data()), 512), &ft), 0);
    EXPECT_EQ(GetTrailerChecksum(ft), 0u);
    ++trailers;
  }
  // The checks in the loop run only when a trailer arrives, so the count is needed to show that
  // both did.
  EXPECT_EQ(trailers, 2);
}

TEST_F(FileWriter, WritersRefuseWhatTheyCannotDo) {
  // Outside a packing backup session nothing is written and nothing is sent.
  SetShareMemoryMode(0);
  // The source has data ready, so the refusal comes from the session mode and not from an empty
  // object.
  g_src.data = "abc";
  EXPECT_EQ(FileStream(3, "/src/x"), -1);
  EXPECT_TRUE(ServerHasNothing());
  SetShareMemoryMode(1);

  // Local mode without a device layer fails with a message that names the call.
  api_LocalBackupMode = 1;
  // Empties the log so that the messages found below come from the local-mode calls.
  ClearLog();
  // The four data writers are called without a header in front, so each has to detect the missing
  // device layer itself rather than rely on an earlier failure.
  for (DataWriter w : {FileStream, SparseStream, RawStream, OldData}) EXPECT_EQ(w(3, "/src/x"), -1);
  EXPECT_EQ(PAGWriteFileTrailer(), -1);
  EXPECT_EQ(PAGWriteStreamBuffer("abcd", 4), -1);
  FILE_HEADER fh = Header(3);
  EXPECT_EQ(PAGWriteFileHeader(&fh), -1);
  EXPECT_NE(Log().find("PAGWriteFileStreamData"), std::string::npos);
  EXPECT_NE(Log().find("no device layer"), std::string::npos);
  EXPECT_TRUE(ServerHasNothing());
}

TEST(IovecMemCmp, ComparesTheSpreadBytesWithZeros) {
  std::string a(70000, '\0'), b(10, '\0'), c(5, '\0');
  c[4] = 7;
  struct iovec allZero[] = {{a.data(), a.size()}, {b.data(), b.size()}};
  // Together the two pieces hold 15 bytes, and the 7 is the last of them, at index 14. A length of
  // 14 ends just before it and 15 includes it, so the function must count across the boundary
  // between the pieces and respect the length inside the second one.
  struct iovec late[] = {{b.data(), b.size()}, {c.data(), c.size()}};
  EXPECT_EQ(iovecMemCmp(allZero, a.size() + b.size()), 0);
  EXPECT_EQ(iovecMemCmp(late, 14), 0) << "the non-zero byte lies past the length";
  EXPECT_GT(iovecMemCmp(late, 15), 0);
  EXPECT_EQ(iovecMemCmp(nullptr, 1), -1);
}

}  // namespace
