/*
 * Runs the job's conversation with the tape server: nearly every call packs its arguments into a
 * big-endian payload, sends one command and, where an answer is due, unpacks the reply words.
 * Small helpers carry that exchange, so the public functions differ mainly in their layouts and in
 * how they treat the answer. Opening a session goes begin, resume, free buffers, and a failure
 * after the begin step ends the session again. Closing a session and ending the job are separate
 * requests. The socket, local mode, the job records and the cancel state are process-wide, and the
 * cancel watch polls the same socket the replies arrive on.
 */
#include "tape/session_api.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <csignal>
#include <cstring>
#include <span>
#include <string>

#include "common/byteorder.h"
#include "common/result.h"
#include "common/settings.h"
#include "messages/agent_log.h"
#include "net/local_link.h"
#include "net/packet.h"
#include "tape/file_writer.h"

int api_tcpfd2 = -1;
int api_NetIOBufSize = 0;
char api_Homedir[1024] = "";
uint8_t api_TapeFormat = 0;
int api_FTCRCFlag = 0;
unsigned char api_CRYPTFlag = 0;
char api_encryptpasswd[256] = "";
int api_LocalBackupMode = 0;
int api_CurrentFileFd = -1;
uint8_t api_f_status = 0;
uint8_t api_major = 0, api_minor = 0, api_revision = 0, api_nodetype = 0;
uint8_t api_YesSeverity = 0;

STATISTICS_BLOCK* api_s = nullptr;
TAPE_JOB_INFO* api_job = nullptr;
KVQJDATATRANSFER* api_qzqj = nullptr;
KVN_CONFIG* api_config = nullptr;

uint32_t MyChunkNum = 0, MyChunkOffset = 0;
int dagent_g_pre_backup_ok = 0;
int dagent_g_span_cancel_flag = 0;
int dagent_g_is_dagent = 0;

namespace {

constexpr int DAGENT_CMD_EOJ = 5;  // device-agent command: end of the job
// Sizes of fixed payloads made of 32-bit words: five words here, three in the close answer and six
// in the resume request. A field added to one of the arrays below needs its size raised too, or
// the loop writes past the buffer.
constexpr size_t UPDATED_JOB_INFO_SIZE = 20;
constexpr size_t HOST_TAPE_INFO_SIZE = 12;
constexpr size_t DISK_INFO_SIZE = 24;

// GET_PMNT_TAPE: three NUL-terminated names at fixed places.
constexpr size_t PMNT_SET_SIZE = 16, PMNT_HOST_SIZE = 64, PMNT_VOLUME_SIZE = 64;
// The names start at offsets 0, 16 and 80, and 16 + 64 + 64 gives the 144 bytes asserted below.
constexpr size_t GET_PMNT_TAPE_SIZE = PMNT_SET_SIZE + PMNT_HOST_SIZE + PMNT_VOLUME_SIZE;
static_assert(GET_PMNT_TAPE_SIZE == 144);

// Before the job script arrives the process-wide job information stands in.
TAPE_JOB_INFO* JobInfo() { return api_job ? api_job : &job; }

// Relies on the caller having zeroed the field: only the characters are copied, at most size - 1,
// so the last byte stays as the terminator. A 20-character name in a 16-byte field keeps its first
// 15; a null name leaves the field empty.
void CopyName(unsigned char* field, size_t size, const char* name) {
  if (!name) return;
  size_t n = strnlen(name, size - 1);
  memcpy(field, name, n);
}

// One request with an optional payload, then a reply of `answerSize` bytes.
// 0 with the reply in `answer`, or the failing call's result. A reply word of
// 162 (end of session) is an answer, not a failure.
int Exchange(unsigned char cmd, const void* payload, size_t length, unsigned char* answer,
             size_t answerSize) {
  int r = cmd_and_data(cmd, payload, length, TLI_DEV_NONE);
  if (r != 0) return r;
  r = rec_data(answer, answerSize);
  if (r != 0 && r != UAG_END_SESS) return r;
  return 0;
}

// Writes *word only when the exchange succeeded, so a caller's initial value survives a failure.
int ExchangeWord(unsigned char cmd, const void* payload, size_t length, int* word) {
  unsigned char answer[4] = {};
  int r = Exchange(cmd, payload, length, answer, sizeof answer);
  if (r != 0) return r;
  *word = static_cast<int>(dz::get_be32(answer));
  return 0;
}

int SendCount(uint32_t n) {
  unsigned char count[4];
  dz::put_be32(count, n);
  return cmd_and_data(TLI_TP_TAPE_DUMMY_WRITE, count, sizeof count, TLI_DEV_NONE);
}

// A job-ending packet; its failure is reported here.
int SendEndOfJob(unsigned char cmd, const unsigned char (&payload)[UPDATED_JOB_INFO_SIZE]) {
  int r = cmd_and_data(cmd, payload, sizeof payload, TLI_DEV_NONE);
  if (r != 0) PAGLogMsg(1, 0, 300187);
  return r;
}

int WaitForAckEoj() {
  UAG_DEBUG("rec_cmd(ACK_EOJ = %d)", int(TLI_ACK_EOJ));
  return rec_cmd(TLI_ACK_EOJ);
}

}  // namespace

// ---- Set-up and accessors ------------------------------------------------------------

void fnSigPipeHandler(int) {
  // Where signal() resets a handler on delivery, a second broken pipe would otherwise end the
  // process.
  signal(SIGPIPE, fnSigPipeHandler);
  const int fd = api_tcpfd2;
  if (fd >= 0) {
    close(fd);
    // The packet layer's descriptor is cleared only if it is the one just closed; a different
    // socket there stays in use.
    if (tcpfd2 == fd) tcpfd2 = -1;
  }
  api_tcpfd2 = -1;
}

void PAGEnvSetup(int socket, int slotSize, const char* home) {
  api_tcpfd2 = socket;
  api_NetIOBufSize = slotSize;
  snprintf(api_Homedir, sizeof api_Homedir, "%s", home ? home : "");
  // The job records do not exist yet at set-up, so their pointers are filled in through this hook
  // later.
  JobScriptPublishHook = PAGInitializeAPIPointer;
  signal(SIGPIPE, fnSigPipeHandler);
}

// Keeps the pointers, not copies: the four records must outlive every use made of them through the
// API.
void PAGInitializeAPIPointer(STATISTICS_BLOCK* stats, TAPE_JOB_INFO* jobinfo, KVQJDATATRANSFER* jobrec,
                             KVN_CONFIG* cfg) {
  api_s = stats;
  api_job = jobinfo;
  api_qzqj = jobrec;
  api_config = cfg;
}

// Only the low eight bits are kept, so 258 would read back as 2.
void SetTapeFormat(int format) { api_TapeFormat = static_cast<uint8_t>(format); }
int GetTapeFormat() { return api_TapeFormat; }
void SetShareMemorySlotSize(int size) { api_NetIOBufSize = size; }
int GetShareMemorySlotSize() { return api_NetIOBufSize; }
void SetFTCRCFlag(int on) { api_FTCRCFlag = on; }
int GetFTCRCFlag() { return api_FTCRCFlag; }
void SetPAGCurrentFd(int fd) { api_CurrentFileFd = fd; }
int GetCommFd() { return api_tcpfd2; }
void SetPAGLocalBackupMode() { api_LocalBackupMode = 1; }

void SetKvnOpenVer(int major, int minor, int revision, int nodetype) {
  api_major = static_cast<uint8_t>(major);
  api_minor = static_cast<uint8_t>(minor);
  api_revision = static_cast<uint8_t>(revision);
  api_nodetype = static_cast<uint8_t>(nodetype);
  api_YesSeverity = 1;
}

void SetEncryptVar(const char* password) {
  if (password && *password) {
    api_CRYPTFlag = 1;
    // A password longer than 255 bytes is cut to fit with its terminator.
    snprintf(api_encryptpasswd, sizeof api_encryptpasswd, "%s", password);
  } else {
    api_CRYPTFlag = 0;
  }
}

void* AlignBufferWithSystemPageSize(void* address) {
  if (!address) return nullptr;
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return address;
  const uintptr_t p = reinterpret_cast<uintptr_t>(address);
  const uintptr_t size = static_cast<uintptr_t>(page);
  // Rounds up by integer division: with 4096-byte pages 0x1001 becomes 0x2000, while 0x1000 stays
  // put. The result can lie up to a page less one byte further on, so the caller's allocation
  // needs that much spare room.
  return reinterpret_cast<void*>((p + size - 1) / size * size);
}

void DetailDebug(int command, const void* buffer, int size) {
  if (!buffer || size <= 0) return;
  auto bytes = static_cast<const unsigned char*>(buffer);
  if (UagDebugMode == 0x50) {
    if (command == TLI_MOF || command == TLI_WRITE_STREAM_DATA) dmpbyte(0, bytes, std::min(size, 256));
  } else if (UagDebugMode > 0x50) {
    dmpbyte(0, bytes, size);
  }
}

// Returns the -1 itself so that a caller can log and fail in one statement.
int PAGLocalModeUnavailable(const char* call) {
  PAGLogMsg(3, 523, 0,
            "(%s) a local backup needs the device agent's chunk ring, and no device layer is installed",
            call);
  return -1;
}

bool PAGLocalLinkMissing(const char* call) {
  if (!api_LocalBackupMode || IsLocalDeviceJob()) return false;
  PAGLocalModeUnavailable(call);
  return true;
}

// ---- Opening the tape session -----------------------------------------------------------

int PAGClientStartSession(int flag) {
  unsigned char payload[4];
  dz::put_be32(payload, static_cast<uint32_t>(flag));
  int word = 0;
  int r = ExchangeWord(TLI_TP_BEGIN_SESSION, payload, sizeof payload, &word);
  // An error code and an answer word share one return value, so the caller cannot tell them apart.
  // That is enough where any non-zero value means failure.
  return r != 0 ? r : word;
}

int PAGClientResumeJob() {
  unsigned char payload[DISK_INFO_SIZE] = {};
  // Without registered statistics the request still goes out, with all six words zero.
  if (const STATISTICS_BLOCK* s = api_s) {
    const uint32_t fields[] = {s->estimateKBytes,   s->estimateFiles, s->kBytesToTarget,
                               s->kBytesFromTarget, s->filesToTarget, s->filesFromTarget};
    for (size_t i = 0; i < std::size(fields); ++i) dz::put_be32(payload + 4 * i, fields[i]);
  }
  int word = 0;
  int r = ExchangeWord(TLI_TP_RESUME_DAEMON, payload, sizeof payload, &word);
  return r != 0 ? r : word;
}

int PAGClientGetFreeBuffers() {
  int word = 0;
  int r = ExchangeWord(TLI_TP_GET_FREE_BUFFER, nullptr, 0, &word);
  return r != 0 ? r : word;
}

int PAGInitTape() {
  int r = PAGClientStartSession(1);
  // Non-zero is either a failed exchange or a refusal by the server. No session is open yet, so
  // unlike the later failures this one sends no end of session.
  if (r != 0) {
    PAGLogMsg(3, 523, 300127, r);
    return 1;
  }
  r = PAGClientResumeJob();
  if (r != 0) {
    PAGLogMsg(3, 523, 300128, r);
    PAGClientEndSession();
    return 1;
  }
  // A failed exchange is told apart from the answer here: its error code could
  // pass for a buffer count, and a session must not start on a broken or
  // aborted connection.
  int buffers = 0;
  r = ExchangeWord(TLI_TP_GET_FREE_BUFFER, nullptr, 0, &buffers);
  if (r != 0) {
    PAGLogMsg(3, 523, 300127, r);
    PAGClientEndSession();
    return 1;
  }
  // The exchange worked, but the server has no buffer to offer; the session already begun is given
  // back.
  if (buffers == 0) {
    PAGLogMsg(3, 523, 300129);
    PAGClientEndSession();
    return 1;
  }
  return 0;
}

// ---- Session header and trailer -----------------------------------------------------------

int CopySessionHeader(int mode, unsigned char* destination, const void* source) {
  // The mode is checked before the source is touched, because it decides whether those bytes are
  // read as a struct or as a packed header.
  if (!destination || !source || (mode != 0 && mode != 1)) return -1;
  unsigned char packed[PACKED_SESSION_HEADER_SIZE];
  const unsigned char* src;
  // Packing first gives both modes a source with the same offsets, so one field list below serves
  // both.
  if (mode == 0) {
    memset(packed, 0, sizeof packed);
    PackSessionHeader(*static_cast<const SESSION_HEADER*>(source), packed);
    src = packed;
  } else {
    src = static_cast<const unsigned char*>(source);
  }
  // Source and destination share the packed layout, so bytes move unchanged and no byte order is
  // converted.
  auto copy = [&](const RecordField& f) { memcpy(destination + f.offset, src + f.offset, f.size); };
  auto copyString = [&](const RecordField& f) {
    const auto* s = reinterpret_cast<const char*>(src + f.offset);
    // Bounded by the field size: text that fills the field has no terminator. Bytes after a
    // shorter text are zeroed rather than copied, so leftovers behind the source's terminator do
    // not travel.
    size_t n = strnlen(s, f.size);
    memcpy(destination + f.offset, s, n);
    memset(destination + f.offset + n, 0, f.size - n);
  };
  namespace L = sh_layout;
  copy(L::signature);
  copyString(L::rootDirectory);
  copyString(L::ownerName);
  copyString(L::description);
  // Copied as raw bytes, not as text, so a zero byte inside it does not cut it short.
  copy(L::password);
  UAG_DEBUG("sssh->sessionType = [%d]", int(dz::get_le16(src + L::sessionType.offset)));
  copy(L::sessionType);
  UAG_DEBUG("pppsh->sessionType = [%d]", int(dz::get_le16(destination + L::sessionType.offset)));
  for (const RecordField& f :
       {L::sessionMethod, L::sessionFlags, L::sessionFlags1, L::compressionType, L::compressionLevel,
        L::fsNameLength, L::tapeNumber, L::startTime, L::sessionNum_1_to_255, L::pointShoot, L::iswsbackup,
        L::wsAddress, L::compressionMode, L::lastSession, L::parTotal, L::parSkip, L::protocol})
    copy(f);
  return 0;
}

int PAGWriteSessionHeader(int, const SESSION_HEADER* header) {
  if (!header) return -1;
  // Tested before anything is built or sent, so a local job without its device layer fails with no
  // header on the way.
  if (PAGLocalLinkMissing("PAGWriteSessionHeader")) return -1;
  unsigned char psh[PACKED_SESSION_HEADER_SIZE] = {};
  CopySessionHeader(0, psh, header);
  if (api_LocalBackupMode) {
    // The platform is not among the fields CopySessionHeader copies, so it has to be set after
    // that call.
    dz::put_le16(psh + sh_layout::platform.offset, SH_PLATFORM_LOCAL);
    // The flag word that starts at sessionFlags: 0x3000 lands in sessionFlags1.
    uint32_t flags = dz::get_le32(psh + sh_layout::sessionFlags.offset) | 0x3000u;
    // The OR keeps the flags already set: 0x00000005 goes out as 0x00003005.
    dz::put_le32(psh + sh_layout::sessionFlags.offset, flags);
    UAG_DEBUG("ulTempSessionFlags = [%08X]", flags);
  }
  const unsigned char* t = psh + sh_layout::startTime.offset;
  PAGLogMsg(1, 0, 0, "psh.startTime: 0x%x%x%x%x", t[0], t[1], t[2], t[3]);
  return cmd_and_data(TLI_BOS, psh, sizeof psh, TLI_DEV_DATA);
}

LocalSessionTrailerFn localWriteSessionTrailer = nullptr;

int PAGWriteSessionTrailer() {
  if (api_LocalBackupMode) {
    // Local mode depends on the installed hook alone here; the network trailer below is never used
    // as a substitute.
    if (localWriteSessionTrailer) return localWriteSessionTrailer();
    return PAGLocalModeUnavailable("PAGWriteSessionTrailer");
  }
  FILE_HEADER trailer;
  InitNetworkSessionTrailer(&trailer);
  return PAGWriteFileHeader(&trailer);
}

// ---- Closing --------------------------------------------------------------------------------

int PAGCloseTape(const char* root, uint32_t startTime) {
  const std::string dir = root ? root : "";
  // The length includes the terminator, which separates the path from the stamp: "/home" gives 5 +
  // 1 + 4 = 10 bytes.
  std::string payload(dir.c_str(), dir.size() + 1);
  unsigned char stamp[4];
  dz::put_be32(stamp, startTime);
  payload.append(reinterpret_cast<const char*>(stamp), sizeof stamp);
  // The send is checked too: an answer to a request that never left would be
  // waited for for ever.
  unsigned char answer[HOST_TAPE_INFO_SIZE] = {};
  int r = Exchange(TLI_CLOSE_TAPE, payload.data(), payload.size(), answer, sizeof answer);
  if (r != 0) return r;
  // The answer holds the result word, then the two kilobyte counts. Statistics are updated
  // whatever the result word says, but not when the exchange itself failed.
  if (STATISTICS_BLOCK* s = api_s) {
    s->kBytesToTape = dz::get_be32(answer + 4);
    s->kBytesFromTape = dz::get_be32(answer + 8);
    s->sessionNumber += 1;
  }
  return static_cast<int>(dz::get_be32(answer));
}

// Only sends; no answer is awaited.
int PAGClientEndSession() { return cmd_and_data(TLI_TP_END_SESSION, nullptr, 0, TLI_DEV_NONE); }

int PAGSendEOJ() {
  const TAPE_JOB_INFO* j = JobInfo();
  unsigned char info[UPDATED_JOB_INFO_SIZE];
  // Order is part of the packet layout. Negative values travel as two's complement, so -1 becomes
  // FF FF FF FF.
  const int32_t fields[] = {j->nsessions, j->ntargets, j->nsuspended, j->tp_status, j->currentSequenceNumber};
  for (size_t i = 0; i < std::size(fields); ++i) dz::put_be32(info + 4 * i, static_cast<uint32_t>(fields[i]));
  int r = SendEndOfJob(TLI_EOJ, info);
  if (r != 0) return r;
  r = WaitForAckEoj();
  // The device agent is told even if the server's acknowledgement failed. Its own failure is only
  // traced, and the server's result is what the caller gets.
  if (api_LocalBackupMode) {
    char blanks[2] = {' ', ' '};
    int d = local_cmd_and_data(DAGENT_CMD_EOJ, blanks, sizeof blanks);
    if (d != 0) UAG_DEBUG("PAGSendEOJ(): local_cmd_and_data(CMD_EOJ) failed.(%d)", d);
  }
  return r;
}

int PAGAgentAbort() {
  const unsigned char zeros[UPDATED_JOB_INFO_SIZE] = {};
  int r = SendEndOfJob(TLI_KVN_ABORT, zeros);
  // The acknowledgement is awaited only if the abort was sent.
  return r != 0 ? r : WaitForAckEoj();
}

// ---- Cancel watch ---------------------------------------------------------------------------

int PAGWatchAbort() {
  TAPE_JOB_INFO* j = JobInfo();
  if (j->abortjob == 0 && !UagFlagIsSet(AsyncAbortFlag)) {
    // The descriptor the receive below reads from.
    if (tcpfd2 < 0) return -1;
    pollfd p{tcpfd2, POLLIN, 0};
    int n;
    do {
      // A zero timeout makes this a look, not a wait. An interrupting signal is retried so that it
      // is not taken for a lost connection.
      n = poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n != 0) {
      // Readiness also covers a connection closed by the server; the receive then fails and the
      // result is -1, as for a failed poll. The job record is set here only for a real KVN_ABORT.
      if (n < 0 || rec_cmd(TLI_KVN_ABORT) != 0) return -1;
      j->abortjob = -1;
      PAGLogMsg(1, 0, 300024);
      UAG_DEBUG("G_FRONTEND_ABORT received (%s)", "PAGWatchAbort");
    }
  }
  return j->abortjob;
}

static void (*betweenObjects)() = nullptr;

void PAGSetBetweenObjects(void (*work)()) { betweenObjects = work; }

int PAGWatchAbortEvery(int intervalMs) {
  // Starts at 0, so the first timed call tests the socket.
  static int64_t nextTest = 0;
  TAPE_JOB_INFO* j = JobInfo();
  // A known cancel state or a non-positive interval bypasses the timer.
  if (j->abortjob != 0 || intervalMs <= 0) return PAGWatchAbort();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t now = int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;  // microseconds
  // The job record held no cancel above, so 0 is the known state. With an interval of 500, a test
  // at 2,000,000 sets the next one to 2,500,000.
  if (now < nextTest) return 0;
  nextTest = now + int64_t(intervalMs) * 1000;
  // Runs after the next test time is set, so a timed watch called from within the work returns
  // early instead of starting the work again.
  if (betweenObjects) betweenObjects();
  return PAGWatchAbort();
}

int IsJobCancelledByTask() {
  const int state = JobInfo()->abortjob;
  UAG_DEBUG("api_job->abortjob = [%d]", state);
  // A cancel by signal, state 1, yields 0 here.
  return state == -1 ? 1 : 0;
}

// ---- Small requests -------------------------------------------------------------------------

int PAGPadTape(uint32_t n) { return SendCount(n); }
// Sends the same packet as PAGPadTape.
int PAGIncXferSize(uint32_t n) { return SendCount(n); }

void PAGWatchDog(int) {
  // Runs from a signal handler: a direct send of one header, nothing logged.
  normal_send(TLI_WATCH_DOG, nullptr, 0, TLI_DEV_NONE);
}

int PAGGetPermanentTape(const char* setName, const char* host, const char* volume, int* count) {
  unsigned char request[GET_PMNT_TAPE_SIZE] = {};
  CopyName(request, PMNT_SET_SIZE, setName);
  CopyName(request + PMNT_SET_SIZE, PMNT_HOST_SIZE, host);
  CopyName(request + PMNT_SET_SIZE + PMNT_HOST_SIZE, PMNT_VOLUME_SIZE, volume);
  unsigned char answer[8] = {};
  int r = Exchange(TLI_GET_PERMANENT_TAPE, request, sizeof request, answer, sizeof answer);
  if (r != 0) return r;
  const int result = static_cast<int>(dz::get_be32(answer));
  // On a non-zero result the second word is not read and *count keeps its old value.
  if (result != 0) return result;
  if (count) *count = static_cast<int>(dz::get_be32(answer + 4));
  return 0;
}
