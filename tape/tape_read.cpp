/*
 * Takes session data off the socket tcpfd2 and hands the payload on unparsed. For a bulk read,
 * PAGReadTapeDataBulk divides the size, BulkRequest sends the request and ReceivePiece consumes
 * one answer packet per piece. A session read sends its request on the first call and then takes
 * one packet per call through RecvSessionPacket. Answers are matched to requests by their order
 * alone, so unwanted payload goes through Drop, or the next header would be read from the middle
 * of old data. In local mode bulk reads and positioning go to the device layer instead.
 */
#include "tape/tape_read.h"

#include <unistd.h>

#include <algorithm>

#include "common/byteorder.h"
#include "common/result.h"
#include "common/settings.h"
#include "messages/agent_log.h"
#include "net/jobscript.h"
#include "net/local_link.h"
#include "net/packet.h"
#include "net/socket.h"
#include "tape/session_api.h"

LocalBulkReadFn localReadTapeDataBulk = nullptr;

namespace {

constexpr size_t kStatusWord = 4;

// Reads and drops n payload bytes, so that the next header is read where it
// starts.
int Drop(size_t n) {
  unsigned char sink[4096];
  // The sink is reused until n is used up: 10000 bytes go in takes of 4096, 4096 and 1808. With n
  // at 0 nothing is received.
  while (n) {
    size_t take = std::min(n, sizeof sink);
    int r = Receive(tcpfd2, sink, take);
    if (r) return r;
    n -= take;
  }
  return 0;
}

// One answer piece of a bulk read: the status word, then up to `want` bytes
// straight into `into`. *n = data bytes received.
int ReceivePiece(unsigned char* into, size_t want, size_t* n) {
  *n = 0;
  TLI_HEADER h{};
  int r = rec_cmd2(&h);
  if (r) return r;
  if (h.command == TLI_KVN_ABORT) {
    if (h.blkOffset) Drop(h.blkOffset);
    return UAG_ABORT;
  }
  // Here blkOffset alone is the length, as a piece with its status word has at most 16388 bytes.
  // That leaves h.status free for a code, and 100 in it means abort.
  const size_t length = h.blkOffset;
  if (h.status == 100) {
    Drop(length);
    return UAG_ABORT;
  }
  if (length < kStatusWord) {
    Drop(length);
    PAGLogMsg(1, 0, 300185, int(want + kStatusWord), int(length));
    return UAG_FAIL;
  }
  unsigned char word[kStatusWord];
  r = Receive(tcpfd2, word, sizeof word);
  if (r) return r;
  const uint32_t status = dz::get_be32(word);
  size_t data = length - kStatusWord;
  // A non-zero word ends the piece without data. *n stays 0, and the end of the session reaches
  // the caller as an ordinary return value.
  if (status != 0) {
    Drop(data);
    return int(status);
  }
  // A piece longer than asked for is cut to what the caller can hold.
  size_t take = std::min(data, want);
  if (take) {
    r = Receive(tcpfd2, into, take);
    if (r) return r;
  }
  // An overlong piece is logged but still succeeds: with want 16384 and 20000 data bytes, 16384
  // are kept and 3616 dropped.
  if (data > take) {
    PAGLogMsg(1, 0, 300185, int(want + kStatusWord), int(length));
    r = Drop(data - take);
    if (r) return r;
  }
  *n = take;
  return 0;
}

// One request of `count` pieces of `piece` bytes, appended at buf + *got.
// 0 when every piece came; 162 at the end; otherwise the failure.
int BulkRequest(unsigned char* buf, size_t piece, size_t count, size_t* got) {
  unsigned char req[8];
  dz::put_be32(req, uint32_t(piece));
  dz::put_be32(req + 4, uint32_t(count));
  int r = normal_send(TLI_READ_TAPE_DATA, req, sizeof req, TLI_DEV_NONE);
  if (r) return r;
  for (size_t i = 0; i < count; ++i) {
    size_t n = 0;
    // The piece goes behind the bytes that really came, not at i * piece, so a short piece leaves
    // no gap.
    r = ReceivePiece(buf + *got, piece, &n);
    *got += n;
    if (r) return r;
  }
  return 0;
}

int RecvSessionPacket(void* buffer, size_t size, size_t* received) {
  *received = 0;
  const int pid = int(getpid());
  if (debugLevel >= 7)
    PAGLogMsg(1, 0, 0, "RECV_DATA (%d) Waiting to receive TLI Header: size=%d", pid, int(size));
  unsigned char raw[TLI_HEADER_SIZE];
  int r = Receive(tcpfd2, raw, sizeof raw);
  if (r) return r;
  TLI_HEADER h = UnpackTliHeader(raw);
  // In this stream the header's status field is the high half of the length, not a code: status 1
  // and blkOffset 34468 make 65536 + 34468 = 100004 bytes.
  const size_t length = size_t(h.status) << 16 | h.blkOffset;
  if (debugLevel >= 7)
    PAGLogMsg(1, 0, 0, "RECV_DATA (%d) received TLI Header: cmd=%d, status=%d bytes to recv=%d", pid,
              int(h.command), int(h.status), int(length));
  if (h.command == TLI_KVN_ABORT) {
    if (debugLevel >= 7)
      PAGLogMsg(1, 0, 0, "RECV_DATA (%d) received Job Abort request (command=%d)", pid, int(h.command));
    SetJobAborted();
    Drop(h.blkOffset);
    return UAG_ABORT;
  }
  // A wrong length is noted, not refused. A 4-byte packet where 351 bytes were expected is
  // accepted without a message.
  const int mismatch = (length != size && !(length == 4 && size == 351)) ? 1 : 0;
  const size_t take = std::min(length, size);
  if (debugLevel >= 7) PAGLogMsg(1, 0, 0, "RECV_DATA (%d) Waiting to receive DATA : size=%d", pid, int(take));
  r = take ? Receive(tcpfd2, buffer, take) : 0;
  if (r == 0 && length > take) r = Drop(length - take);
  if (r) return r;
  if (debugLevel >= 6) PAGLogMsg(1, 0, 0, "RECV_DATA (%d) Received DATA : size=%d", pid, int(take));
  *received = take;
  int result = 0;
  if (length == 4 && take == 4) {
    uint32_t value = dz::get_be32(buffer);
    if (debugLevel >= 7)
      PAGLogMsg(1, 0, 0, "RECV_DATA (%d) Received 4 byte DATA : data value=0x%x flag=%d", pid, value, mismatch);
    // The end marker is recognised only in a payload of exactly 4 bytes, so data that happen to
    // begin with the same value do not end the session here.
    if (value == UAG_END_SESS) result = UAG_END_SESS;
  }
  // The end marker is nearly always shorter than the size asked for, so it is exempt from the
  // length message.
  if (mismatch && result != UAG_END_SESS) {
    UAG_DEBUG("flag = [%d]", mismatch);
    PAGLogMsg(1, 0, 300185, int(size), int(length));
  }
  return result;
}

}  // namespace

int PAGReadTapeDataBulk(void* buffer, size_t size, size_t* got) {
  *got = 0;
  if (api_LocalBackupMode) {
    if (localReadTapeDataBulk) return localReadTapeDataBulk(buffer, size, got);
    return PAGLocalModeUnavailable("PAGReadTapeDataBulk");
  }
  if (size == 0) return 0;
  auto* buf = static_cast<unsigned char*>(buffer);
  int r;
  if (size <= TAPE_READ_PIECE) {
    r = BulkRequest(buf, size, 1, got);
  } else {
    // A size of 40000 becomes one request for 2 pieces of 16384 and a second for the remaining
    // 7232 bytes. The second is sent only if the first came through without an error or the end.
    const size_t pieces = size / TAPE_READ_PIECE, rest = size % TAPE_READ_PIECE;
    r = BulkRequest(buf, TAPE_READ_PIECE, pieces, got);
    if (r == 0 && rest) r = BulkRequest(buf, rest, 1, got);
  }
  return r;
}

int PAGReadTapeDataSession(void* buffer, size_t size, size_t* got, int first) {
  *got = 0;
  if (api_LocalBackupMode) PAGLogMsg(1, 0, 0, "%s(): read data from SHM", "PAGReadTapeDataSession");
  if (first) {
    unsigned char req[8];
    dz::put_be32(req, uint32_t(size));
    dz::put_be32(req + 4, 0);
    int r = normal_send(TLI_SESSION_READ, req, sizeof req, TLI_DEV_NONE);
    if (r) return r;
  }
  size_t received = 0;
  // The status word is received into the caller's buffer ahead of the data, hence the 4 extra
  // bytes of room.
  int r = RecvSessionPacket(buffer, size + kStatusWord, &received);
  if (r == UAG_END_SESS) return UAG_END_SESS;
  if (r) return r;
  if (received < kStatusWord) return UAG_FAIL;
  uint32_t status = dz::get_be32(buffer);
  if (status != 0) return int(status);
  // The bytes that really came: a short last packet must not count as full.
  *got = received - kStatusWord;
  return 0;
}

int rec_data_session(void* buffer, size_t size) {
  size_t received = 0;
  return RecvSessionPacket(buffer, size, &received);
}

int PAGQFALocate(uint32_t chunk, uint32_t offset) {
  unsigned char req[8];
  // The same 8 bytes serve the device agent and the server, so both take chunk and offset in one
  // layout.
  dz::put_be32(req, chunk);
  dz::put_be32(req + 4, offset);
  if (api_LocalBackupMode) {
    UAG_DEBUG("CMD_QFA_LOCATE = [%d]", DAGENT_CMD_QFA_LOCATE);
    UAG_DEBUG("chunkBegin = [%d]", int(chunk));
    UAG_DEBUG("offset = [%d]", int(offset));
    int r = local_cmd_and_data(DAGENT_CMD_QFA_LOCATE, req, sizeof req);
    if (r != 0) {
      PAGLogMsg(1, 0, 0, "PAGQFALocate(): local_cmd_and_data() failed.(%d)", r);
      return -1;
    }
    return 0;
  }
  int r = normal_send(TLI_FS_QFA_LOCATE, req, sizeof req, TLI_DEV_NONE);
  if (r) return r;
  unsigned char answer[4] = {};
  TLI_HEADER h{};
  r = rec_cmd2(&h);
  if (r) return r;
  if (h.command == TLI_KVN_ABORT || h.status == 100) {
    Drop(h.blkOffset);
    return UAG_ABORT;
  }
  r = rec_data2(answer, h.blkOffset, sizeof answer);
  if (r) return r;
  // An answer too short for a whole word is a failure; otherwise the zeroed bytes of answer could
  // pass for status 0, positioned.
  if (h.blkOffset < sizeof answer) return UAG_FAIL;
  return int(dz::get_be32(answer));
}
