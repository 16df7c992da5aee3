// The packet protocol: framing, the routes a packet takes (socket, ring slots,
// local device agent), replies, aborts from the server and the send lock.
#include "net/packet.h"

#include <sys/sem.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <type_traits>

#include "net/shm_ring.h"
#include "net_fixture.h"

namespace {

using nettest::ChildStatus;
using nettest::NetTest;
using nettest::Packet;
using nettest::ReadExactly;

// The step of 7 shares no factor with 256, so the pattern repeats only after 256 bytes and a lost,
// shifted or swapped stretch shows up in a comparison. Seed 'a' gives 'a', 'h', 'o' and so on.
std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(seed + i * 7);
  return s;
}

// Builds the four-byte reply value in wire order, so Be32(162) is the bytes 00 00 00 A2.
std::string Be32(uint32_t v) {
  std::string s(4, '\0');
  dz::put_be32(s.data(), v);
  return s;
}

// ---- Framing ---------------------------------------------------------------

TEST(TliHeader, PacksBigEndianAtTheTableOffsets) {
  // Both bytes of each 16-bit value differ, so a swapped pair cannot pass unnoticed; status 100
  // appears on the wire as 00 64.
  TLI_HEADER h{0x0102, 7, 33, 100, 0x1234};
  unsigned char raw[TLI_HEADER_SIZE];
  PackTliHeader(h, raw);
  const unsigned char expected[] = {0x01, 0x02, 7, 33, 0x00, 0x64, 0x12, 0x34};
  EXPECT_EQ(0, memcmp(raw, expected, sizeof expected));
  TLI_HEADER back = UnpackTliHeader(raw);
  EXPECT_EQ(back.sequenceNo, 0x0102);
  EXPECT_EQ(back.command, 7);
  EXPECT_EQ(back.device, 33);
  EXPECT_EQ(back.status, 100);
  EXPECT_EQ(back.blkOffset, 0x1234);

  // The 0xEE byte stands for data already in the buffer: the packet must be added behind it, which
  // puts the header at offset 1 and its length field at 1 + 6. The 0x1234 left in the header must
  // not be used as the length.
  std::vector<unsigned char> out{0xEE};
  EXPECT_TRUE(AppendTliPacket(out, h, "abc", 3));
  ASSERT_EQ(out.size(), 1 + 8 + 3u);
  EXPECT_EQ(dz::get_be16(&out[1 + 6]), 3) << "length comes from the payload";
  EXPECT_EQ(std::string(out.begin() + 9, out.end()), "abc");
  // One byte more than a 16-bit length can express. The refused call must leave the buffer
  // untouched, still 1 + 8 + 3 = 12 bytes.
  std::string big(65536, 'x');
  EXPECT_FALSE(AppendTliPacket(out, h, big.data(), big.size()));
  EXPECT_EQ(out.size(), 12u);
}

TEST(TliHeader, CommandNames) {
  struct Case {
    int code;
    const char* name;
  };
  // Codes in gaps of the numbering, such as 25 and 48, and codes outside a byte, such as -1 and
  // 300, must give a printable name rather than a null pointer or a read outside a table.
  const Case cases[] = {{2, "BOS"},      {9, "EOS/EOD"},     {17, "ACK_EOJ"},
                        {25, "UNKNOWN"}, {48, "UNKNOWN"},    {50, "SEVERITY_LOG_MSG"},
                        {67, "UAGIPC"},  {100, "KVN_ABORT"}, {156, "CATALOG_FILE"},
                        {0, "UNKNOWN"},  {255, "UNKNOWN"},   {-1, "UNKNOWN"},
                        {300, "UNKNOWN"}};
  for (const Case& c : cases) EXPECT_STREQ(cmdstr(c.code), c.name) << c.code;
}

// The two pairs behave differently: wordswap and longswap hand their argument back unchanged,
// while the Just variants reverse the bytes in place whatever the host order. Calling JustLongswap
// twice restores the value.
TEST(TliHeader, ByteOrderHooks) {
  EXPECT_EQ(wordswap(0x1234), 0x1234);
  EXPECT_EQ(longswap(0x11223344u), 0x11223344u);
  uint16_t w = 0x1234;
  JustWordswap(&w);
  EXPECT_EQ(w, 0x3412);
  uint32_t l = 0x11223344u;
  JustLongswap(&l);
  EXPECT_EQ(l, 0x44332211u);
  JustLongswap(&l);
  EXPECT_EQ(l, 0x11223344u);
}

// ---- Direct sends ----------------------------------------------------------------

using Protocol = NetTest;

TEST_F(Protocol, DirectSendFramesAndNumbersEveryPacket) {
  // Starting at the highest 16-bit number makes the second packet show what happens when the
  // counter overflows.
  TliSequenceNo = 65535;
  ASSERT_EQ(cmd_and_data(TLI_MOF, "hello", 5, TLI_DEV_DATA), 0);
  ASSERT_EQ(RespondTask(), 0);
  Packet a = ServerReads();
  EXPECT_EQ(a.h.sequenceNo, 65535);
  EXPECT_EQ(a.h.command, TLI_MOF);
  EXPECT_EQ(a.h.device, TLI_DEV_DATA);
  EXPECT_EQ(a.h.status, 0);
  EXPECT_EQ(a.payload, "hello");
  Packet b = ServerReads();
  EXPECT_EQ(b.h.sequenceNo, 0) << "the counter wraps";
  EXPECT_EQ(b.h.command, TLI_REQ_OK);
  EXPECT_EQ(b.payload, "");
}

TEST_F(Protocol, PayloadTooLongForAHeaderIsRefused) {
  std::string big(65536, 'x');
  EXPECT_EQ(cmd_and_data(TLI_MOF, big.data(), big.size(), TLI_DEV_DATA), -1);
  EXPECT_EQ(normal_send(TLI_MOF, big.data(), big.size(), TLI_DEV_DATA), -1);
  EXPECT_TRUE(ServerHasNothing());
  // A refused packet must not use up a sequence number, or the server would see a gap in the
  // numbering.
  EXPECT_EQ(TliSequenceNo, 0);
  // The longest payload the header can describe. Nobody reads while the send runs, so the socket
  // buffer has to take all 65543 bytes, header included.
  std::string max(65535, 'y');
  ASSERT_EQ(cmd_and_data(TLI_MOF, max.data(), max.size(), TLI_DEV_DATA), 0);
  EXPECT_EQ(ServerReads().payload, max);
}

// The log's forwarding hook: a message reaches the server as one
// SEVERITY_LOG_MSG packet, the 10-byte record followed by the text.
TEST_F(Protocol, LogMessagesTravelThroughTheForwardingHook) {
  // Fixes the signature at compile time: the log calls this function through the hook pointer, so
  // its parameters cannot change on one side alone.
  static_assert(std::is_same_v<decltype(&cmd_and_data1), LogSendHook>);
  SendToFrontEnd1 = cmd_and_data1;
  PAGLogMsg(LOG_SERVER, 11, 0, "disk %s is full", "/var");
  Packet p = ServerReads();
  EXPECT_EQ(p.h.command, TLI_SEVERITY_LOG_MSG);
  EXPECT_EQ(p.h.device, 0);
  // The text travels with its terminating zero, hence the + 1: 10 + 17 + 1 = 28 bytes. The string
  // comparison below relies on that zero.
  ASSERT_EQ(p.payload.size(), 10 + strlen("disk /var is full") + 1);
  EXPECT_EQ(dz::get_be32(p.payload.data()), 0u);
  EXPECT_EQ(dz::get_be16(p.payload.data() + 8), 11);
  EXPECT_STREQ(p.payload.c_str() + 10, "disk /var is full");

  ASSERT_EQ(cmd_and_data1(TLI_LOG_MSG, "ab", 2, "cde", 3), 0);
  EXPECT_EQ(ServerReads().payload, "abcde");
  // Null pointers are allowed when their lengths are 0, and the packet then consists of the header
  // alone.
  ASSERT_EQ(cmd_and_data1(TLI_LOG_MSG, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(ServerReads().payload, "");
}

TEST_F(Protocol, DebugCopiesGetTheRecordPayloadsWithoutThePassword) {
  // The pipe catches the debug copies, while the socket still carries the real packets; comparing
  // both shows where the two differ.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  DEBUGLOCAL = 1;
  DebugFd = p[1];
  std::string expected;
  for (int cmd : {2, 4, 6, 7, 8, 14, 52, 53, 54, 55}) {
    std::string payload = "<" + std::to_string(cmd) + ">";
    ASSERT_EQ(cmd_and_data(uint8_t(cmd), payload.data(), payload.size(), 0), 0);
    // Takes the packet off the socket so that the session header read further down is the next one
    // in the stream.
    ServerReads();
    // Commands 4, 14 and 55 reach the server but leave no debug copy, so the pipe holds
    // <2><6><7><8><52><53><54> at this point.
    if (cmd != 4 && cmd != 14 && cmd != 55) expected += payload;
  }

  // The session password inside a session header never reaches a debug copy;
  // the server still gets the header as it is.
  std::string sh(512, 'Q');
  sh.replace(180, 10, "ABCDEFGHIJ");
  const uint8_t saved_mode = UagDebugMode;
  UagDebugMode = 0x60;  // dump every payload into the log
  ASSERT_EQ(cmd_and_data(TLI_BOS, sh.data(), sh.size(), TLI_DEV_DATA), 0);
  UagDebugMode = saved_mode;
  EXPECT_EQ(ServerReads().payload, sh);
  std::string masked = sh;
  // All 24 bytes from offset 180 are masked, not just the 10 that were filled in, and the length
  // of the record stays 512.
  masked.replace(180, 24, std::string(24, '*'));
  expected += masked;
  // The dump shows bytes in hex and as text. 'Q' is 51, which proves that the dump took place; 'A'
  // and 'B' are 41 and 42, so neither "4142" nor "ABCD" may turn up.
  EXPECT_NE(Log().find("5151 5151"), std::string::npos) << "the header was dumped";
  EXPECT_EQ(Log().find("4142"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("ABCD"), std::string::npos) << Log();

  DebugFd = -1;
  DEBUGLOCAL = 0;
  // Closing the only write end gives the read below its end of file. It asks for 2000 bytes but
  // only 24 + 512 = 536 are there, and it would block forever with the pipe open.
  close(p[1]);
  EXPECT_EQ(ReadExactly(p[0], 2000), expected);
  close(p[0]);
}

// ---- Replies ------------------------------------------------------------------

TEST_F(Protocol, RecDataRepliesAndWhatTheyMean) {
  struct Case {
    const char* name;
    uint8_t cmd;
    uint16_t status;
    std::string payload;
    size_t size;  // receive buffer
    int result;
    bool aborted;
    bool mismatch;    // message 300185
    std::string got;  // what lands in the buffer
  };
  const std::string rec512 = Bytes(512, 'a');
  const std::string rec600 = Bytes(600, 'b');
  // A four-byte reply is taken as a value even where a longer record was asked for, so it logs no
  // mismatch: 7 gives result 0, but 162 is handed back as the result. Three bytes for a 16-byte
  // request do count as a mismatch, yet the result is still 0. An abort gives 100, whether it
  // comes as a command or as a status.
  const Case cases[] = {
      {"exact reply", TLI_REQ_OK, 0, rec512, 512, 0, false, false, rec512},
      {"4 bytes where 351 expected", TLI_REQ_OK, 0, Be32(7), 351, 0, false, false, Be32(7)},
      {"end of session value", TLI_REQ_OK, 0, Be32(162), 4, 162, false, false, Be32(162)},
      {"longer than the buffer", TLI_REQ_OK, 0, rec600, 512, 0, false, true, rec600.substr(0, 512)},
      {"shorter than asked", TLI_REQ_OK, 0, "abc", 16, 0, false, true, "abc"},
      {"empty ENDF: dummy job", TLI_ENDF, 0, "", 512, 8, false, false, ""},
      {"abort command", TLI_KVN_ABORT, 0, "", 512, 100, true, false, ""},
      {"abort acknowledged", TLI_REQ_OK, 100, "", 512, 100, true, false, ""},
      {"reply with abort status", TLI_MOF, 100, "xyz", 3, 100, true, false, "xyz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Logged() searches the whole log, so a mismatch from an earlier case would otherwise be found
    // again here.
    ClearLog();
    job.abortjob = 0;
    ServerSends(c.cmd, c.status, c.payload);
    // The next packet must still be read from its first byte.
    ServerSends(TLI_REQ_OK, 0, "next");
    std::string buf(c.size, '\x55');
    EXPECT_EQ(rec_data(buf.data(), buf.size()), c.result);
    EXPECT_EQ(job.abortjob == -1, c.aborted);
    EXPECT_EQ(Logged(300185), c.mismatch) << Log();
    // Only the bytes that should have arrived are compared; the rest of the buffer is not checked.
    EXPECT_EQ(buf.substr(0, c.got.size()), c.got);
    char next[4];
    // Shows that the stream is still in step. In the 600-byte case the 88 bytes that did not fit
    // must have been read and dropped, or this call would take them for a header.
    EXPECT_EQ(rec_data(next, sizeof next), 0);
    EXPECT_EQ(std::string(next, 4), "next");
  }
}

TEST_F(Protocol, RecDataFromAPeerThatClosed) {
  // Announces 100 bytes but delivers 9, so the receiver is in the middle of a payload when the
  // connection ends.
  ServerSendsRaw(TLI_REQ_OK, 0, 100, "only part");
  close(sv_[1]);
  // Keeps TearDown from closing the same descriptor number a second time.
  sv_[1] = -1;
  char buf[100];
  EXPECT_EQ(rec_data(buf, sizeof buf), 100);
  EXPECT_TRUE(Logged(300204));
  // A later call on the dead connection, with not even a header to read, must also return 100
  // instead of blocking.
  EXPECT_EQ(rec_data(buf, sizeof buf), 100);
}

TEST_F(Protocol, RecCmdWaitsForTheExpectedHeader) {
  struct Sent {
    uint8_t cmd;
    uint16_t status;
  };
  struct Case {
    const char* name;
    std::vector<Sent> stream;
    int expected;
    int result;
    bool aborted;
    int message;  // logged, or 0
  };
  // An abort that was not asked for sets the abort flag and the wait goes on, so the result can be
  // 0 with the flag set. A wrong command ends the wait with -1. A wrong status is only logged,
  // except for 100, which is returned and also sets the flag.
  const Case cases[] = {
      {"acknowledgement", {{TLI_ACK_EOJ, 0}}, TLI_ACK_EOJ, 0, false, 0},
      {"abort while waiting is skipped",
       {{TLI_KVN_ABORT, 0}, {TLI_KVN_ABORT, 0}, {TLI_ACK_EOJ, 0}},
       TLI_ACK_EOJ,
       0,
       true,
       0},
      {"the awaited abort", {{TLI_KVN_ABORT, 0}}, TLI_KVN_ABORT, 0, true, 0},
      {"another command", {{TLI_REQ_REJ, 0}}, TLI_ACK_EOJ, -1, false, 300211},
      {"non-zero status", {{TLI_REQ_OK, 5}}, TLI_REQ_OK, 0, false, 300212},
      {"abort status", {{TLI_REQ_OK, 100}}, TLI_REQ_OK, 100, true, 300212},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    job.abortjob = 0;
    for (const Sent& s : c.stream) ServerSends(s.cmd, s.status, "");
    EXPECT_EQ(rec_cmd(c.expected), c.result);
    EXPECT_EQ(job.abortjob == -1, c.aborted);
    if (c.message) {
      EXPECT_TRUE(Logged(c.message)) << Log();
    }
    // Skipping an abort must not be logged as an unexpected command; 300211 belongs to the
    // wrong-command case alone.
    EXPECT_FALSE(Logged(300211) && c.message != 300211);
    EXPECT_TRUE(ServerHasNothing());
  }
}

TEST_F(Protocol, RecCmd2AndRecData2ReadHostOrderAndStayFramed) {
  // Status and sequence number have two different bytes each, so a header left in wire order would
  // fail: 0x0102 would read as 0x0201 on a little-endian host.
  ServerSends(TLI_READ_TAPE_DATA, 0x0102, Bytes(300, 'q'), 0x0A0B);
  ServerSends(TLI_REQ_OK, 0, "tail");
  TLI_HEADER h{};
  ASSERT_EQ(rec_cmd2(&h), 0);
  EXPECT_EQ(h.command, TLI_READ_TAPE_DATA);
  EXPECT_EQ(h.status, 0x0102);
  EXPECT_EQ(h.blkOffset, 300);
  EXPECT_EQ(h.sequenceNo, 0x0A0B);
  std::string buf(100, '\0');
  // The second argument is the length on the wire, the third the room in the buffer. Here 100
  // bytes are kept and the other 200 must be consumed, or the next rec_cmd2 would read payload as
  // a header.
  ASSERT_EQ(rec_data2(buf.data(), h.blkOffset, buf.size()), 0);
  EXPECT_EQ(buf, Bytes(300, 'q').substr(0, 100));
  ASSERT_EQ(rec_cmd2(&h), 0);
  EXPECT_EQ(h.command, TLI_REQ_OK);
  ASSERT_EQ(rec_data2(buf.data(), h.blkOffset, buf.size()), 0);
  EXPECT_EQ(buf.substr(0, 4), "tail");
  EXPECT_EQ(job.abortjob, 0);

  ServerSends(TLI_KVN_ABORT, 0, "");
  // Unlike rec_cmd, this call returns 0 for an abort and hands the header over; the caller learns
  // of it from the command or from job.abortjob.
  ASSERT_EQ(rec_cmd2(&h), 0);
  EXPECT_EQ(h.command, TLI_KVN_ABORT);
  EXPECT_EQ(job.abortjob, -1);
}

// ---- Local device agent ---------------------------------------------------------

struct DeviceLog {
  // Records what the callbacks were given, in call order, along with the results they are to
  // return, so a case can make either step fail.
  std::vector<int> commands;
  std::string ring;
  int command_result = 0;
  int ring_result = 0;
};
// Global because the callbacks below capture nothing and have no other way to reach the record;
// each test resets it before use.
DeviceLog g_dev;

const LocalLinkOps kLocalOps{
    [] { return 1; },
    [](int cmd, void* data, int len) {
      g_dev.commands.push_back(cmd);
      EXPECT_EQ(std::string(static_cast<char*>(data), size_t(len)), "  ");
      return g_dev.command_result;
    },
    [](const void* data, size_t len) {
      // The data is recorded before the result is returned, so a failing ring call still leaves
      // its payload in the record. That is why the ring failure cases expect to_ring to be true.
      g_dev.ring.append(static_cast<const char*>(data), len);
      return g_dev.ring_result;
    },
};

TEST_F(Protocol, LocalBackupRoutesRecordsToTheDeviceAgent) {
  std::string dummy_bof(347, 'x');
  // Twenty '~' bytes at offsets 4 to 23 make this a dummy file header. Changing just the last of
  // them, offset 23, must be enough to make it an ordinary one.
  std::fill(dummy_bof.begin() + 4, dummy_bof.begin() + 24, '~');
  std::string almost_dummy = dummy_bof;
  almost_dummy[23] = 'x';
  struct Case {
    const char* name;
    uint8_t cmd;
    std::string payload;
    int device_result, ring_result;
    int result;
    std::vector<int> device_commands;
    bool to_ring, to_server;
  };
  // A session header passes three stages: device command 3, the ring, then the server. A failure
  // at one stage is returned and the later ones are not reached. The 100000-byte record is
  // accepted although it exceeds the 65535 bytes of a packet, because it goes to the ring alone
  // and needs no packet header.
  const Case cases[] = {
      {"session header", TLI_BOS, "SH", 0, 0, 0, {3}, true, true},
      {"session header refused", TLI_BOS, "SH", 1, 0, 1, {3}, false, false},
      {"session header ring failure", TLI_BOS, "SH", 0, -3, -3, {3}, true, false},
      {"file header", TLI_BOF, almost_dummy, 0, 0, 0, {}, true, false},
      {"dummy file header", TLI_BOF, dummy_bof, 0, 0, 0, {}, false, true},
      {"file data", TLI_MOF, "data", 0, 0, 0, {}, true, false},
      {"file data ring failure", TLI_MOF, "data", 0, -5, -5, {}, true, false},
      {"file trailer", TLI_ENDF, "trl", 0, 0, 0, {}, true, false},
      {"stream header", TLI_WRITE_STREAM_HEADER, "sh", 0, 0, 0, {}, true, false},
      {"stream data", TLI_WRITE_STREAM_DATA, "sd", 0, 0, 0, {}, true, false},
      {"record longer than a packet", TLI_WRITE_STREAM_DATA, Bytes(100000, 'L'), 0, 0, 0, {}, true, false},
      {"raw header", TLI_BOF_RAW, "raw", 0, 0, 0, {}, true, false},
      {"raw report", TLI_RSD_RAW, "rsd", 0, 0, 0, {}, false, true},
      {"database detail", TLI_KVDB_DETAIL, "db", 0, 0, 0, {}, false, true},
  };
  SetLocalLinkOps(&kLocalOps);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_dev = DeviceLog{};
    g_dev.command_result = c.device_result;
    g_dev.ring_result = c.ring_result;
    EXPECT_EQ(cmd_and_data(c.cmd, c.payload.data(), c.payload.size(), TLI_DEV_DATA), c.result);
    EXPECT_EQ(g_dev.commands, c.device_commands);
    EXPECT_EQ(g_dev.ring, c.to_ring ? c.payload : "");
    if (c.to_server) {
      Packet p = ServerReads();
      EXPECT_EQ(p.h.command, c.cmd);
      EXPECT_EQ(p.payload, c.payload);
    }
    EXPECT_TRUE(ServerHasNothing());
  }
  EXPECT_EQ(PAGSendIPC(), 0) << "a local backup announces no ring";
  EXPECT_TRUE(ServerHasNothing());
}

// ---- The packet ring ------------------------------------------------------------

class PackingRing : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    saved_max_ = Max_Packet;
    saved_slot_ = SHMSlotSize;
    // The small ring is configured before SetupShareMemory, and the old values are saved first.
    // The sizes in the tests, such as 8184 and 16376, are worked out from 16384 bytes per slot.
    Max_Packet = 8;
    SHMSlotSize = 16384;
    ReleaseIPCPauseMs = 0;
    ICA.ProgGid = getgid();
    ASSERT_EQ(SetupShareMemory(home_.path().c_str()), 0);
    // With 1 here the next packed packet starts at the beginning of the tail slot and changes the
    // value to 2; later packets are then appended.
    shmbuff->e.BKStartAccumulate = 1;
  }
  void TearDown() override {
    // Forgets the peer process before the ring is released, since a test that stopped half way may
    // leave the number of a child here.
    didno = -1;
    ReleaseIPC();
    ReleaseIPCPauseMs = 3000;
    Max_Packet = saved_max_;
    SHMSlotSize = saved_slot_;
    NetTest::TearDown();
  }
  // Sets the three conditions for packing together. It is kept out of SetUp so that a test can
  // first send directly with the ring already in place.
  void PackingOn() {
    KVN_s = &stats_;
    SetCurMode(CUR_MODE_BACKUP);
    SetShareMemoryMode(1);
  }
  static TLI_HEADER HeaderAt(const unsigned char* slot, size_t offset) {
    // The offset counts from the end of the slot's own header, so the first packet of a slot is at
    // 0.
    return UnpackTliHeader(slot + SHM_SLOT_HEADER_SIZE + offset);
  }

  STATISTICS_BLOCK stats_{};
  uint16_t saved_max_ = 0;
  int saved_slot_ = 0;
};

TEST_F(PackingRing, PacketsLandBackToBackInTheCurrentSlot) {
  PackingOn();
  ASSERT_EQ(cmd_and_data(TLI_BOF, "header", 6, TLI_DEV_NONE), 0);
  EXPECT_EQ(shmbuff->e.BKStartAccumulate, 2);
  ASSERT_EQ(cmd_and_data(TLI_MOF, "0123456789", 10, TLI_DEV_DATA), 0);
  ASSERT_EQ(cmd_and_data(TLI_ENDF, nullptr, 0, TLI_DEV_TRAILER), 0);
  EXPECT_TRUE(ServerHasNothing());
  EXPECT_EQ(shmbuff->count, 0) << "nothing published yet";

  unsigned char* slot = SHMTailSlot();
  // Three packet headers of 8 bytes plus payloads of 6, 10 and 0 make 40. The packets therefore
  // begin at 0, 8 + 6 = 14 and 14 + 8 + 10 = 32. The slot's own header is not counted.
  EXPECT_EQ(SHMGetSlotFill(slot), 8 + 6 + 8 + 10 + 8u);
  const struct {
    size_t offset;
    uint8_t cmd, device;
    uint16_t seq, length;
    const char* payload;
  } expected[] = {
      {0, TLI_BOF, 0, 0, 6, "header"}, {14, TLI_MOF, 33, 1, 10, "0123456789"}, {32, TLI_ENDF, 17, 2, 0, ""}};
  for (const auto& e : expected) {
    TLI_HEADER h = HeaderAt(slot, e.offset);
    EXPECT_EQ(h.command, e.cmd);
    EXPECT_EQ(h.device, e.device);
    EXPECT_EQ(h.sequenceNo, e.seq);
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.blkOffset, e.length);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(slot) + 8 + e.offset + 8, e.length), e.payload);
  }
}

TEST_F(PackingRing, PacketThatDoesNotFitStartsANewSlot) {
  PackingOn();
  // Each packet takes 16008 bytes with its header, so one fits in a slot of 16384 but two do not;
  // the second must publish the first slot and move on.
  const std::string a = Bytes(16000, 'a'), b = Bytes(16000, 'b');
  ASSERT_EQ(cmd_and_data(TLI_MOF, a.data(), a.size(), TLI_DEV_DATA), 0);
  const unsigned first = shmbuff->tail;
  ASSERT_EQ(cmd_and_data(TLI_MOF, b.data(), b.size(), TLI_DEV_DATA), 0);
  EXPECT_EQ(shmbuff->count, 1);
  EXPECT_EQ(shmbuff->tail, (first + 1) % Max_Packet);
  EXPECT_EQ(SHMGetSlotFill(SHMSlot(first)), 16008u);
  EXPECT_EQ(SHMGetSlotFill(SHMTailSlot()), 16008u);
  EXPECT_EQ(HeaderAt(SHMTailSlot(), 0).sequenceNo, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(SHMTailSlotData()) + 8, b.size()), b);

  // Exactly full is not too full: two 8184-byte packets share one slot.
  shmbuff->e.BKStartAccumulate = 1;
  const std::string c = Bytes(8184, 'c');
  ASSERT_EQ(cmd_and_data(TLI_MOF, c.data(), c.size(), TLI_DEV_DATA), 0);
  ASSERT_EQ(cmd_and_data(TLI_MOF, c.data(), c.size(), TLI_DEV_DATA), 0);
  EXPECT_EQ(SHMGetSlotFill(SHMTailSlot()), 16384u);
  // The count stays at 1 because restarting reuses the tail slot in place: packet b is overwritten
  // without ever having been published.
  EXPECT_EQ(shmbuff->count, 1);
}

TEST_F(PackingRing, PacketLargerThanASlotIsRefused) {
  PackingOn();
  // With its 8-byte header this packet is 16385 bytes, one more than an empty slot holds, so
  // starting a new slot would not help. One byte less fills the slot exactly.
  const std::string big = Bytes(16384 - 8 + 1, 'z');
  EXPECT_EQ(cmd_and_data(TLI_MOF, big.data(), big.size(), TLI_DEV_DATA), -1);
  EXPECT_EQ(shmbuff->count, 0);
  EXPECT_EQ(TliSequenceNo, 0);
  ASSERT_EQ(cmd_and_data(TLI_MOF, big.data(), big.size() - 1, TLI_DEV_DATA), 0);
  EXPECT_EQ(SHMGetSlotFill(SHMTailSlot()), 16384u);
}

TEST_F(PackingRing, OnlyABackupSessionWithStatisticsPacks) {
  struct Case {
    int mode;
    bool stats;
    int ring;
    bool packed;
  };
  // The first case meets all the conditions; each of the others changes one of them, and that
  // alone must send the packet to the socket.
  const Case cases[] = {{CUR_MODE_BACKUP, true, 1, true},
                        {CUR_MODE_BACKUP, true, 0, false},
                        {CUR_MODE_BACKUP, false, 1, false},
                        {1, true, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << "/" << c.stats << "/" << c.ring);
    SetCurMode(c.mode);
    KVN_s = c.stats ? &stats_ : nullptr;
    SetShareMemoryMode(c.ring);
    // Empties the slot for this case, so the fill checked below is that of one packet, 8 + 3 = 11.
    shmbuff->e.BKStartAccumulate = 1;
    ASSERT_EQ(cmd_and_data(TLI_MOF, "pkt", 3, TLI_DEV_DATA), 0);
    if (c.packed) {
      EXPECT_TRUE(ServerHasNothing());
      EXPECT_EQ(SHMGetSlotFill(SHMTailSlot()), 11u);
    } else {
      EXPECT_EQ(ServerReads().payload, "pkt");
    }
  }
}

TEST_F(PackingRing, LocalBackupPublishesTheSlotAfterBufferRequests) {
  PackingOn();
  SetLocalLinkOps(&kLocalOps);
  g_dev = DeviceLog{};
  ASSERT_EQ(cmd_and_data(TLI_KVDB_DETAIL, "d", 1, 0), 0);
  // An ordinary packet stays in the open slot. Nothing takes slots out in this test, so the count
  // simply rises by one with each request that publishes.
  EXPECT_EQ(shmbuff->count, 0);
  ASSERT_EQ(cmd_and_data(TLI_TP_GET_FREE_BUFFER, "", 0, 0), 0);
  EXPECT_EQ(shmbuff->count, 1);
  EXPECT_EQ(SHMGetSlotFill(SHMTailSlot()), 0u) << "a fresh slot follows";
  ASSERT_EQ(cmd_and_data(TLI_TP_TAPE_DUMMY_WRITE, "w", 1, 0), 0);
  EXPECT_EQ(shmbuff->count, 2);
}

// The sender process writes each slot's fill in one send; the bytes on the wire
// must be exactly what direct sends of the same packets produce.
TEST_F(PackingRing, SenderChildWritesTheSameStreamAsDirectSends) {
  struct Pkt {
    uint8_t cmd, device;
    std::string payload;
  };
  std::vector<Pkt> pkts;
  size_t total = 0;
  for (int i = 0; i < 60; ++i) {
    // Gives scattered lengths below 9000 that are the same in every run: 0 for i = 0, 2761 for i =
    // 1. The multiplication is unsigned and may wrap.
    size_t len = (i * 2654435761u) % 9000;
    if (i == 10 || i == 11) len = 8184;  // together exactly one slot
    if (i == 20) len = 16376;            // a whole slot on its own
    pkts.push_back(
        {uint8_t(i % 3 ? TLI_WRITE_STREAM_DATA : TLI_BOF), uint8_t(i % 2 ? 33 : 0), Bytes(len, char(i))});
    total += 8 + len;
  }

  auto drain = [&](std::string* out) { *out = ReadExactly(sv_[1], total); };

  std::string direct;
  {
    // The stream can be larger than the socket buffer, so a thread has to read while the packets
    // are sent; otherwise the sender would block for good.
    std::thread reader(drain, &direct);
    // Both passes start from the same number, because the sequence numbers are part of the bytes
    // compared.
    TliSequenceNo = 500;
    for (const Pkt& p : pkts) ASSERT_EQ(cmd_and_data(p.cmd, p.payload.data(), p.payload.size(), p.device), 0);
    reader.join();
  }
  ASSERT_EQ(direct.size(), total);

  int sizes[2];
  ASSERT_EQ(pipe(sizes), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A minimal sender: one Send per published slot; an empty slot ends it.
    close(sizes[0]);
    for (;;) {
      // The order matters: wait for a published slot, send it, and only then give it back with
      // countdown, after which the producer may overwrite it. Each failing step has its own exit
      // code, and _exit keeps the child from running the parent's clean-up.
      if (CheckAnyInShm() != 0) _exit(2);
      uint32_t fill = SHMGetSlotFill(SHMHeadSlot());
      if (fill == 0) _exit(0);
      if (Send(sv_[0], SHMHeadSlotData(), fill) != 0) _exit(3);
      // The parent reads these sizes only after the child has ended. At most 60 numbers of 4 bytes
      // are written, which fit in the pipe without blocking.
      if (write(sizes[1], &fill, sizeof fill) != sizeof fill) _exit(4);
      if (countdown() != 0) _exit(5);
    }
  }
  // The parent's copy of the write end must go, or the loop that collects the sizes would never
  // see the end of the pipe.
  close(sizes[1]);
  didno = pid;

  std::string packed;
  {
    std::thread reader(drain, &packed);
    TliSequenceNo = 500;
    PackingOn();
    for (const Pkt& p : pkts) ASSERT_EQ(cmd_and_data(p.cmd, p.payload.data(), p.payload.size(), p.device), 0);
    // The last slot is only partly filled and no further packet will push it out, so it is
    // published by hand before the empty one.
    ASSERT_EQ(countup(), 0);
    ASSERT_EQ(getshmbuf(), 0);  // end marker: an empty slot
    ASSERT_EQ(countup(), 0);
    reader.join();
  }
  EXPECT_EQ(ChildStatus(pid), 0);
  didno = -1;
  EXPECT_TRUE(packed == direct) << "ring stream differs from the direct stream";

  // Every slot holds whole packets, and only a packet that did not fit ended it.
  std::vector<uint32_t> slot_sizes;
  uint32_t s;
  while (read(sizes[0], &s, sizeof s) == sizeof s) slot_sizes.push_back(s);
  close(sizes[0]);
  std::vector<uint32_t> expected;
  uint32_t fill = 0;
  for (const Pkt& p : pkts) {
    uint32_t need = uint32_t(8 + p.payload.size());
    // Repeats the packing rule independently: a slot ends only when the next packet would exceed
    // it, so a fill of exactly 16384 is kept. The end marker is not in the list, as the child
    // exits before reporting it.
    if (fill + need > 16384) {
      expected.push_back(fill);
      fill = 0;
    }
    fill += need;
  }
  expected.push_back(fill);
  EXPECT_EQ(slot_sizes, expected);
}

// ---- Send lock and the ring announcement ---------------------------------------

TEST_F(PackingRing, SendLockIsSemaphoreThreeAndDiesWithItsHolder) {
  // Before the fork nobody else can send: a direct send does not wait even
  // on a set whose lock reads taken (as while it is being set up). Should it
  // wait, a watchdog frees the lock after 10 s and is found gone.
  ASSERT_EQ(semctl(semid, 3, SETVAL, 0), 0);
  pid_t watchdog = fork();
  ASSERT_GE(watchdog, 0);
  if (watchdog == 0) {
    sleep(10);
    semctl(semid, 3, SETVAL, 1);
    _exit(0);
  }
  EXPECT_EQ(normal_send(TLI_WATCH_DOG, nullptr, 0, 0), 0);
  // A result of 0 means that the watchdog is still asleep, so the send came back without its help.
  EXPECT_EQ(waitpid(watchdog, nullptr, WNOHANG), 0) << "the send waited for the lock";
  kill(watchdog, SIGKILL);
  ChildStatus(watchdog);
  EXPECT_EQ(ServerReads().h.command, TLI_WATCH_DOG);
  ASSERT_EQ(semctl(semid, 3, SETVAL, 1), 0);

  // With a peer the lock is semaphore 3.
  pid_t peer = fork();
  ASSERT_GE(peer, 0);
  if (peer == 0) {
    pause();
    _exit(0);
  }
  // The child does nothing but exist: its process number here is what makes the lock calls use the
  // semaphore. A value of 0 then means taken and 1 means free.
  didno = peer;
  ASSERT_EQ(ScanMergeSendLock(), 0);
  EXPECT_EQ(semctl(semid, 3, GETVAL), 0);
  ASSERT_EQ(ScanMergeSendUnLock(), 0);
  EXPECT_EQ(semctl(semid, 3, GETVAL), 1);
  kill(peer, SIGKILL);
  ChildStatus(peer);
  didno = -1;

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(ScanMergeSendLock() == 0 ? 0 : 1);  // dies holding it
  EXPECT_EQ(ChildStatus(pid), 0);
  EXPECT_EQ(semctl(semid, 3, GETVAL), 1);

  // A direct send takes and returns it.
  ASSERT_EQ(normal_send(TLI_WATCH_DOG, nullptr, 0, 0), 0);
  EXPECT_EQ(ServerReads().h.command, TLI_WATCH_DOG);
  EXPECT_EQ(semctl(semid, 3, GETVAL), 1);
}

// Setting up the ring logs when the registration file cannot be opened or
// stays locked, and the log forwards to the server: the forwarded message
// must not wait on the send lock of a set that nobody else uses yet.
using RingSetUp = NetTest;

TEST_F(RingSetUp, MessagesWhileTheRingIsMadeReachTheServer) {
  mkdir((home_ / "logs").c_str(), 0755);
  const std::string ipcfile = home_ / "logs/uag.ipc";
  struct Case {
    const char* what;
    bool directory;  // the file's place is taken by a directory: cannot be opened
    int message;     // forwarded to the server
  } cases[] = {
      {"file cannot be opened", true, 300008},
      {"file stays locked", false, 300055},
  };
  Max_Packet = 8;
  SHMSlotSize = 16384;
  ReleaseIPCPauseMs = 0;
  // No retry time, so the locked case gives up at once instead of waiting out the usual seconds.
  IPCFileLockRetrySeconds = 0;
  ICA.ProgGid = getgid();
  SendToFrontEnd1 = cmd_and_data1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case may have left a directory or a file under this name. One of the two calls
    // removes it, and the failure of the other does not matter.
    rmdir(ipcfile.c_str());
    unlink(ipcfile.c_str());
    if (c.directory) ASSERT_EQ(mkdir(ipcfile.c_str(), 0755), 0);
    else dztest::WriteFile(ipcfile, "");
    std::unique_ptr<dztest::LockHolder> holder;
    if (!c.directory) {
      holder = std::make_unique<dztest::LockHolder>(ipcfile);
      ASSERT_TRUE(holder->locked());
    }
    // The set-up runs in a child so that a hang can be ended by the alarm and reported as a
    // status, without stopping the whole test program.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A set-up that hangs is ended, its objects removed.
      signal(SIGALRM, [](int) {
        ReleaseIPC();
        _exit(3);
      });
      alarm(30);
      int rc = SetupShareMemory(home_.path().c_str());
      ReleaseIPC();
      // Neither problem with the registration file may make the set-up itself fail; it has to
      // return 0 after logging the message.
      _exit(rc == 0 ? 0 : 1);
    }
    EXPECT_EQ(ChildStatus(pid), 0) << "3 means the set-up hung";
    std::vector<uint32_t> forwarded;
    // The child has ended, so all it sent is already waiting. The parent still holds the sending
    // end open, so an empty socket reports EAGAIN and the loop stops.
    while (!ServerHasNothing()) {
      Packet p = ServerReads();
      // The record begins with the message number in wire order. Other packets and other messages
      // may come as well, so the expected number is searched for rather than taken from a fixed
      // place.
      if (p.h.command == TLI_SEVERITY_LOG_MSG && p.payload.size() >= 4) forwarded.push_back(dz::get_be32(p.payload.data()));
    }
    EXPECT_NE(std::find(forwarded.begin(), forwarded.end(), uint32_t(c.message)), forwarded.end());
  }
  IPCFileLockRetrySeconds = 5;
  ReleaseIPCPauseMs = 3000;
}

TEST_F(PackingRing, PagSendIpcAnnouncesTheRing) {
  // The reply has to be queued before the call, because PAGSendIPC sends and then waits for the
  // answer in the same thread. The value in the reply becomes its result.
  ServerSends(TLI_REQ_OK, 0, Be32(0x01020304));
  EXPECT_EQ(PAGSendIPC(), 0x01020304);
  Packet p = ServerReads();
  EXPECT_EQ(p.h.command, TLI_UAGIPC);
  // The fields add up to 8 + 4 + 4 + 4 + 2 + 2 + 4 = 28 bytes, with the numbers in big-endian
  // order like the packet header.
  ASSERT_EQ(p.payload.size(), 28u);
  const char* d = p.payload.data();
  EXPECT_EQ(std::string(d, 8), std::string(8, '\0'));
  EXPECT_EQ(dz::get_be32(d + 8), uint32_t(semid));
  EXPECT_EQ(dz::get_be32(d + 12), uint32_t(shmid));
  EXPECT_EQ(dz::get_be32(d + 16), 0u);
  EXPECT_EQ(dz::get_be16(d + 20), Max_Packet);
  EXPECT_EQ(dz::get_be16(d + 22), 0);
  EXPECT_EQ(dz::get_be32(d + 24), 16384u);

  ServerSends(TLI_KVN_ABORT, 0, "");
  // An abort in place of the answer gives 100, so a caller cannot tell it from a reply value of
  // 100 by the result alone; job.abortjob makes the difference.
  EXPECT_EQ(PAGSendIPC(), 100);
  EXPECT_EQ(job.abortjob, -1);
}

}  // namespace
