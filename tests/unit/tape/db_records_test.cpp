// Catalogue database records: packed bytes at their offsets, decoding, the
// session, detail, estimate and directory-list packets on the wire, and the
// web-server path helpers.
#include "tape/db_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "server_fixture.h"

namespace {

using tapetest::Bytes;
using tapetest::BytesAt;
using tapetest::TextAt;
using tapetest::ZeroOutside;

// The numbers use different bytes, so a swapped or shifted field shows up in the packed record.
// The last byte of OwnerName is set because it is the one that ends up in backup_nds.
TAPEBACKUPDATA SampleSession() {
  TAPEBACKUPDATA d{};
  d.sessRec.sessType = 24;
  d.sessRec.sessMethod = 0x0102;
  d.sessRec.sessFlags = 0x0482;
  d.sessRec.sessStatus = 1;
  d.sessRec.totalFiles = 0x01020304;
  d.sessRec.totalKb = 0x0A0B0C0D;
  d.sessRec.totalMissed = 0;
  d.sessRec.sessEndTime = 0x61626364;
  strcpy(d.sessRec.srcDirectory, "/home/data");
  d.jobRec.OwnerName[sizeof d.jobRec.OwnerName - 1] = 0x5A;
  return d;
}

// ---- Session record ----------------------------------------------------------------------

TEST(KvdbSessionRecord, PacksTheBeginAndEndFieldsAtTheirOffsetsAndNothingElse) {
  TAPEBACKUPDATA d = SampleSession();
  KVDB_SESSION_REC rec{};
  // The two fill functions write to the same record and complement each other: the begin call
  // supplies the type, flags and path, the end call the totals, status and end time. The packed
  // bytes need both.
  FillKvdbBeginFields(d, &rec);
  FillKvdbEndFields(d, &rec);
  uint8_t out[KVDB_SESSION_REC_SIZE];
  PackKvdbSessionRec(rec, out);

  EXPECT_TRUE(BytesAt(out, 40, {0x00, 0x18}));                  // fsSesType
  EXPECT_TRUE(BytesAt(out, 42, {0x01, 0x02}));                  // SesMethod
  EXPECT_TRUE(BytesAt(out, 44, {0x00, 0x00, 0x04, 0x82}));      // SesFlags
  EXPECT_TRUE(BytesAt(out, 56, {0x01, 0x02, 0x03, 0x04}));      // TotalFiles
  EXPECT_TRUE(BytesAt(out, 60, {0x0A, 0x0B, 0x0C, 0x0D}));      // TotalKB
  EXPECT_TRUE(BytesAt(out, 64, {0, 0, 0, 0}));                  // TotalSesMissedFiles
  EXPECT_TRUE(BytesAt(out, 68, {0x00, 0x01}));                  // TpSesStatus
  EXPECT_TRUE(BytesAt(out, 72, {0x61, 0x62, 0x63, 0x64}));      // KVSrcMachID: end time
  EXPECT_TRUE(BytesAt(out, 142, {0x5A}));                       // backup_nds
  EXPECT_TRUE(TextAt(out, 144, "/home/data"));
  // Each pair gives the first offset in use and the one after the last. The path, for example, has
  // ten characters and takes 144 up to 154. A value written at a wrong offset outside these ranges
  // therefore fails the test.
  EXPECT_TRUE(ZeroOutside(out, {{40, 48}, {56, 76}, {142, 143}, {144, 154}}));

  KVDB_SESSION_REC back{};
  ASSERT_EQ(UnpackKvdbSessionRec(out, &back), 0);
  EXPECT_EQ(back.fsSesType, 24);
  EXPECT_EQ(back.SesMethod, 0x0102);
  EXPECT_EQ(back.SesFlags, 0x0482u);
  EXPECT_EQ(back.TotalFiles, 0x01020304u);
  EXPECT_EQ(back.TotalKB, 0x0A0B0C0Du);
  EXPECT_EQ(back.TpSesStatus, 1);
  EXPECT_EQ(back.KVSrcMachID, 0x61626364u);
  EXPECT_EQ(back.backup_nds, 0x5A);
  EXPECT_STREQ(back.SrcPath, "/home/data");
  // The source path starts at 144 and is 512 bytes long, so a record reaches offset 656. With 655
  // bytes its last byte is missing and decoding must fail.
  EXPECT_EQ(UnpackKvdbSessionRec(std::span<const uint8_t>(out, 655), &back), -1);
}

TEST(KvdbSessionRecord, AllFieldsRoundTrip) {
  // Sets fields that the begin and end fill functions leave at zero in the test above, such as the
  // tape name and the session number, so that their offsets are covered as well.
  KVDB_SESSION_REC rec{};
  rec.KVTapeID = 0x11223344;
  strcpy(rec.TapeName, "TAPE-0001");
  rec.SequenceNum = 7;
  rec.RandomID = 0xCAFEBABE;
  rec.KVTpSesID = 99;
  rec.SessionNum = 0x0203;
  rec.QFABlockNum = 0x00ABCDEF;
  strcpy(rec.SrcMachName, "host.example");
  uint8_t out[KVDB_SESSION_REC_SIZE];
  PackKvdbSessionRec(rec, out);
  EXPECT_TRUE(BytesAt(out, 0, {0x11, 0x22, 0x33, 0x44}));
  EXPECT_TRUE(TextAt(out, 4, "TAPE-0001"));
  EXPECT_TRUE(BytesAt(out, 28, {0, 7}));
  EXPECT_TRUE(BytesAt(out, 48, {0x02, 0x03}));
  EXPECT_TRUE(BytesAt(out, 52, {0x00, 0xAB, 0xCD, 0xEF}));
  EXPECT_TRUE(TextAt(out, 76, "host.example"));
  KVDB_SESSION_REC back{};
  ASSERT_EQ(UnpackKvdbSessionRec(out, &back), 0);
  EXPECT_EQ(back.KVTapeID, rec.KVTapeID);
  EXPECT_STREQ(back.TapeName, "TAPE-0001");
  EXPECT_EQ(back.RandomID, rec.RandomID);
  EXPECT_EQ(back.KVTpSesID, 99u);
  EXPECT_EQ(back.SessionNum, 0x0203);
  EXPECT_EQ(back.QFABlockNum, 0x00ABCDEFu);
  EXPECT_STREQ(back.SrcMachName, "host.example");
}

TEST(KvdbSessionRecord, SourcePathFillsItsFieldAndStopsThere) {
  TAPEBACKUPDATA d{};
  // The path has 701 characters and the field takes 512. In memory the cut path still ends in a
  // zero byte, but the packed field is filled completely by characters, so the decoder has to
  // supply the terminator itself.
  std::string longpath = "/" + std::string(700, 'p');
  strcpy(d.sessRec.srcDirectory, longpath.c_str());
  d.jobRec.OwnerName[sizeof d.jobRec.OwnerName - 1] = 0x33;
  KVDB_SESSION_REC rec{};
  FillKvdbBeginFields(d, &rec);
  EXPECT_EQ(strlen(rec.SrcPath), 512u);
  // Pack into a larger buffer: the bytes after the record stay untouched.
  std::vector<uint8_t> big(KVDB_SESSION_REC_SIZE + 16, 0xEE);
  PackKvdbSessionRec(rec, std::span<uint8_t, KVDB_SESSION_REC_SIZE>(big.data(), KVDB_SESSION_REC_SIZE));
  // The byte between backup_nds at 142 and the path at 144 is padding and must be written as zero,
  // not left at the buffer's 0xEE.
  EXPECT_EQ(big[143], 0);
  EXPECT_TRUE(BytesAt(big, 144, Bytes(longpath.begin(), longpath.begin() + 512)));
  for (size_t i = KVDB_SESSION_REC_SIZE; i < big.size(); ++i) ASSERT_EQ(big[i], 0xEE) << i;
  KVDB_SESSION_REC back{};
  ASSERT_EQ(UnpackKvdbSessionRec(std::span<const uint8_t>(big.data(), KVDB_SESSION_REC_SIZE), &back), 0);
  EXPECT_EQ(std::string(back.SrcPath), longpath.substr(0, 512));
}

TEST(KvdbSessionRecord, NormalSessionWithMissedFilesIsRecordedIncomplete) {
  // Only status 1 depends on the missed count: with 3 missed files it is recorded as 4, with none
  // it stays 1. Statuses 2 and 3 keep their value even when files were missed, and the count
  // itself is copied unchanged.
  struct Case {
    uint16_t status;
    uint32_t missed;
    uint16_t recorded;
  } cases[] = {{1, 3, 4}, {1, 0, 1}, {2, 3, 2}, {3, 1, 3}, {4, 0, 4}};
  for (const auto& c : cases) {
    TAPEBACKUPDATA d{};
    d.sessRec.sessStatus = c.status;
    d.sessRec.totalMissed = c.missed;
    KVDB_SESSION_REC rec{};
    FillKvdbEndFields(d, &rec);
    EXPECT_EQ(rec.TpSesStatus, c.recorded) << "status " << c.status << " missed " << c.missed;
    EXPECT_EQ(rec.TotalSesMissedFiles, c.missed);
  }
}

class KvdbSend : public tapetest::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // Starts from a zero record, so that totals left by an earlier end call cannot appear in the
    // begin packet, whose end fields must be zero.
    sess_rec = KVDB_SESSION_REC{};
  }
};

TEST_F(KvdbSend, BeginSessionSendsTheRecordAndReturnsTheAnswer) {
  // The server's answer becomes the result, except in local mode, where 5 turns into 0. The last
  // case also shows that local mode takes the answer off the socket: an unread 5 would come back
  // there in place of 162.
  struct Case {
    int local;
    uint32_t answer;
    int expect;
  } cases[] = {{0, 0, 0}, {0, 5, 5}, {1, 5, 0}, {0, 162, 162}};
  for (const auto& c : cases) {
    api_LocalBackupMode = c.local;
    TAPEBACKUPDATA d = SampleSession();
    uint8_t answer[4];
    dz::put_be32(answer, c.answer);
    // The answer is queued before the call because the test plays both sides in one thread. A call
    // that waited for an answer not yet sent would never return.
    ServerSends(TLI_REQ_OK, 0, std::string(reinterpret_cast<char*>(answer), 4));
    EXPECT_EQ(PAGKVDBBeginSession(&d), c.expect) << "answer " << c.answer << " local " << c.local;
    nettest::Packet p = ServerReads();
    EXPECT_EQ(p.h.command, TLI_KVDB_BEGIN_SESSION);
    EXPECT_EQ(p.h.device, TLI_DEV_NONE);
    ASSERT_EQ(p.payload.size(), KVDB_SESSION_REC_SIZE);
    KVDB_SESSION_REC rec{};
    ASSERT_EQ(UnpackKvdbSessionRec(Span(p.payload), &rec), 0);
    EXPECT_EQ(rec.fsSesType, 24);
    EXPECT_EQ(rec.SesFlags, 0x0482u);
    EXPECT_STREQ(rec.SrcPath, "/home/data");
    EXPECT_EQ(rec.TotalFiles, 0u) << "end fields are not filled at begin";
    EXPECT_TRUE(ServerHasNothing());
  }
}

TEST_F(KvdbSend, BeginSessionReturnsAFailedReceive) {
  TAPEBACKUPDATA d = SampleSession();
  // Closing only the sending half gives the client an end of stream when it waits for the answer,
  // while the request can still be read from the peer afterwards.
  shutdown(peer(), SHUT_WR);  // the server reads but never answers
  EXPECT_EQ(PAGKVDBBeginSession(&d), NET_XFER_FAILED);
  EXPECT_EQ(ServerReads().h.command, TLI_KVDB_BEGIN_SESSION);
}

TEST_F(KvdbSend, EndSessionStampsTheEndTimeAndReadsNoAnswer) {
  TAPEBACKUPDATA d = SampleSession();
  d.sessRec.totalMissed = 3;
  // The end time is taken from the clock during the call, so it can only be bounded by the times
  // before and after it. The sample's own end time must be overwritten, both in the packet and in
  // the caller's structure.
  const uint32_t before = uint32_t(time(nullptr));
  ASSERT_EQ(PAGKVDBEndSession(&d), 0);
  const uint32_t after = uint32_t(time(nullptr));
  nettest::Packet p = ServerReads();
  EXPECT_EQ(p.h.command, TLI_KVDB_END_SESSION);
  ASSERT_EQ(p.payload.size(), KVDB_SESSION_REC_SIZE);
  KVDB_SESSION_REC rec{};
  ASSERT_EQ(UnpackKvdbSessionRec(Span(p.payload), &rec), 0);
  // The sample has status 1, and three missed files turn that into the incomplete status on the
  // wire.
  EXPECT_EQ(rec.TpSesStatus, KVDB_SESS_INCOMPLETE);
  EXPECT_EQ(rec.TotalSesMissedFiles, 3u);
  EXPECT_GE(rec.KVSrcMachID, before);
  EXPECT_LE(rec.KVSrcMachID, after);
  EXPECT_EQ(d.sessRec.sessEndTime, rec.KVSrcMachID);
  EXPECT_TRUE(ServerHasNothing());
}

// ---- Extended detail record -------------------------------------------------------------

PAG_TAPEBACKUPDATA FileDetail(const char* parent, const char* name) {
  PAG_TAPEBACKUPDATA d{};
  d.pszParentPath = parent;
  d.pszShortName = "";
  d.pszLongName = name;
  d.ParseIt = 1;
  d.DataType = DETAIL_TYPE_OTHER;
  d.DataAttrib = 0100644;
  d.DataFileSize = 0x89ABCDEF;
  d.h_DataFileSize = 0x00000001;
  d.NameSpace = 2;
  d.DataDate = 0x5A3C7A21;
  return d;
}

TEST(DetailExtend, PacksHeaderAndNameAtTheirOffsets) {
  PAG_TAPEBACKUPDATA d = FileDetail("/a", "b");
  uint8_t out[DETAIL_EX_MAX_SIZE];
  // The filler reveals fields the packer forgets to clear, such as the object ids, as well as a
  // write past the end.
  std::memset(out, 0xEE, sizeof out);
  const size_t n = PackDetailExtend(d, QFAPosition{0x01020304, 0x3FFF}, out);
  // The name part is the parent, a slash, the long name and a terminator: for "/a" and "b" that is
  // 2 + 1 + 1 + 1 = 5 bytes after the fixed header.
  ASSERT_EQ(n, CATALOG_PCI_SIZE + 5);
  EXPECT_TRUE(BytesAt(out, 0, {0xFF, 68, 2, 1}));
  EXPECT_TRUE(BytesAt(out, 4, {0x01, 0x02, 0x03, 0x04}));
  EXPECT_TRUE(BytesAt(out, 8, {0x00, 0x00, 0x3F, 0xFF}));
  EXPECT_TRUE(BytesAt(out, 12, {0, 0, 0, 7}));
  EXPECT_TRUE(BytesAt(out, 16, {0x5A, 0x3C, 0x7A, 0x21}));
  EXPECT_TRUE(BytesAt(out, 20, {0, 0, 0, 0}));
  // The low word comes first and the high word second, each with its most significant byte first.
  // Reading these eight bytes as one 64-bit number would give a wrong size.
  EXPECT_TRUE(BytesAt(out, 24, {0x89, 0xAB, 0xCD, 0xEF, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_TRUE(BytesAt(out, 32, Bytes(24, 0)));  // object ids
  EXPECT_TRUE(BytesAt(out, 56, {0x00, 0x00, 0x81, 0xA4}));
  EXPECT_TRUE(BytesAt(out, 60, {0x00, 0x05, 0x00, 0x00, 0, 0, 0, 0}));
  EXPECT_TRUE(TextAt(out, 68, "/a/b"));
  EXPECT_EQ(out[n], 0xEE) << "nothing written past the record";

  CATALOG_PARENT_CHILD_INFO info{};
  std::string name;
  ASSERT_EQ(UnpackDetailExtend(std::span<const uint8_t>(out, n), &info, &name), 0);
  EXPECT_EQ(name, "/a/b");
  EXPECT_EQ(info.ulQFAChunkNumber, 0x01020304u);
  EXPECT_EQ(info.ulQFAChunkOffset, 0x3FFFu);
  EXPECT_EQ(info.ulObjType, 7u);
  EXPECT_EQ(info.ulObjDate, 0x5A3C7A21u);
  EXPECT_EQ(info.ullObjSize, 0x89ABCDEFu);
  EXPECT_EQ(info.ulhObjSize, 1u);
  EXPECT_EQ(info.ulObjAux, 0100644u);
  EXPECT_EQ(info.ucFlags, 1);
  EXPECT_EQ(info.usObjNameSize, 5);
}

TEST(DetailExtend, NamesOfObjectsBelowTheRootAndTypeIsSignExtended) {
  PAG_TAPEBACKUPDATA d = FileDetail("/", "etc");
  d.DataType = DETAIL_TYPE_DIRECTORY;
  uint8_t out[DETAIL_EX_MAX_SIZE];
  size_t n = PackDetailExtend(d, {}, out);
  ASSERT_EQ(n, CATALOG_PCI_SIZE + 6);
  // The slash is added even when the parent is the root itself, so "/" and "etc" give "//etc":
  // five characters and a terminator, six bytes in all.
  EXPECT_TRUE(TextAt(out, 68, "//etc"));
  EXPECT_TRUE(BytesAt(out, 12, {0, 0, 0, 6}));
  d.DataType = -2;
  n = PackDetailExtend(d, {}, out);
  EXPECT_TRUE(BytesAt(out, 12, {0xFF, 0xFF, 0xFF, 0xFE}));
}

TEST(DetailExtend, LongPartsAreCutAndShortBuffersRefused) {
  std::string parent(5000, 'd');
  std::string name(5000, 'n');
  PAG_TAPEBACKUPDATA d = FileDetail(parent.c_str(), name.c_str());
  std::vector<uint8_t> out(DETAIL_EX_MAX_SIZE + 8, 0xEE);
  // Parent and name are cut separately, each to its own limit, so the slash keeps a fixed place
  // and an overlong parent does not push the name out. The result is exactly the largest record,
  // and the eight spare bytes show whether it stops there.
  const size_t n = PackDetailExtend(d, {}, out);
  ASSERT_EQ(n, DETAIL_EX_MAX_SIZE);
  EXPECT_EQ(out[68 + DETAIL_PARENT_MAX], '/');
  EXPECT_EQ(out[n - 1], 0);
  EXPECT_EQ(out[n], 0xEE);
  std::string decoded;
  CATALOG_PARENT_CHILD_INFO info{};
  ASSERT_EQ(UnpackDetailExtend(std::span<const uint8_t>(out.data(), n), &info, &decoded), 0);
  EXPECT_EQ(decoded, parent.substr(0, DETAIL_PARENT_MAX) + "/" + name.substr(0, DETAIL_LONGNAME_MAX));

  PAG_TAPEBACKUPDATA small = FileDetail("/a", "b");
  // One byte too few: the record needs the header and five bytes. The packer reports this with
  // length 0, and it does the same for a missing long name even when the buffer is large enough.
  uint8_t tiny[CATALOG_PCI_SIZE + 4];
  EXPECT_EQ(PackDetailExtend(small, {}, tiny), 0u);
  small.pszLongName = nullptr;
  EXPECT_EQ(PackDetailExtend(small, {}, out), 0u);
}

TEST(DetailExtend, DecoderRefusesMalformedPayloads) {
  uint8_t good[DETAIL_EX_MAX_SIZE];
  const size_t n = PackDetailExtend(FileDetail("/a", "b"), {}, good);
  ASSERT_GT(n, 0u);
  // Each case spoils one thing in a valid 73-byte record. Byte 61 is the low half of the name
  // size, whose right value is 5, and byte 69 is the "a" in "/a/b". For the zero name size the
  // payload is cut to the bare header, so that size and length agree and zero itself must be the
  // reason for refusal.
  struct Case {
    const char* what;
    size_t at;       // byte to change (or SIZE_MAX)
    uint8_t value;
    size_t length;   // payload length given to the decoder
  } cases[] = {
      {"short header", SIZE_MAX, 0, 60},
      {"bad signature", 0, 0xFE, n},
      {"bad record length", 1, 67, n},
      {"name size larger than the payload", 61, 6, n},
      {"name size smaller than the payload", 61, 4, n},
      {"no terminator", n - 1, 'x', n},
      {"embedded terminator", 69, 0, n},
      {"zero name size", 61, 0, CATALOG_PCI_SIZE},
  };
  for (const auto& c : cases) {
    Bytes b(good, good + n);
    if (c.at != SIZE_MAX) b[c.at] = c.value;
    CATALOG_PARENT_CHILD_INFO info{};
    std::string name;
    EXPECT_EQ(UnpackDetailExtend(std::span<const uint8_t>(b.data(), c.length), &info, &name), -1) << c.what;
  }
}

TEST_F(KvdbSend, DetailRecordCarriesThePositionOnlyInLocalMode) {
  // Both values are non-zero so that the zeros sent in server mode cannot be mistaken for the
  // current position.
  MyChunkNum = 12;
  MyChunkOffset = 345;
  for (int local : {0, 1}) {
    api_LocalBackupMode = local;
    PAG_TAPEBACKUPDATA d = FileDetail("/srv", "file.txt");
    ASSERT_EQ(PAGKVDBDetail_extend(&d), 0);
    nettest::Packet p = ServerReads();
    EXPECT_EQ(p.h.command, TLI_KVDB_DETAIL_EX);
    EXPECT_EQ(p.h.device, TLI_DEV_NONE);
    CATALOG_PARENT_CHILD_INFO info{};
    std::string name;
    ASSERT_EQ(UnpackDetailExtend(Span(p.payload), &info, &name), 0);
    EXPECT_EQ(name, "/srv/file.txt");
    EXPECT_EQ(info.ulQFAChunkNumber, local ? 12u : 0u);
    EXPECT_EQ(info.ulQFAChunkOffset, local ? 345u : 0u);
  }
  MyChunkNum = MyChunkOffset = 0;
}

// ---- Estimate record ---------------------------------------------------------------------

TEST_F(KvdbSend, EstimateRecordCarriesTheRunningTotals) {
  stats_.fileSize = 0x00001000;
  stats_.estimateKBytes = 0x00020000;
  stats_.estimateFiles = 0x00000300;
  // The path has 101 characters, and its field spans offsets 12 to 91. That leaves room for 79
  // characters and a terminator, which is why byte 91 must be zero before the file name starts at
  // 92.
  std::string src = "/" + std::string(100, 's');  // longer than the field
  strncpy(stats_.srcPath, src.c_str(), sizeof stats_.srcPath - 1);
  strcpy(stats_.fileName, "last.dat");
  stats_.nameSpace = 2;
  ASSERT_EQ(PAGUpdateEstimate(0), 0);
  nettest::Packet p = ServerReads();
  EXPECT_EQ(p.h.command, TLI_UPDATE_ESTIMATE);
  ASSERT_EQ(p.payload.size(), ESTIMATE_STATICTICS_SIZE);
  auto b = Span(p.payload);
  EXPECT_TRUE(BytesAt(b, 0, {0, 0, 0x10, 0, 0, 0x02, 0, 0, 0, 0, 0x03, 0}));
  EXPECT_TRUE(BytesAt(b, 12, Bytes(src.begin(), src.begin() + 79)));
  EXPECT_EQ(b[91], 0);
  EXPECT_TRUE(TextAt(b, 92, "last.dat"));
  EXPECT_TRUE(BytesAt(b, 125, {2, 0, 0}));
  ESTIMATE_STATICTICS est{};
  ASSERT_EQ(UnpackEstimate(b, &est), 0);
  EXPECT_EQ(est.estimateFiles, 0x300u);
  EXPECT_EQ(std::string(est.srcPath), src.substr(0, 79));
  EXPECT_STREQ(est.fileName, "last.dat");

  // Without the statistics there is nothing to report: the call fails before a packet reaches the
  // socket.
  api_s = nullptr;
  EXPECT_EQ(PAGUpdateEstimate(1), -1);
  EXPECT_TRUE(ServerHasNothing());
}

// ---- Directory entry lists ------------------------------------------------------------------

TEST(PTFileList, PacketLayoutAndClosingPacket) {
  PNT_FILELIST list;
  // The path field takes 1024 bytes from offset 4, so 1023 of the 1101 characters are kept and
  // byte 1027 is the terminator. The names follow from 1028, one after another, each ended by a
  // zero byte.
  std::string longpath = "/" + std::string(1100, 'q');
  PTFileListStart(&list, longpath.c_str());
  ASSERT_TRUE(PTFileListAppend(&list, "one"));
  ASSERT_TRUE(PTFileListAppend(&list, "two"));
  auto b = PTFileListBytes(&list);
  EXPECT_TRUE(BytesAt(b, 0, {0, 0, 0, 2}));
  EXPECT_TRUE(BytesAt(b, 4, Bytes(longpath.begin(), longpath.begin() + 1023)));
  EXPECT_EQ(b[1027], 0);
  EXPECT_TRUE(BytesAt(b, 1028, {'o', 'n', 'e', 0, 't', 'w', 'o', 0}));
  EXPECT_TRUE(ZeroOutside(b, {{0, 1027}, {1028, 1036}}));

  uint8_t closing[PT_FILELIST_SIZE];
  PTFileListClosing(closing);
  EXPECT_TRUE(BytesAt(closing, 0, {0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_TRUE(ZeroOutside(closing, {{0, 4}}));
  PT_FILELIST_INFO info;
  ASSERT_EQ(UnpackPTFileList(closing, &info), 0);
  EXPECT_EQ(info.count, PT_FILELIST_END);

  // A count the names area cannot hold is refused.
  Bytes bad(b.begin(), b.end());
  // Raises the count from 2 to 3 while only "one" and "two" are present. The decoder must compare
  // the count with the names it finds and not trust the number alone. The second check cuts the
  // packet inside the path, before the names begin.
  bad[3] = 3;
  EXPECT_EQ(UnpackPTFileList(bad, &info), -1);
  EXPECT_EQ(UnpackPTFileList(std::span<const uint8_t>(bad.data(), 100), &info), -1);
}

class PTFileListSend : public tapetest::ServerTest {
 protected:
  // Reads until the closing packet and includes it in the result, so a directory that fits one
  // packet yields two lists. A payload of another size ends the loop too, instead of waiting for a
  // closing packet that may not come.
  std::vector<PT_FILELIST_INFO> ReadLists() {
    std::vector<PT_FILELIST_INFO> out;
    for (;;) {
      nettest::Packet p = ServerReads();
      EXPECT_EQ(p.h.command, TLI_PT_FILELIST);
      EXPECT_EQ(p.h.device, TLI_DEV_DATA);
      PT_FILELIST_INFO info;
      EXPECT_EQ(UnpackPTFileList(Span(p.payload), &info), 0);
      if (p.payload.size() != PT_FILELIST_SIZE) break;
      out.push_back(info);
      if (info.count == PT_FILELIST_END) break;
    }
    return out;
  }
};

TEST_F(PTFileListSend, ListsEveryEntryThenCloses) {
  dztest::TempDir dir;
  for (const char* n : {"alpha", "beta", "gamma dir"}) dztest::WriteFile(dir / n, "x");
  ASSERT_EQ(PAGSendPTFileList(dir.path().c_str()), 0);
  auto lists = ReadLists();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].count, 3u);
  EXPECT_EQ(lists[0].path, dir.path());
  std::vector<std::string> names = lists[0].names;
  // The order in which a directory returns its entries is not fixed, so the names are compared
  // sorted.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "gamma dir"}));
  EXPECT_EQ(lists[1].count, PT_FILELIST_END);
  EXPECT_TRUE(lists[1].path.empty());
  EXPECT_TRUE(ServerHasNothing());
}

TEST_F(PTFileListSend, EmptyDirectorySendsAnEmptyListThenCloses) {
  dztest::TempDir dir;
  ASSERT_EQ(PAGSendPTFileList(dir.path().c_str()), 0);
  auto lists = ReadLists();
  ASSERT_EQ(lists.size(), 2u);
  // An existing empty directory still gets a list with count 0, which the server can tell apart
  // from a missing directory: that one sends no packet at all, although the call returns 0 in both
  // cases.
  EXPECT_EQ(lists[0].count, 0u);
  EXPECT_EQ(lists[1].count, PT_FILELIST_END);
}

TEST_F(PTFileListSend, MissingDirectorySendsNothing) {
  EXPECT_EQ(PAGSendPTFileList("/nonexistent/dir/for/list"), 0);
  EXPECT_TRUE(ServerHasNothing());
}

// 60 names of 254 characters and one of `last` characters: with last = 55 the
// names end exactly at the end of the packet.
TEST_F(PTFileListSend, NameThatExactlyFillsThePacketStaysInIt) {
  // With their terminators the 60 names take 60 * 255 = 15300 bytes. A last name of 55 characters
  // adds 56 and ends at 15356, the full names area. With 56 characters the total is 15357, one
  // byte too many, so a second packet is needed whatever order the directory returns.
  for (size_t last : {55u, 56u}) {
    dztest::TempDir dir;
    std::vector<std::string> all;
    for (int i = 0; i < 60; ++i) {
      // Starting at 100 keeps the number at three digits, so each name has 3 + 251 = 254
      // characters and the byte count stays exact.
      std::string n = std::to_string(100 + i) + std::string(251, 'f');
      ASSERT_EQ(n.size(), 254u);
      all.push_back(n);
    }
    all.push_back("z" + std::string(last - 1, 'l'));
    for (const auto& n : all) dztest::WriteFile(dir / n, "");
    ASSERT_EQ(PAGSendPTFileList(dir.path().c_str()), 0);
    auto lists = ReadLists();
    std::vector<std::string> got;
    size_t data_packets = 0;
    for (const auto& l : lists) {
      if (l.count == PT_FILELIST_END) continue;
      ++data_packets;
      EXPECT_EQ(l.count, l.names.size());
      got.insert(got.end(), l.names.begin(), l.names.end());
    }
    EXPECT_EQ(data_packets, last == 55 ? 1u : 2u) << "last name " << last;
    std::sort(got.begin(), got.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(got, all);
  }
}

TEST_F(PTFileListSend, FailedSendIsReturned) {
  dztest::TempDir dir;
  dztest::WriteFile(dir / "a", "");
  close(sv_[1]);
  // Marks the descriptor as closed, so that its old number is not closed again after something
  // else may have taken it.
  sv_[1] = -1;
  EXPECT_NE(PAGSendPTFileList(dir.path().c_str()), 0);
}

// ---- Web-server paths ------------------------------------------------------------------------

TEST(ApachePaths, VirtualPathLayer) {
  // The match is by prefix and case-sensitive, after at most one leading slash or backslash.
  // "Apache" is layer 0 and "Instance" layer 1, with more text allowed behind them. Null, a
  // shortened word or another first word gives -1.
  struct Case {
    const char* path;
    int layer;
  } cases[] = {
      {nullptr, -1},       {"Apach", -1},         {"Apache", 0},        {"\\Apache/x", 0},
      {"/Apache", 0},      {"/Apach", -1},        {"Instanc", -1},      {"Instance", 1},
      {"/Instance1/x", 1}, {"\\Instance1", 1},    {"instance1/x", -1},  {"htdocs/index", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(ApacheGetVirtualPathLayer(c.path), c.layer) << (c.path ? c.path : "null");
}

TEST(ApachePaths, RelativePathToFullPath) {
  // Only a path that starts at an instance gets "/Apache" in front, with a single slash between
  // the two whether or not it had one. Other paths stay as they are, and the call still returns 0.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Instance1/htdocs", "/Apache/Instance1/htdocs"},
      {"/Instance1/htdocs", "/Apache/Instance1/htdocs"},
      {"Apache/x", "Apache/x"},
      {"docs/x", "docs/x"},
  };
  for (const auto& c : cases) {
    char buf[256];
    strcpy(buf, c.in);
    EXPECT_EQ(ApacheRelativePathToFullPath(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, c.out) << c.in;
  }
  // The full path would be 24 characters and a terminator, 25 bytes, which does not fit in 20. The
  // call must notice this before it writes, because the caller keeps the old path on failure.
  char small[20] = "Instance1/htdocs";
  EXPECT_EQ(ApacheRelativePathToFullPath(small, sizeof small), -1);
  EXPECT_STREQ(small, "Instance1/htdocs");
}

TEST(ApachePaths, TrimVirtualPath) {
  // The first four components are dropped and the rest is kept, so "Docs/a/b" leaves "/a/b". Under
  // "Log Files" and "Configuration Files" only the last component survives. Doubled and trailing
  // slashes disappear on the way.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Apache/I/S/Log Files/a/b", "/b"},
      {"Apache/I/S/Docs/a/b", "/a/b"},
      {"/Apache/I/S/Configuration Files/conf/httpd.conf/", "/httpd.conf"},
      {"/Apache/I/S/Docs/a//b/", "/a/b"},
      {"Apache/I/S/Docs", "Apache/I/S/Docs"},      // nothing left: unchanged
      {"Apache/I/S", "Apache/I/S"},                // fewer than four components
      {"/a/b", "/a/b"},                            // too short to trim
  };
  for (const auto& c : cases) {
    char buf[256];
    strcpy(buf, c.in);
    ApacheRestoreTrimVirtualPath(buf);
    EXPECT_STREQ(buf, c.out) << c.in;
  }
}

TEST(ApachePaths, TrimKeepsEveryComponentOfADeepPath) {
  std::string in = "Apache/I/S/Docs";
  std::string want;
  for (int i = 0; i < 400; ++i) {
    in += "/d" + std::to_string(i);
    want += "/d" + std::to_string(i);
  }
  // The buffer has exactly the size of the input and its terminator. Trimming works in place and
  // the result is shorter, so it must not need extra room, and 400 components must not exceed a
  // limit on their number.
  std::vector<char> buf(in.begin(), in.end());
  buf.push_back('\0');
  ApacheRestoreTrimVirtualPath(buf.data());
  EXPECT_EQ(std::string(buf.data()), want);
}

}  // namespace
