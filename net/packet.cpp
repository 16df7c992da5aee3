/*
 * Frames commands and payloads as packets and exchanges them with the server. cmd_and_data first
 * lets a local job divert records to the device agent's ring, then sends through the shared memory
 * ring (DaemonSend) or straight to the socket (NormalSend); both draw on one sequence counter.
 * Receivers read a header and then its payload from the socket, so a payload left unread would be
 * taken for the next header. The state is plain globals without locking, so sends must not run on
 * two threads at once.
 */
#include "net/packet.h"

#include <sys/sem.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "common/byteorder.h"
#include "common/result.h"
#include "common/settings.h"
#include "messages/agent_log.h"
#include "net/jobscript.h"
#include "net/local_link.h"
#include "net/shm_ring.h"
#include "net/socket.h"

// Wraps from 65535 to 0.
uint16_t TliSequenceNo = 0;

// Each call uses up a sequence number, so the senders check the length first. The cast keeps the
// low 16 bits: 65536 would be announced as 0.
TLI_HEADER NextTliHeader(unsigned char cmd, size_t length, unsigned char device) {
  TLI_HEADER h{};
  h.sequenceNo = TliSequenceNo++;
  h.command = cmd;
  h.device = device;
  h.status = 0;
  h.blkOffset = uint16_t(length);
  return h;
}

namespace {

// Packets go into the ring only when this is CUR_MODE_BACKUP, ShareMemoryMode is set and KVN_s
// exists; otherwise cmd_and_data writes to the socket.
int CurMode = 0;
int ShareMemoryMode = 0;

// The one packet buffer of direct sends: header and payload go out in one write.
unsigned char TliPacket[TLI_PACKET_SIZE];

// The current ring slot of packing mode, valid while the ring it was taken
// from (by identifier) is still attached.
int cur_slot_index = -1;
// When another ring is attached, shmid no longer matches this value, CurrentSlot returns null and
// DaemonSend takes a new slot instead of writing through a stale index.
int cur_slot_ring = -1;

// Set while a packet is being sent. The log forwards messages to the server
// through cmd_and_data1; a message logged from inside a send (a ring or device
// error) must not start a second packet in the middle of the first, so such a
// nested send is refused and the message stays in the log file only.
bool sending = false;

// The outermost guard alone clears the flag. If a nested guard cleared it too, a refused inner
// send would open the way for another one while the outer packet is still being built.
class SendGuard {
 public:
  SendGuard() : owner_(!sending) { sending = true; }
  ~SendGuard() {
    if (owner_) sending = false;
  }
  SendGuard(const SendGuard&) = delete;
  SendGuard& operator=(const SendGuard&) = delete;
  bool nested() const { return !owner_; }

 private:
  bool owner_;
};

struct CommandName {
  uint8_t code;
  const char* name;
};

// Codes may have gaps, and cmdstr answers UNKNOWN for them.
constexpr CommandName kCommands[] = {
    {2, "BOS"},
    {3, "EOJ"},
    {4, "REQ_OK"},
    {5, "REQ_REJ"},
    {6, "BOF"},
    {7, "MOF"},
    {8, "ENDF"},
    {9, "EOS/EOD"},
    {10, "ASK_DRIVE"},
    {11, "END_OF_REPORT"},
    {12, "VOLUME_LIST"},
    {13, "RAW_DATA"},
    {14, "LOG_MSG"},
    {15, "LOG_RPT"},
    {16, "LOG_RSD"},
    {17, "ACK_EOJ"},
    {20, "KVDB_BEGIN_SESSION"},
    {21, "KVDB_END_SESSION"},
    {22, "KVDB_DETAIL"},
    {23, "GET_PERMANENT_TAPE"},
    {24, "KVDB_GET_TP_SESSIONSIZE"},
    {26, "FS_QFA_LOCATE"},
    {30, "TP_TAPE_DUMMY_WRITE"},
    {31, "TP_BEGIN_SESSION"},
    {32, "TP_RESUME_DAEMON"},
    {33, "TP_END_SESSION"},
    {34, "TP_GET_FREE_BUFFER"},
    {40, "READ_FILE_HEADER"},
    {41, "READ_TAPE_DATA"},
    {42, "SKIP_TAPE_DATA"},
    {43, "CLOSE_TAPE"},
    {44, "UPDATE_ESTIMATE"},
    {45, "UPDATE_GROOM_LOG"},
    {46, "UPDATE_USER_LOG"},
    {47, "WATCH_DOG"},
    {50, "SEVERITY_LOG_MSG"},
    {52, "WRITE_STREAM_HEADER"},
    {53, "WRITE_STREAM_DATA"},
    {54, "BOF_RAW"},
    {55, "RSD_RAW"},
    {56, "KVDB_UNIXIMAGE"},
    {57, "PT_FILELIST"},
    {64, "NO_RD_AFTER_WR"},
    {67, "UAGIPC"},
    {72, "RELEASE_GROUP"},
    {100, "KVN_ABORT"},
    {153, "OPAQUE_DATA"},
    {156, "CATALOG_FILE"},
};

// Turns the list into a table indexed by code at compile time, so a lookup needs no search. The
// 8-bit code cannot index past 255; a code listed twice would keep the later name.
constexpr std::array<const char*, 256> BuildCommandNames() {
  std::array<const char*, 256> names{};
  for (const auto& c : kCommands) names[c.code] = c.name;
  return names;
}

constexpr auto kCommandNames = BuildCommandNames();

// A positive SHMSlotSize can lower the limit but not raise it: with a capacity of 64000, a setting
// of 32000 gives 32000 and one of 90000 gives 64000.
size_t PackingLimit() {
  size_t cap = SHMSlotCapacity();
  if (SHMSlotSize > 0 && size_t(SHMSlotSize) < cap) return size_t(SHMSlotSize);
  return cap;
}

unsigned char* CurrentSlot() {
  if (cur_slot_index < 0 || cur_slot_ring != shmid || !shmbuff) return nullptr;
  return SHMSlot(unsigned(cur_slot_index));
}

// True means refuse the packet; the error has been logged by then.
bool PayloadTooLong(const char* where, unsigned char cmd, size_t length) {
  if (length <= TLI_MAX_PAYLOAD) return false;
  PAGLogMsg(1, 523, 0, "%s packet %s(%d) of %lu bytes is longer than a packet can carry (%lu)", where,
            cmdstr(cmd), int(cmd), static_cast<unsigned long>(length),
            static_cast<unsigned long>(TLI_MAX_PAYLOAD));
  return true;
}

// A delta of -1 waits for semaphore 3 and takes it, +1 gives it back. An interrupted wait is
// retried, since a signal is no reason to fail the send.
int SemOp(short delta, const char* who) {
  // Only a peer process can hold the lock; without one there is nothing to
  // wait for (and the set may still be on its way to its initial values).
  if (!SHMRingPeerExists()) return 0;
  struct sembuf op {};
  op.sem_num = 3;
  op.sem_op = delta;
  // Lets the kernel undo the change if this process dies while holding the lock, so the peer does
  // not wait forever.
  op.sem_flg = SEM_UNDO;
  while (semop(semid, &op, 1) != 0) {
    if (errno == EINTR) continue;
    PAGLogMsg(1, 523, 300016, who, strerror(errno));
    return -1;
  }
  return 0;
}

// The packet is put together before the lock is taken, so the peer is kept out just for the write
// itself.
int NormalSend(unsigned char cmd, const void* buffer, size_t length, unsigned char device) {
  if (PayloadTooLong("(normal_send)", cmd, length)) return -1;
  PackTliHeader(NextTliHeader(cmd, length, device), TliPacket);
  if (length) memcpy(TliPacket + TLI_HEADER_SIZE, buffer, length);
  if (ScanMergeSendLock() != 0) return -1;
  int rc = Send(tcpfd2, TliPacket, TLI_HEADER_SIZE + length);
  // Runs even after a failed Send, or the peer would stay locked out. An unlock error is returned
  // only when the send itself succeeded, so it does not hide the first error.
  if (ScanMergeSendUnLock() != 0 && rc == 0) rc = -1;
  return rc;
}

// Appends a packet to the current ring slot, where several small ones can share the space. A
// return of 0 means the packet is stored; its slot is published by countup, when a later packet
// does not fit or when cmd_and_data asks for it.
int DaemonSend(unsigned char cmd, const void* buffer, size_t length, unsigned char device) {
  if (!shmbuff) {
    PAGLogMsg(1, 523, 0, "(daemon_send) no packet ring for %s(%d)", cmdstr(cmd), int(cmd));
    return -1;
  }
  size_t limit = PackingLimit();
  if (PayloadTooLong("(daemon_send)", cmd, length)) return -1;
  // A packet is not split across slots, so one that exceeds even an empty slot has to be refused
  // here.
  if (length + TLI_HEADER_SIZE > limit) {
    PAGLogMsg(1, 523, 0, "(daemon_send) packet %s(%d) of %lu bytes does not fit a ring slot of %lu bytes",
              cmdstr(cmd), int(cmd), static_cast<unsigned long>(length), static_cast<unsigned long>(limit));
    return -1;
  }

  ENV_VAR& e = shmbuff->e;
  // The value 1 forces a fresh slot, and 2 then lets packets accumulate. It changes only after the
  // reset has worked, so a failed reset is tried again at the next send.
  if (e.BKStartAccumulate == 1 || !CurrentSlot()) {
    if (ResetOutBufIndex() != 0) return -1;
    if (e.BKStartAccumulate == 1) e.BKStartAccumulate = 2;
  }
  unsigned char* slot = CurrentSlot();
  uint32_t fill = SHMGetSlotFill(slot);
  // The fill comes from shared memory and is used as a write offset below, so it is checked
  // against the limit first.
  if (fill > limit) {
    PAGLogMsg(1, 523, 0, "(daemon_send) ring slot %d claims %u bytes, more than its %lu", cur_slot_index,
              unsigned(fill), static_cast<unsigned long>(limit));
    return -1;
  }
  // With a limit of 1000 and a fill of 900, a packet of 120 bytes with its header would reach
  // 1020. The slot is then published as it is, and the packet starts at 0 in the next one.
  if (fill + length + TLI_HEADER_SIZE > limit) {
    if (countup() != 0) return -1;
    if (ResetOutBufIndex() != 0) return -1;
    slot = CurrentSlot();
    fill = 0;
  }
  if (debugLevel > 8)
    PAGLogMsg(1, 0, 0, "(daemon_send): Seq (%d): cmd %d, size %d, Offset %d\n", int(TliSequenceNo), int(cmd),
              int(length + TLI_HEADER_SIZE), int(fill));

  unsigned char* at = slot + SHM_SLOT_HEADER_SIZE + fill;
  PackTliHeader(NextTliHeader(cmd, length, device), at);
  if (length) memcpy(at + TLI_HEADER_SIZE, buffer, length);
  // Raised after header and payload are in place, so the count covers whole packets.
  SHMSetSlotFill(slot, fill + uint32_t(TLI_HEADER_SIZE + length));
  return 0;
}

// A BOF whose payload bytes 4..23 are all '~' is a dummy header for the server.
bool IsDummyFileHeader(const void* buffer, size_t length) {
  // Byte 23 is the last one compared, so 24 is the shortest length that can be tested.
  if (length < 24) return false;
  auto p = static_cast<const unsigned char*>(buffer);
  return std::all_of(p + 4, p + 24, [](unsigned char c) { return c == '~'; });
}

// The session header carries the session password (the key of the session's
// encryption) at these bytes; debug copies of the outgoing stream blank it.
constexpr size_t kSessionPasswordOffset = 180;
constexpr size_t kSessionPasswordSize = 24;

// Works on a copy because the caller's buffer holds the bytes that are really sent. The length
// test, 180 + 24 = 204, keeps the fill inside the copy.
std::vector<unsigned char> DebugCopy(unsigned char cmd, const void* buffer, size_t length) {
  auto p = static_cast<const unsigned char*>(buffer);
  std::vector<unsigned char> copy(p, p + length);
  if (cmd == TLI_BOS && length >= kSessionPasswordOffset + kSessionPasswordSize)
    std::fill_n(copy.begin() + kSessionPasswordOffset, kSessionPasswordSize, '*');
  return copy;
}

// A short write continues with the rest. Any error other than an interruption drops the remainder
// silently, so debug output does not change the result of a send.
void CapturePayload(const void* buffer, size_t length) {
  auto p = static_cast<const char*>(buffer);
  while (length) {
    ssize_t n = write(DebugFd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    length -= size_t(n);
  }
}

// Reads and drops n payload bytes that did not fit the caller's buffer.
int DiscardPayload(size_t n) {
  // Reads in pieces of at most 4096 bytes: 10000 are dropped as 4096, 4096 and 1808.
  unsigned char sink[4096];
  while (n) {
    size_t part = std::min(n, sizeof sink);
    int r = Receive(tcpfd2, sink, part);
    if (r) return r;
    n -= part;
  }
  return 0;
}

// On a receive error the caller's header is left unchanged.
int ReadHeader(TLI_HEADER* h) {
  unsigned char raw[TLI_HEADER_SIZE];
  int r = Receive(tcpfd2, raw, sizeof raw);
  if (r) return r;
  *h = UnpackTliHeader(raw);
  return 0;
}

}  // namespace

// Writes field by field at fixed offsets, so neither struct padding nor host byte order reaches
// the wire.
void PackTliHeader(const TLI_HEADER& h, unsigned char out[TLI_HEADER_SIZE]) {
  dz::put_be16(out + TLI_OFF_SEQUENCE, h.sequenceNo);
  out[TLI_OFF_COMMAND] = h.command;
  out[TLI_OFF_DEVICE] = h.device;
  dz::put_be16(out + TLI_OFF_STATUS, h.status);
  dz::put_be16(out + TLI_OFF_LENGTH, h.blkOffset);
}

TLI_HEADER UnpackTliHeader(const unsigned char in[TLI_HEADER_SIZE]) {
  TLI_HEADER h{};
  h.sequenceNo = dz::get_be16(in + TLI_OFF_SEQUENCE);
  h.command = in[TLI_OFF_COMMAND];
  h.device = in[TLI_OFF_DEVICE];
  h.status = dz::get_be16(in + TLI_OFF_STATUS);
  h.blkOffset = dz::get_be16(in + TLI_OFF_LENGTH);
  return h;
}

// Overwrites blkOffset with the real length but keeps the caller's sequence number. A payload that
// is too long leaves out unchanged. The payload must not point into out, because resize may move
// its storage.
bool AppendTliPacket(std::vector<unsigned char>& out, TLI_HEADER h, const void* payload, size_t length) {
  if (length > TLI_MAX_PAYLOAD) return false;
  h.blkOffset = uint16_t(length);
  size_t at = out.size();
  out.resize(at + TLI_HEADER_SIZE + length);
  PackTliHeader(h, out.data() + at);
  if (length) memcpy(out.data() + at + TLI_HEADER_SIZE, payload, length);
  return true;
}

// Never returns null, so the result can go straight to a %s.
const char* cmdstr(int code) {
  if (code < 0 || code > 255 || !kCommandNames[code]) return "UNKNOWN";
  return kCommandNames[code];
}

void SetCurMode(int mode) { CurMode = mode; }
int GetCurMode() { return CurMode; }
void SetShareMemoryMode(int on) { ShareMemoryMode = on; }
int GetShareMemoryMode() { return ShareMemoryMode; }

int ScanMergeSendLock() { return SemOp(-1, "(ScanMergeSendLock) "); }
int ScanMergeSendUnLock() { return SemOp(1, "(ScanMergeSendUnLock) "); }

// Entry for callers outside a send. cmd_and_data already holds a guard and therefore calls
// NormalSend and DaemonSend directly; through this wrapper or daemon_send it would be refused as
// nested.
int normal_send(unsigned char cmd, const void* buffer, size_t length, unsigned char device) {
  SendGuard guard;
  if (guard.nested()) return -1;
  return NormalSend(cmd, buffer, length, device);
}

int daemon_send(unsigned char cmd, const void* buffer, size_t length, unsigned char device) {
  SendGuard guard;
  if (guard.nested()) return -1;
  return DaemonSend(cmd, buffer, length, device);
}

// Makes the ring's tail slot the current one and empties it. The index and ring identifier change
// only after getshmbuf succeeds, so on failure the previous slot stays current.
int ResetOutBufIndex() {
  if (getshmbuf() != 0) {
    PAGLogMsg(1, 523, 300012, "(ResetOutBufIndex) ", strerror(errno));
    return -1;
  }
  unsigned char* slot = SHMTailSlot();
  SHMSetSlotFill(slot, 0);
  // The data area is not cleared: every writer fills what it adds completely
  // (padding included), and the sender sends the fill count's bytes only, so
  // what lies beyond the fill is never looked at. Clearing it cost a memset
  // of every byte sent.
  cur_slot_index = shmbuff->tail;
  cur_slot_ring = shmid;
  return 0;
}

int cmd_and_data(unsigned char cmd, const void* buffer, size_t length, unsigned char device) {
  SendGuard guard;
  if (guard.nested()) return -1;

  // A local backup hands the session's records to the device agent; the
  // server sees only what it must catalogue.
  const bool local = IsLocalDeviceJob() != 0;
  // Codes from 55 up, such as RSD_RAW, skip the switch and take the same path as in a job without
  // a local agent.
  if (local && cmd < 55) {
    switch (cmd) {
      case TLI_BOS: {
        UAG_DEBUG("BOS received (%d)", int(cmd));
        // A writable array, since the agent's answer may be stored over it.
        char blanks[2] = {' ', ' '};
        int r = local_cmd_and_data(DAGENT_CMD_BOS, blanks, 2);
        if (r != 0) {
          UAG_DEBUG("cmd_and_data(): local_cmd_and_data(CMD_BOS) failed. (%d)", r);
          return r;
        }
        // The session header enters the ring only after the agent has accepted the BOS command.
        // The break then sends it to the server as well.
        r = LocalRingWrite(buffer, length);
        if (r != 0) return r;
        break;
      }
      case TLI_BOF:
        // A real file header goes to the agent's ring alone; a dummy one skips that ring and goes
        // on to the server.
        if (!IsDummyFileHeader(buffer, length)) return LocalRingWrite(buffer, length);
        break;
      case TLI_MOF:
      case TLI_ENDF:
      case TLI_WRITE_STREAM_HEADER:
      case TLI_WRITE_STREAM_DATA:
      case TLI_BOF_RAW:
        return LocalRingWrite(buffer, length);
      default:
        break;
    }
  }

  int rc;
  if (CurMode == CUR_MODE_BACKUP && KVN_s && ShareMemoryMode) {
    rc = DaemonSend(cmd, buffer, length, device);
    if (debugLevel > 5)
      PAGLogMsg(1, 0, 0, "SEND_CMD (d:%d)[%s] size=%d", int(getpid()), cmdstr(cmd), int(length));
    // The device agent waits on these two: publish the slot at once.
    if (rc == 0 && local && (cmd == TLI_TP_GET_FREE_BUFFER || cmd == TLI_TP_TAPE_DUMMY_WRITE))
      rc = countup() != 0 ? -1 : ResetOutBufIndex();
  } else {
    if (debugLevel > 5)
      PAGLogMsg(1, 0, 0, "SEND_CMD (n:%d)[%s] size=%d", int(getpid()), cmdstr(cmd), int(length));
    rc = NormalSend(cmd, buffer, length, device);
  }

  // Above 0x50 the whole payload is dumped; from 0x41 to 0x50 it is the first 256 bytes of MOF and
  // WRITE_STREAM_DATA only.
  if (UagDebugMode > 0x40 && length) {
    if (UagDebugMode > 0x50) {
      std::vector<unsigned char> copy = DebugCopy(cmd, buffer, length);
      dmpbyte(0, copy.data(), int(copy.size()));
    } else if (cmd == TLI_MOF || cmd == TLI_WRITE_STREAM_DATA) {
      dmpbyte(0, static_cast<const unsigned char*>(buffer), int(std::min<size_t>(length, 256)));
    }
  }
  if (debugLevel > 6) PAGLogMsg(1, 0, 0, "SEND_CMD ret = %d", rc);

  // Captures payloads without packet headers, whatever rc says. Records that a local job returned
  // early for above do not reach this point.
  if (DEBUGLOCAL && DebugFd >= 0 && length) {
    switch (cmd) {
      case TLI_BOS:
      case TLI_BOF:
      case TLI_MOF:
      case TLI_ENDF:
      case TLI_WRITE_STREAM_HEADER:
      case TLI_WRITE_STREAM_DATA:
      case TLI_BOF_RAW:
        CapturePayload(DebugCopy(cmd, buffer, length).data(), length);
        break;
      default:
        break;
    }
  }
  return rc;
}

// Start-up installs cmd_and_data1 as the log's forwarding hook.
static_assert(std::is_same_v<decltype(&cmd_and_data1), LogSendHook>);

// Joins two pieces into one payload. The sum is formed in size_t because two 16-bit sizes can
// exceed 16 bits: 40000 + 40000 is 80000, which would otherwise wrap to 14464.
int cmd_and_data1(unsigned char cmd, const void* buffer1, uint16_t size1, const void* buffer2,
                  uint16_t size2) {
  size_t total = size_t(size1) + size2;
  if (PayloadTooLong("(cmd_and_data1)", cmd, total)) return -1;
  // The nothrow form turns a failed allocation into -1, so no exception escapes into the logging
  // code that calls this hook.
  std::unique_ptr<unsigned char[]> payload(new (std::nothrow) unsigned char[total ? total : 1]);
  if (!payload) return -1;
  if (size1) memcpy(payload.get(), buffer1, size1);
  if (size2) memcpy(payload.get() + size1, buffer2, size2);
  return cmd_and_data(cmd, payload.get(), total, TLI_DEV_NONE);
}

int RespondTask() { return normal_send(TLI_REQ_OK, nullptr, 0, TLI_DEV_NONE); }

// Tells the server which semaphore set and shared memory to use, then returns its 4-byte answer as
// an int. A local job sends nothing and gets 0. A send or receive error is returned through the
// same int.
int PAGSendIPC() {
  if (IsLocalDeviceJob()) return 0;
  // Bytes not set below, 0 to 7, 16 to 19, 22 and 23, are sent as zero.
  unsigned char ipc[28] = {};
  dz::put_be32(ipc + 8, uint32_t(semid));
  dz::put_be32(ipc + 12, uint32_t(shmid));
  dz::put_be16(ipc + 20, Max_Packet);
  dz::put_be32(ipc + 24, uint32_t(shmbuff ? SHMSlotCapacity() : SHMSlotDataSize()));
  int r = normal_send(TLI_UAGIPC, ipc, sizeof ipc, TLI_DEV_NONE);
  if (r) return r;
  unsigned char reply[4];
  r = rec_data(reply, sizeof reply);
  if (r) return r;
  return int(dz::get_be32(reply));
}

// Records an abort but still returns 0, so the caller has to look at the header or the job state.
// The payload is left in the stream for the caller to read, with blkOffset as its length.
int rec_cmd2(TLI_HEADER* header) {
  int r = ReadHeader(header);
  if (r) return r;
  if (header->command == TLI_KVN_ABORT || header->status == 100) SetJobAborted();
  return 0;
}

// With n = 100 and max = 60, 60 bytes are stored and 40 read and dropped, which keeps the next
// header in step. The result is 0 even when bytes were dropped.
int rec_data2(void* buffer, size_t n, size_t max) {
  size_t take = std::min(n, max);
  int r = Receive(tcpfd2, buffer, take);
  if (r == 0 && n > take) r = DiscardPayload(n - take);
  return r;
}

// Waits for one command and reads no payload. Abort packets that arrive first are recorded and
// skipped, because the expected answer may still follow.
int rec_cmd(int expected) {
  TLI_HEADER h{};
  for (;;) {
    int r = ReadHeader(&h);
    if (r) return r;
    if (h.command != TLI_KVN_ABORT) break;
    SetJobAborted();
    if (expected == TLI_KVN_ABORT) return 0;
    if (debugLevel > 6)
      PAGLogMsg(1, 0, 0, "(rec_cmd) abort received while waiting for %s(%d)", cmdstr(expected), expected);
  }
  if (h.command != expected) {
    PAGLogMsg(1, 0, 300211, "(rec_cmd) ", cmdstr(h.command), int(h.command), cmdstr(expected), expected);
    return -1;
  }
  if (h.status != 0) {
    PAGLogMsg(1, 0, 300212, "(rec_cmd) ", int(h.status));
    // Status 100 is the one that changes the result; another non-zero status is logged and the
    // call still returns 0.
    if (h.status == 100) {
      SetJobAborted();
      return 100;
    }
  }
  return 0;
}

// Returns 0 for data, 100 for an abort, TLI_ENDF for an empty ENDF, UAG_END_SESS for that 4-byte
// value, or the error from Receive.
int rec_data(void* buffer, size_t size) {
  const int pid = int(getpid());
  if (debugLevel > 6)
    PAGLogMsg(1, 0, 0, "RECV_DATA (%d) Waiting to receive TLI Header: size=%d", pid, int(size));
  TLI_HEADER h{};
  int r = ReadHeader(&h);
  if (r) return r;
  const size_t n = h.blkOffset;
  if (debugLevel > 6)
    PAGLogMsg(1, 0, 0, "RECV_DATA (%d) received TLI Header: cmd=%d, status=%d bytes to recv=%d", pid,
              int(h.command), int(h.status), int(n));

  // A reply with status 100 still carries its payload: read it so the stream
  // stays framed, then report the abort.
  bool aborted = false;
  if (h.status == 100) {
    SetJobAborted();
    aborted = true;
    if (debugLevel > 6) PAGLogMsg(1, 0, 0, "RECV_DATA (%d) Job Aborted (status=%d)", pid, int(h.status));
  }
  if (h.command == TLI_KVN_ABORT) {
    SetJobAborted();
    if (debugLevel > 6)
      PAGLogMsg(1, 0, 0, "RECV_DATA (%d) received Job Abort request (command=%d)", pid, int(h.command));
    return 100;
  }
  // This acknowledgement returns without a payload read, whereas a data reply with status 100 goes
  // on to the read below.
  if (h.command == TLI_REQ_OK && h.status == 100) {
    if (debugLevel > 6)
      PAGLogMsg(1, 0, 0, "RECV_DATA (%d) received Job Abort request-ACK (command=%d status=%d)", pid,
                int(h.command), int(h.status));
    return 100;
  }
  // Just an empty ENDF is a signal; one with a payload is received like other data.
  if (h.command == TLI_ENDF && n == 0) {
    UAG_DEBUG("ZUVIDIR_DUMMY_JOB_OPAQUEDATA(%d) received: it's from oracle dummy job!!", int(h.command));
    return aborted ? 100 : TLI_ENDF;
  }

  // A 4-byte answer where a 351-byte record was asked for is a normal short reply.
  const int mismatch = (n != size && !(n == 4 && size == 351)) ? 1 : 0;
  // A short reply fills the first n bytes and leaves the rest of the buffer as it was. Asking for
  // 351 and getting 4 is no mismatch; asking for 100 and getting 4 is.
  const size_t take = std::min(n, size);
  if (debugLevel > 6) PAGLogMsg(1, 0, 0, "RECV_DATA (%d) Waiting to receive DATA : size=%d", pid, int(take));
  r = Receive(tcpfd2, buffer, take);
  if (r == 0 && n > take) r = DiscardPayload(n - take);
  if (r) return r;
  if (debugLevel > 5) PAGLogMsg(1, 0, 0, "RECV_DATA (%d) Received DATA : size=%d", pid, int(take));

  int result = 0;
  // Checking take as well as n ensures that four bytes really are in the buffer: a 4-byte reply to
  // a 2-byte request stores two.
  if (n == 4 && take == 4) {
    uint32_t value = dz::get_be32(buffer);
    if (debugLevel > 6)
      PAGLogMsg(1, 0, 0, "RECV_DATA (%d) Received 4 byte DATA : data value=0x%x flag=%d", pid, value,
                mismatch);
    if (value == UAG_END_SESS) result = UAG_END_SESS;
  }
  // A wrong length is logged but does not change the return value, so callers cannot detect a
  // short reply from it.
  if (mismatch) {
    UAG_DEBUG("flag = [%d]", mismatch);
    PAGLogMsg(1, 0, 300185, int(size), int(n));
    if (n > take && debugLevel > 2)
      PAGLogMsg(1, 0, 0, "RECV_DATA (%d) dropped %d bytes of %s(%d) beyond the %d-byte buffer", pid,
                int(n - take), cmdstr(h.command), int(h.command), int(size));
  }
  // An abort takes precedence over UAG_END_SESS.
  return aborted ? 100 : result;
}

// Returns its argument unchanged, as does longswap; JustWordswap and JustLongswap are the ones
// that reverse bytes.
uint16_t wordswap(uint16_t v) { return v; }
uint32_t longswap(uint32_t v) { return v; }

// Swaps in place, 0x1234 to 0x3412. The cast drops the high bits that the shift leaves after
// promotion to int.
void JustWordswap(uint16_t* v) { *v = uint16_t((*v >> 8) | (*v << 8)); }

// Reverses all four bytes in place, 0x12345678 to 0x78563412; a second call restores the value.
void JustLongswap(uint32_t* v) {
  uint32_t x = *v;
  *v = (x >> 24) | ((x >> 8) & 0xFF00u) | ((x << 8) & 0xFF0000u) | (x << 24);
}
