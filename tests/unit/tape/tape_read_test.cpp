// Reading a session back from the server: bulk pieces, the streamed session
// read and positioning, against a scripted server on a socket pair.
#include <sys/socket.h>

#include "common/result.h"
#include "tape/tape_read.h"
#include "unit/tape/server_fixture.h"

namespace {

using tapetest::ServerTest;

// Four bytes in big-endian order, the same form that Request decodes. It serves as the status word
// in front of the data: 0 for success, UAG_END_SESS for the end, anything else an error code.
std::string Word(uint32_t v) {
  std::string s(4, '\0');
  dz::put_be32(s.data(), v);
  return s;
}

// The pattern repeats every 251 bytes, which does not divide the piece size. The second piece of
// 16384 bytes therefore starts 69 steps into the pattern, so swapped or repeated pieces compare
// unequal.
std::string Fill(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(seed + i % 251);
  return s;
}

// Tests queue the server's answers first, then make the call under test, then read back what it
// sent. Everything runs on one thread, so an answer that was not queued beforehand would leave the
// call waiting.
class TapeReadTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // The scripted answers are written before the agent asks: make room.
    int big = 1 << 22;
    // Only the direction from server to agent is widened. The largest script queues about 70 KB
    // before anything is read, and a write into a full buffer would block the test's only thread.
    setsockopt(sv_[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(sv_[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  }
  // One bulk answer piece: status word 0 and the bytes.
  void Piece(const std::string& data) { ServerSends(TLI_READ_TAPE_DATA, 0, Word(0) + data); }
  // The end marker is a bare status word with no data behind it.
  void End(uint8_t cmd = TLI_READ_TAPE_DATA) { ServerSends(cmd, 0, Word(UAG_END_SESS)); }
  // The next request the agent sent: (first word, second word).
  std::pair<uint32_t, uint32_t> Request(uint8_t cmd) {
    nettest::Packet p = ServerReads();
    EXPECT_EQ(p.h.command, cmd);
    EXPECT_EQ(p.payload.size(), 8u);
    // The size check above does not stop the test, so this guard keeps the two reads inside the
    // payload. The zero pair then fails the caller's comparison.
    if (p.payload.size() != 8) return {0, 0};
    return {dz::get_be32(p.payload.data()), dz::get_be32(p.payload.data() + 4)};
  }
};

// A request names a piece length and a count. For 32868 bytes the agent asks for (16384, 2) and
// then (100, 1); 100 bytes alone need only the remainder request.
TEST_F(TapeReadTest, BulkReadSplitsIntoPiecesAndOneRemainderRequest) {
  struct Case {
    size_t size;
    std::vector<std::pair<uint32_t, uint32_t>> requests;
  };
  const Case cases[] = {
      {2 * TAPE_READ_PIECE, {{16384, 2}}},
      {2 * TAPE_READ_PIECE + 100, {{16384, 2}, {100, 1}}},
      {100, {{100, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string want = Fill(c.size, 'a');
    size_t at = 0;
    // Answers are queued in the order of the requests, with at moving through want: for 32868
    // bytes the pieces start at 0, 16384 and 32768.
    for (auto [piece, count] : c.requests)
      for (uint32_t i = 0; i < count; ++i, at += piece) Piece(want.substr(at, piece));
    std::string buf(c.size, '\0');
    size_t got = 0;
    EXPECT_EQ(PAGReadTapeDataBulk(buf.data(), buf.size(), &got), 0);
    EXPECT_EQ(got, c.size);
    EXPECT_EQ(buf, want);
    for (auto r : c.requests) EXPECT_EQ(Request(TLI_READ_TAPE_DATA), r);
    EXPECT_TRUE(ServerHasNothing());
  }
}

// The end code comes back together with a valid count, here 16384 + 700 = 17084, so a caller has
// to use the bytes before it acts on the code.
TEST_F(TapeReadTest, BulkReadMeetingTheEndCountsTheBytesBeforeIt) {
  // A short last piece, then the end marker in place of the next piece.
  std::string data = Fill(TAPE_READ_PIECE + 700, 'x');
  Piece(data.substr(0, TAPE_READ_PIECE));
  Piece(data.substr(TAPE_READ_PIECE));
  End();
  std::string buf(4 * TAPE_READ_PIECE, '\0');
  size_t got = 0;
  EXPECT_EQ(PAGReadTapeDataBulk(buf.data(), buf.size(), &got), UAG_END_SESS);
  EXPECT_EQ(got, data.size());
  EXPECT_EQ(buf.substr(0, got), data);
  // The buffer's full four pieces were requested, although only two were there to send.
  EXPECT_EQ(Request(TLI_READ_TAPE_DATA), std::make_pair(uint32_t(16384), uint32_t(4)));
}

// The blocks share one connection, so each reads its own request off the socket before the next
// block starts.
TEST_F(TapeReadTest, BulkReadFailuresAreReturned) {
  {
    // A server error in the status word.
    ServerSends(TLI_READ_TAPE_DATA, 0, Word(7));
    std::string buf(TAPE_READ_PIECE, '\0');
    // Starting at 99 shows that a failing call sets the count to 0 itself.
    size_t got = 99;
    EXPECT_EQ(PAGReadTapeDataBulk(buf.data(), buf.size(), &got), 7);
    EXPECT_EQ(got, 0u);
    Request(TLI_READ_TAPE_DATA);
  }
  {
    // The server's abort marks the job aborted.
    ServerSends(TLI_KVN_ABORT, 0, "");
    std::string buf(TAPE_READ_PIECE, '\0');
    size_t got = 0;
    EXPECT_EQ(PAGReadTapeDataBulk(buf.data(), buf.size(), &got), UAG_ABORT);
    // The flag outlives the call, which is why the next block clears it first.
    EXPECT_EQ(job.abortjob, -1);
    Request(TLI_READ_TAPE_DATA);
  }
  {
    // A piece longer than asked for never runs past the caller's buffer, and the
    // connection stays framed for the next answer.
    job.abortjob = 0;
    ServerSends(TLI_READ_TAPE_DATA, 0, Word(0) + Fill(300, 'q'));
    // The second half of the buffer is a guard area: 300 bytes arrive for a request of 100, and
    // bytes 100 to 199 must stay zero.
    std::string buf(200, '\0');
    size_t got = 0;
    EXPECT_EQ(PAGReadTapeDataBulk(buf.data(), 100, &got), 0);
    EXPECT_EQ(got, 100u);
    EXPECT_EQ(buf.substr(100), std::string(100, '\0'));
    Request(TLI_READ_TAPE_DATA);
    End();
    // This works only if the 200 surplus bytes were consumed; otherwise the next header would be
    // read from the middle of them.
    EXPECT_EQ(PAGReadTapeDataBulk(buf.data(), 100, &got), UAG_END_SESS);
    Request(TLI_READ_TAPE_DATA);
  }
}

// The session read's packets carry 32-bit lengths.
void SendSessionPacket(int fd, const std::string& payload, uint32_t announce) {
  unsigned char hdr[TLI_HEADER_SIZE];
  TLI_HEADER h{};
  h.command = TLI_SESSION_READ;
  // The length is split over two 16-bit fields, high half here and low half in blkOffset. 65540 is
  // 0x10004, so status is 1 and blkOffset is 4. It counts the status word as well as the data.
  h.status = uint16_t(announce >> 16);
  h.blkOffset = uint16_t(announce);
  PackTliHeader(h, hdr);
  nettest::WriteAll(fd, hdr, sizeof hdr);
  nettest::WriteAll(fd, payload.data(), payload.size());
}

TEST_F(TapeReadTest, SessionReadStreamsLargePacketsAndEnds) {
  const size_t size = 65536;
  std::string first = Fill(size, 'a'), second = Fill(5000, 'b');
  SendSessionPacket(peer(), Word(0) + first, uint32_t(size + 4));
  SendSessionPacket(peer(), Word(0) + second, uint32_t(second.size() + 4));
  SendSessionPacket(peer(), Word(UAG_END_SESS), 4);

  // The data lands behind the four-byte status word, so the buffer must hold size + 4 bytes, while
  // got counts the data alone.
  std::string buf(size + 4, '\0');
  size_t got = 0;
  EXPECT_EQ(PAGReadTapeDataSession(buf.data(), size, &got, 1), 0);
  EXPECT_EQ(got, size);
  EXPECT_EQ(buf.substr(4), first);
  EXPECT_EQ(Request(TLI_SESSION_READ), std::make_pair(uint32_t(size), uint32_t(0)));

  EXPECT_EQ(PAGReadTapeDataSession(buf.data(), size, &got, 0), 0);
  EXPECT_EQ(got, second.size()) << "a short packet counts only the bytes it carried";
  EXPECT_EQ(buf.substr(4, second.size()), second);

  EXPECT_EQ(PAGReadTapeDataSession(buf.data(), size, &got, 0), UAG_END_SESS);
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(ServerHasNothing()) << "only the first call sends the request";
}

TEST_F(TapeReadTest, SessionReadCutsAnOversizedPacketAndStaysFramed) {
  const size_t size = 1000;
  std::string big = Fill(3000, 'z');
  SendSessionPacket(peer(), Word(0) + big, uint32_t(big.size() + 4));
  SendSessionPacket(peer(), Word(0) + Fill(size, 'n'), uint32_t(size + 4));
  std::string buf(size + 4 + 64, '\0');
  size_t got = 0;
  // Emptied so that the message looked for below can only come from the call that cuts the packet.
  ClearLog();
  EXPECT_EQ(PAGReadTapeDataSession(buf.data(), size, &got, 0), 0);
  EXPECT_EQ(got, size);
  EXPECT_EQ(buf.substr(4, size), big.substr(0, size));
  EXPECT_EQ(buf.substr(size + 4), std::string(64, '\0')) << "nothing written past size + 4";
  EXPECT_TRUE(Logged(300185));
  // The 2000 surplus bytes of the first packet must be gone by now, or this read would not find
  // the next header.
  EXPECT_EQ(PAGReadTapeDataSession(buf.data(), size, &got, 0), 0);
  EXPECT_EQ(buf.substr(4, size), Fill(size, 'n'));
}

TEST_F(TapeReadTest, SessionReadAbortAndServerError) {
  SendSessionPacket(peer(), Word(9), 4);
  std::string buf(104, '\0');
  size_t got = 0;
  // With a last argument of 0 no request goes out, so there is none to read back here.
  EXPECT_EQ(PAGReadTapeDataSession(buf.data(), 100, &got, 0), 9);
  ServerSends(TLI_KVN_ABORT, 0, "");
  EXPECT_EQ(PAGReadTapeDataSession(buf.data(), 100, &got, 0), UAG_ABORT);
  EXPECT_EQ(job.abortjob, -1);
}

// The request carries the chunk first and the offset second. A nonzero word in the answer makes
// the call fail.
TEST_F(TapeReadTest, LocateSendsChunkAndOffsetAndChecksTheAnswer) {
  ServerSends(TLI_FS_QFA_LOCATE, 0, Word(0));
  EXPECT_EQ(PAGQFALocate(1000, 512), 0);
  EXPECT_EQ(Request(TLI_FS_QFA_LOCATE), std::make_pair(uint32_t(1000), uint32_t(512)));
  ServerSends(TLI_FS_QFA_LOCATE, 0, Word(1));
  EXPECT_NE(PAGQFALocate(5, 0), 0);
  Request(TLI_FS_QFA_LOCATE);
  ServerSends(TLI_FS_QFA_LOCATE, 0, "");
  EXPECT_NE(PAGQFALocate(5, 0), 0) << "an answer without a word is no position";
}

TEST_F(TapeReadTest, LocalModeGoesToTheDeviceLayer) {
  api_LocalBackupMode = 1;
  // A lambda that becomes a plain function pointer cannot capture, so the result goes through a
  // static.
  static std::string seen;
  LocalLinkOps ops{};
  ops.is_local_job = [] { return 1; };
  ops.cmd_and_data = [](int command, void* data, int length) {
    seen = std::to_string(command) + ":" + std::to_string(length) + ":" +
           std::to_string(dz::get_be32(static_cast<unsigned char*>(data)));
    return 0;
  };
  SetLocalLinkOps(&ops);
  EXPECT_EQ(PAGQFALocate(77, 0), 0);
  // Command 2 with 8 bytes of data, the first word being the chunk in big-endian order, as in the
  // server request.
  EXPECT_EQ(seen, "2:8:77");
  ops.cmd_and_data = [](int, void*, int) { return 5; };
  SetLocalLinkOps(&ops);
  // The device layer's own code, 5, is not passed on; the caller sees -1.
  EXPECT_EQ(PAGQFALocate(77, 0), -1);
  // Without a device layer's bulk read, the read fails instead of reading the server.
  std::string buf(100, '\0');
  size_t got = 0;
  EXPECT_NE(PAGReadTapeDataBulk(buf.data(), buf.size(), &got), 0);
  EXPECT_TRUE(ServerHasNothing());
  // ops is a local object, so its registration is withdrawn before it goes out of scope.
  SetLocalLinkOps(nullptr);
}

}  // namespace
