/*
 * Connects the agent to a device agent on the same machine and carries their conversation over a
 * shared memory segment. Set-up records the segment id and hooks the ring functions into the
 * packet and tape layers; attaching to the segment is a separate step in the ring code. After
 * that, each command is posted and its answer read before the next one, because both use the same
 * data area. A tape span, purge or cleaning may turn up as an answer or while waiting on the ring;
 * it is announced to the device agent, carried out through the server, and its outcome reported
 * back.
 */
#include "device/device_agent.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/byteorder.h"
#include "device/chunk_ring.h"
#include "device/local_session.h"
#include "device/local_stream.h"
#include "messages/agent_log.h"
#include "net/local_link.h"
#include "net/packet.h"
#include "tape/session_api.h"
#include "tape/file_writer.h"
#include "tape/tape_read.h"

using namespace dagent;

// A value of 0 or more also makes initializeVectors start from one element per chunk and four
// chunks per set.
int dagent_g_shmid = -1;

namespace {

// Process-wide latch: once an abort has gone to the command channel, later ones return 0 without
// posting.
bool abortSent_ = false;

constexpr int kGetShmCommand = 66;
// SHMread steps by the buffer size stored in the segment, so bulk copies of several elements rely
// on that size being equal to this one.
constexpr size_t kBulkElement = kElementSize;

int IsAttached() { return ctl_ != nullptr; }
int RingWrite(const void* data, size_t length) { return SHMWrite(data, length); }
// The packet and tape layers' commands; a locate may first need a device event.
int CmdAndData(int command, void* data, int length) {
  // The plain path would hand an event status back as a failure; this one handles the event and
  // reads the answer that follows.
  if (command == CMD_QFA_LOCATE) return SendQFALocateToDeviceAgent(command, data, length);
  return DeviceAgentCmdAndData(command, data, length);
}

// SHMPad ignores its argument and works from the room left in the current chunk: 1300 bytes left
// gives 1300 % 512 = 276 bytes of padding, leaving 1024.
int RingPad() { return SHMPad(0); }

int RingReadFd(int fd, size_t max, size_t* got, int* readErrno) { return SHMReadFd(fd, max, got, readErrno); }

// Positional initializers: the order must match the member order of LocalLinkOps.
const LocalLinkOps kOps{IsAttached, CmdAndData, RingWrite, RingPad, RingReadFd};

bool IsEvent(int r) { return r == CMD_STATUS_TAPE_SPAN || r == CMD_STATUS_FSD_PURGE || r == CMD_STATUS_CLEAN_DRIVE; }

// Copied rather than cast, so the byte buffer needs no int32 alignment.
int32_t AnswerStatus(const uint8_t* rtn) {
  int32_t s;
  memcpy(&s, rtn + kRtnStatus, 4);
  return s;
}
// The length is bounded by the field, since a text that fills it has no terminator.
std::string AnswerText(const uint8_t* rtn) {
  return std::string(reinterpret_cast<const char*>(rtn + kRtnText), strnlen(reinterpret_cast<const char*>(rtn + kRtnText), kRtnTextSize));
}

// Installs nothing itself: it is the forwarder that ConnectToDeviceAgent stores in the bulk-read
// hook.
int InstallBulk(void* buffer, size_t size, size_t* got) { return LocalReadTapeDataBulk(buffer, size, got); }

}  // namespace

int ConnectToDeviceAgent(int jobType) {
  UAG_DEBUG("Set the connection to Device Agent (%d)", jobType);
  const char* v = getenv("QZ_ENV_DAGENT_SHM_ID");
  char* end = nullptr;
  long id = v ? strtol(v, &end, 10) : -1;
  // Id 0 is valid. *end refuses trailing text such as "12x", and the upper bound keeps the cast to
  // int below from changing the value.
  if (!v || !*v || *end || id < 0 || id > INT32_MAX) {
    int e = v ? EINVAL : ENOENT;
    UAG_DEBUG("Can't get shared memory ID [%d][%s]!", e, strerror(e));
    PAGLogMsg(3, 523, 0, "No local device agent for this job: QZ_ENV_DAGENT_SHM_ID is %s",
              v ? "not a segment id" : "not set");
    return -1;
  }
  dagent_g_shmid = static_cast<int>(id);
  UAG_DEBUG("Shared Memory ID = [%d]", dagent_g_shmid);
  // The hooks are set only once the id is accepted, so a failed connect leaves them as they were.
  // Without the event handler, RingDeviceEvent returns -1 and a tape span met on the ring would
  // end the job.
  SetLocalLinkOps(&kOps);
  SetDeviceEventHandler(PAGProcessDeviceEvent);
  localReadTapeDataBulk = InstallBulk;
  localWriteSessionTrailer = LocalWriteSessionTrailer;
  localWriteStreamFd = SHMWriteStreamFd;
  return 0;
}

// Prefers the id already known to this process; otherwise asks the server, whose answer is four
// big-endian bytes. On failure *id is left untouched.
int PAGGetSHM(int* id) {
  if (!id) return -1;
  if (dagent_g_shmid >= 0) {
    *id = dagent_g_shmid;
    return 0;
  }
  int r = normal_send(kGetShmCommand, nullptr, 0, TLI_DEV_NONE);
  if (r) return r;
  unsigned char answer[4] = {};
  r = rec_data(answer, sizeof answer);
  if (r) return r;
  *id = static_cast<int>(dz::get_be32(answer));
  return 0;
}

// One full exchange: post, block for the answer, return its status. Negative results from the
// channel and non-zero statuses from the device agent come back through the same return value, and
// an event status is among the latter.
int DeviceAgentCmdAndData(int command, void* data, int length) {
  UAG_DEBUG("Send command [%d]", command);
  if (command == CMD_ABORT) {
    if (abortSent_) {
      UAG_DEBUG("CMD_ABORT(%d) already sent, no need to send again", command);
      return 0;
    }
    // With this status no answer is waited for; the abort counts as done and the latch stays
    // clear.
    if (getDaemonStatus() == kDaemonFinished) return 0;
    abortSent_ = true;
  }
  int r = SHMWriteCmdAndData(command, data, length);
  if (r != 0) {
    PAGLogMsg(1, 0, 0, "local_cmd_and_data(): SHMWriteCmdAndData() failed.(%d)", r);
    return r;
  }
  UAG_DEBUG("Waiting for receive receipt [%p]", ctl_);
  // Zeroed because SHMReadData copies just the length the answer states. n goes in as the
  // capacity, and a longer answer is refused with -3.
  uint8_t rtn[kRtnDataSize] = {};
  int n = static_cast<int>(sizeof rtn);
  r = SHMReadData(rtn, &n);
  if (r != 0) {
    PAGLogMsg(1, 0, 0, "local_cmd_and_data(): SHMReadData() failed.(%d)", r);
    return r;
  }
  int32_t status = AnswerStatus(rtn);
  if (status != 0) {
    PAGLogMsg(1, 0, 0, "local_cmd_and_data() received receipt.(%d)-(%s)", status, AnswerText(rtn).c_str());
    return status;
  }
  // For a locate, data is both input and output: the start of the answer's text field holds four
  // bytes of binary result, which overwrite the request.
  if (command == CMD_QFA_LOCATE && data && length >= 4) memcpy(data, rtn + kRtnText, 4);
  UAG_DEBUG("Receipt received [%d]", command);
  return 0;
}

int SendCommandToDeviceAgent(int command) {
  // SHMWriteCmdAndData refuses null data, so a command without arguments still carries a small
  // payload.
  char blanks[2] = {' ', ' '};
  return DeviceAgentCmdAndData(command, blanks, 2);
}

int SendEOSToDeviceAgent() {
  int r = SendCommandToDeviceAgent(CMD_EOS);
  // The event's result becomes the result of the call; unlike the locate, no further answer is
  // read here.
  if (IsEvent(r)) return PAGProcessDeviceEvent(r);
  return r;
}

int SendQFALocateToDeviceAgent(int command, void* data, int length) {
  int r = DeviceAgentCmdAndData(command, data, length);
  // Events may follow one another, for example a cleaning and then a span, so the loop runs until
  // an answer is a plain success or failure.
  while (IsEvent(r)) {
    r = PAGProcessDeviceEvent(r);
    if (r != 0) return r;
    uint8_t rtn[kRtnDataSize] = {};
    int n = static_cast<int>(sizeof rtn);
    // The locate is not posted again. Once the event is handled, the next answer belongs to the
    // command already sent, so only the reading half is repeated.
    int rr = SHMReadData(rtn, &n);
    if (rr != 0) {
      PAGLogMsg(1, 0, 0, "local_cmd_and_data(): SHMReadData() failed.(%d)", rr);
      return rr;
    }
    r = AnswerStatus(rtn);
    if (IsEvent(r)) continue;
    if (r != 0) {
      PAGLogMsg(1, 0, 0, "local_cmd_and_data() received receipt.(%d)-(%s)", r, AnswerText(rtn).c_str());
      return r;
    }
    // DeviceAgentCmdAndData returned early on the event status and did not fill data, so the
    // result is copied here.
    if (data && length >= 4) memcpy(data, rtn + kRtnText, 4);
    break;
  }
  if (r != 0) return r;
  UAG_DEBUG("Receipt received [%d]", command);
  return 0;
}

int PAGWriteOpaqueData(const void* data, int length) {
  int r = SHMWriteCmdAndData(CMD_OPAQUE_DATA, data, length);
  if (r != 0) {
    PAGLogMsg(1, 0, 0, "PAGWriteOpaqueData(): SHMWriteCmdData() failed.(%d)", r);
    return -1;
  }
  uint8_t rtn[kRtnDataSize] = {};
  int n = static_cast<int>(sizeof rtn);
  r = SHMReadData(rtn, &n);
  if (r != 0) {
    PAGLogMsg(1, 0, 0, "PAGWriteOpaqueData(): SHMReadData() failed.(%d)", r);
    return -1;
  }
  // Stricter than the other commands: an answer shorter than the full block is a failure even if
  // its status would read 0.
  if (n != static_cast<int>(kRtnDataSize)) {
    PAGLogMsg(1, 0, 0, "PAGWriteOpaqueData(): data size incorrect.(request:%d, got:%d)", static_cast<int>(kRtnDataSize), n);
    return -1;
  }
  int32_t status = AnswerStatus(rtn);
  if (status != 0) {
    PAGLogMsg(1, 0, 0, "PAGWriteOpaqueData(): failed. (%d-%s)", status, AnswerText(rtn).c_str());
    return -1;
  }
  return 0;
}

// Copies ring elements into buffer and returns 162 at the end of data, 0 otherwise; *got is valid
// in both cases. A size of one element or less still copies a whole element, so the buffer must
// hold at least kBulkElement bytes.
int LocalReadTapeDataBulk(void* buffer, size_t size, size_t* got) {
  *got = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  // With 16 KiB elements, a size of 40000 gives want = 2 (32768 bytes) and rest = 7232.
  const int want = size <= kBulkElement ? 1 : static_cast<int>(size / kBulkElement);
  const size_t rest = size <= kBulkElement ? 0 : size % kBulkElement;
  bool end = false;
  int left = want;
  // The ring may grant fewer elements than asked (its end, or what is there).
  while (left > 0) {
    uint8_t* at = nullptr;
    int n = 0;
    int r = SHMread(&at, left, &n);
    // 2 is the end of data, not an error: the elements granted with it must still be copied.
    if (r != 0 && r != 2) {
      PAGLogMsg(0x11, 0, 0, "SHMread() failed, ret = [%d]", r);
      return r;
    }
    memcpy(out + *got, at, size_t(n) * kBulkElement);
    *got += size_t(n) * kBulkElement;
    left -= n;
    // Only after the copy: returning the elements lowers the fill count and lets the device agent
    // overwrite them.
    if (returnBuffer(n) != 0) return -1;
    if (r == 2) {
      end = true;
      break;
    }
  }
  if (rest && !end) {
    uint8_t* at = nullptr;
    int n = 0;
    int r = SHMread(&at, 1, &n);
    if (r != 0 && r != 2) {
      PAGLogMsg(0x11, 0, 0, "BLOG|DG_1, 0, 0, SHMread() failed");
      return r;
    }
    if (n > 0) {
      memcpy(out + *got, at, rest);
      *got += rest;
      // The element is given back whole, so its bytes past rest are not seen by the next call.
      if (returnBuffer(1) != 0) return -1;
    }
    if (r == 2) end = true;
  }
  return end ? 162 : 0;
}

// Reached from ring waits through the handler and from command answers. It sends commands itself,
// so the answer that brought the event must already have been read.
int PAGProcessDeviceEvent(int status) {
  int start, success, request;
  switch (status) {
    case CMD_STATUS_TAPE_SPAN:
      PAGLogMsg(0x31, 0, 0, "Tape Span request received");
      PAGLogMsg(0x11, 0, 0, "NOTE: TAPE SPAN required, please prepare an available media ...");
      start = CMD_SPAN_TAPE_START, success = CMD_SPAN_TAPE, request = 37;
      break;
    case CMD_STATUS_FSD_PURGE:
      PAGLogMsg(0x31, 0, 0, "FSD Purge request received");
      PAGLogMsg(0x11, 0, 0, "NOTE: FSD threshold hits, purge processing ...");
      start = CMD_FSD_PURGE_START, success = CMD_FSD_PURGE, request = 155;
      break;
    case CMD_STATUS_CLEAN_DRIVE:
      PAGLogMsg(0x31, 0, 0, "Clean Drive request received");
      PAGLogMsg(0x11, 0, 0, "NOTE: Tape Drive Clean Requested, clean processing ...");
      start = CMD_CLEAN_DRIVE_START, success = CMD_CLEAN_DRIVE, request = 154;
      break;
    default:
      PAGLogMsg(0x11, 0, 0, "Unsupported command received [%d]", status);
      return 0;
  }
  int r = PAGProcessOperation(start, success, request);
  UAG_DEBUG("PAGProcessOperation(), ret = [%d]", r);
  return r;
}

int PAGProcessOperation(int start, int success, int request) {
  PAGLogMsg(0x11, 0, 0, "PAGProcessCommand(%d, %d, %d): Enter...", start, success, request);
  int r = SendCommandToDeviceAgent(start);
  if (r != 0) {
    UAG_DEBUG("SendCommandToDeviceAgent(%d) failed, ret = [%d]", start, r);
    return r;
  }
  UAG_DEBUG("Start PAGProcessOperationWithTask(), api_LocalBackupMode = [%d]", api_LocalBackupMode);
  int task = PAGProcessOperationWithTask(request);
  // The device agent is told the outcome either way. CMD_ABORT passes through the abortSent_ latch
  // and may return 0 without being posted.
  r = SendCommandToDeviceAgent(task == 0 ? success : CMD_ABORT);
  if (r != 0) {
    UAG_DEBUG("PAGProcessOperation(): Inform Device Agent for operation result failed.(%d)", r);
    dagent_g_span_cancel_flag = 1;
  }
  // A failed operation at the server fails the event even when the device
  // agent took the abort.
  if (r == 0 && task != 0) r = task;
  UAG_DEBUG("PAGProcessOperation(): Finished, ret = [%d].", r);
  return r;
}

int PAGProcessOperationWithTask(int request) {
  PAGLogMsg(0x11, 0, 0, "PAGProcessOperationWithTask(%08x): Enter...", request);
  // Reduced to the one byte that is sent, so the comparison with the reply's command uses the same
  // value.
  const int command = request % 256;
  unsigned char zeros[4] = {};
  int r = normal_send(static_cast<unsigned char>(command), request == 154 ? zeros : nullptr,
                      request == 154 ? sizeof zeros : 0, TLI_DEV_NONE);
  if (r != 0) {
    PAGLogMsg(0x11, 0, 0, "PAGProcessOperationWithTask(): normal_send(%d) failed", command);
    return -1;
  }
  PAGLogMsg(0x11, 0, 0, "NOTE: Waiting result from Task ...\n");
  // Stays -1 if a watchdog's payload cannot be read, so that exit counts as a failure.
  int result = -1;
  for (;;) {
    TLI_HEADER h{};
    if (rec_cmd2(&h) != 0) {
      PAGLogMsg(0x11, 0, 0, "PAGProcessOperationWithTask(): rec_cmd2() failed");
      result = -1;
      break;
    }
    UAG_DEBUG("th.command = [%d] received, expect [%d]", h.command, command);
    if (h.command == command) {
      unsigned char sink[1024];
      // The arrival of the reply is the success; its payload is read only to leave the link at the
      // next packet header.
      if (rec_data2(sink, h.blkOffset, sizeof sink) != 0) {
        PAGLogMsg(0x11, 0, 0, "PAGProcessOperationWithTask(): rec_data2() failed");
        result = -1;
      } else {
        result = 0;
      }
      break;
    }
    if (h.command == TLI_WATCH_DOG) {
      if (h.blkOffset) {
        unsigned char sink[1024];
        if (rec_data2(sink, h.blkOffset, sizeof sink) != 0) break;
      }
      // The server's watchdog is passed on to the device agent during the wait, unless
      // dagent_g_is_dagent is set; if that fails, the wait ends.
      if (dagent_g_is_dagent || SendCommandToDeviceAgent(CMD_WATCH_DOG) == 0) continue;
      result = -1;
      break;
    }
    dagent_g_span_cancel_flag = 1;
    // Any other command ends the operation; only 160 keeps its own number for the caller.
    result = h.command == 160 ? 160 : -1;
    break;
  }
  PAGLogMsg(0x11, 0, 0, "PAGProcessOperationWithTask(): Finished, ret = [%d]", result);
  return result;
}

// Starts program with the job type and the id of a private message queue, then waits for the
// segment id on that queue. Returns the child's pid, or 0 on failure.
pid_t forkDagent(int jobType, const char* program) {
  int msqid = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  if (msqid < 0) {
    PAGLogMsg(1, 0, 0, "Can't get message queue [%d] [%d][%s]\n", msqid, errno, strerror(errno));
    return 0;
  }
  // Built before the fork, so the child has no memory to allocate before execl.
  std::string type = std::to_string(jobType), queue = std::to_string(msqid);
  UAG_DEBUG("Before execl(%s, %s)", program, queue.c_str());
  pid_t pid = fork();
  if (pid == 0) {
    execl(program, "dagent", type.c_str(), queue.c_str(), static_cast<char*>(nullptr));
    // _exit skips the exit handlers and stdio buffers inherited from the parent; 127 shows up in
    // the waitpid below.
    _exit(127);
  }
  if (pid < 0) {
    msgctl(msqid, IPC_RMID, nullptr);
    UAG_DEBUG("forkDagent() finished (%d).\n", -1);
    return 0;
  }
  UAG_DEBUG("Receiving Shared Memory ID on msqid (%d)\n", msqid);
  DAGENT_MSGBUF msg{};
  // Bounded: a device agent that fails to start never sends, so poll the
  // queue while the child lives.
  ssize_t got = -1;
  // 30000 tries with a 1 ms pause make the limit at least 30 seconds.
  for (int i = 0; i < 30000; ++i) {
    got = msgrcv(msqid, &msg, kMsgBufTextSize, 0, IPC_NOWAIT);
    if (got >= 0 || (errno != ENOMSG && errno != EINTR)) break;
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      UAG_DEBUG("execl() returns [%d]", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
      // The child has been reaped, so its pid is no longer valid; 0 makes the check after the loop
      // fail the call.
      pid = 0;
      break;
    }
    usleep(1000);
  }
  // System V queues outlive their processes, so it is removed whether or not an id came; a
  // received message is already in msg.
  msgctl(msqid, IPC_RMID, nullptr);
  if (got < 0 || pid == 0) {
    UAG_DEBUG("forkDagent() finished (%d).\n", -1);
    return 0;
  }
  dagent_g_shmid = msg.shmid;
  PAGLogMsg(1, 0, 0, "shared memory ID=%d \n", dagent_g_shmid);
  UAG_DEBUG("Parent process finished [%d].\n", pid);
  return pid;
}
