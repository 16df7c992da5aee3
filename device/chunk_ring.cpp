#include "device/chunk_ring.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <signal.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "messages/agent_log.h"
#include "tape/session_api.h"

using namespace dagent;

// Null while detached; the entry points that test it then fail instead of touching memory.
void* ctl_ = nullptr;
int sem_ = -1;
uint8_t* elementArea_ = nullptr;
// Ring elements per chunk. Tail, head and full count are in elements, while ioVec and
// filledChunks_ are in chunks.
int chunkRatio_ = 4;
int numChunks_ = 4;
// Bytes in a whole chunk. An entry's iov_len falls from this to 0 as it fills, so the difference
// is what has been used.
uint32_t bufChunkSize_ = 0;
iovec ioVec[kMaxChunksPerSet];
// Leading entries of ioVec that are full but not yet committed, and so also the index of the entry
// being written.
int filledChunks_ = 0;
// Elements committed since initializeVectors, the base for the positions getQFAChunk reports.
uint32_t qfaChunk_ = 0, qfaChunkOffset_ = 0;
int SHMModuleError = 0;
int write_catalog_file_flag = 0;
CATALOG_FILE_LOCATION catalogFileLocation{};
int gAvailableChunks = 0;

namespace {

unsigned char a_PadBuf[512];
bool semUndo_ = true;      // the database-agent restore variant takes its locks without undo
bool setStale_ = true;     // the current set was committed by SHMFlush: take a new one before writing
DeviceEventHandler eventHandler_ = nullptr;

// While the ring is full or empty the wait polls every millisecond; every
// kLivenessPolls polls it checks that the device agent is still attached, so
// that a device agent that died ends the wait instead of hanging the job.
constexpr int kLivenessPolls = 1000;

uint32_t IoBuffers() { return Get(ctl_, kIoBuffers); }
uint32_t IoBufferSize() { return Get(ctl_, kIoBufferSize); }
// Widened before multiplying, so the byte offset is not cut to 32 bits in a large ring.
uint8_t* Element(uint32_t i) { return elementArea_ + size_t(i) * IoBufferSize(); }

// Guards the full count, which both sides change. A failure is latched in SHMModuleError, so later
// writes stop as well.
int Lock() {
  if (SemStep(sem_, kSemFullCountLock, -1, semUndo_) == 0) return 0;
  PAGLogMsg(3, 523, 300016, "SemaCountDown", strerror(errno));
  SHMModuleError = SHM_ERR_SEMAPHORE;
  return -1;
}
int Unlock() {
  if (SemStep(sem_, kSemFullCountLock, 1, semUndo_) == 0) return 0;
  PAGLogMsg(3, 523, 300016, "SemaCountUp", strerror(errno));
  SHMModuleError = SHM_ERR_SEMAPHORE;
  return -1;
}

void Sleep1ms() {
  timespec ts{0, 1000000};
  nanosleep(&ts, nullptr);
}

// A poll of a full or empty ring: false when the device agent has gone.
bool PollOnce(int* polls) {
  Sleep1ms();
  // The caller keeps the counter for one whole wait, so the costlier attachment check runs on
  // polls 1000, 2000 and so on, about once a second.
  if (++*polls % kLivenessPolls != 0 || DeviceAgentAttached()) return true;
  PAGLogMsg(3, 523, 300292, "Device Agent", -1);
  PAGLogMsg(0x11, 0, 0, "The device agent has detached from shared memory %d", GetInt(ctl_, kShmId));
  SHMModuleError = SHM_ERR_DEVICE_STATUS;
  ReleaseDeadDeviceAgent();
  return false;
}

// Drops an earlier attachment first, so attaching again does not leave the old mapping behind.
int Attach(int id) {
  DetachLocalSHM();
  void* p = shmat(id, nullptr, 0);
  // shmat reports failure as -1, not as a null pointer.
  if (p == reinterpret_cast<void*>(-1)) {
    PAGLogMsg(3, 523, 300013, "intializeLocalSHM", strerror(errno));
    SHMModuleError = SHM_ERR_ATTACH;
    return -1;
  }
  ctl_ = p;
  sem_ = GetInt(ctl_, kSemId);
  UAG_DEBUG("Memory address is [%p]", ctl_);
  elementArea_ = static_cast<uint8_t*>(ctl_) + ElementAreaOffset(static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  UAG_DEBUG("Aligned Memory address is [%p]", static_cast<void*>(elementArea_));
  semUndo_ = true;
  setStale_ = true;
  return 0;
}

int EnvInt(const char* name, int fallback) {
  const char* v = getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long n = strtol(v, &end, 10);
  // The whole text must be a number from 1 to 1048576: "8" is taken, while "8x", "0" and a value
  // too large for long give the fallback.
  return *end || n < 1 || n > 1 << 20 ? fallback : static_cast<int>(n);
}

// Elements committed and not yet reported to the server.
uint32_t unreportedElements_ = 0;
constexpr uint32_t kReportEveryElements = 64;  // 1 MiB

// Leading full entries of the current set.
void RecountFilled() {
  int i = 0;
  while (i < numChunks_ && ioVec[i].iov_len == 0) ++i;
  filledChunks_ = i;
}

// Delays the wait for room after a flush until there is something to write, so a flush that ends
// the data does not block on a full ring.
int TakeSetIfStale() {
  if (!setStale_) return 0;
  int r = getChunks(ioVec, numChunks_);
  return r;
}

void NoteCatalogStart(const iovec* v) {
  auto* addr = static_cast<uint8_t*>(v->iov_base);
  uint32_t tail = Get(ctl_, kTail);
  PAGLogMsg(0x11, 0, 0, "SHMWriteChunk(): Catalog File start address [%p]", v->iov_base);
  PAGLogMsg(0x11, 0, 0, "Currently Shared Memory tail [%d][%p]", tail, static_cast<void*>(Element(tail)));
  // An address below the tail means the set has wrapped, so the place is counted from the ring's
  // start. With the tail at 126 of 128 elements, byte 10 of element 1 becomes chunk 0 with an
  // offset of one element plus 10.
  if (addr >= Element(tail)) catalogFileLocation = {tail, static_cast<uint32_t>(addr - Element(tail))};
  else catalogFileLocation = {0, static_cast<uint32_t>(addr - elementArea_)};
  PAGLogMsg(0x11, 0, 0, "Chunk = [%d] + Offset = [%d]", catalogFileLocation.chunk_num, catalogFileLocation.offset);
}

// The body of SHMWrite and SHMPadChunks; `eager` commits a chunk that fills
// as the write ends at once.
int WriteRing(const void* bytes, size_t n, bool eager) {
  if (SHMModuleError) return SHMModuleError;
  if (n == 0) return 0;
  if (int r = TakeSetIfStale()) return r;
  auto p = static_cast<const uint8_t*>(bytes);
  iovec* v = &ioVec[filledChunks_];
  // Runs on every write while the flag is set, so the recorded location is the start of the latest
  // such write.
  if (api_LocalBackupMode && write_catalog_file_flag) {
    NoteCatalogStart(v);
    UAG_DEBUG("================== Catalog File Contents (%s) ==================", "Start");
    if (p) HexDebugLog(p, static_cast<int>(std::min<size_t>(n, 1 << 20)));
    UAG_DEBUG("================== Catalog File Contents (%s) ====================", "End");
  }
  for (;;) {
    size_t c = std::min(v->iov_len, n);
    if (p) {
      memcpy(v->iov_base, p, c);
      p += c;
    }
    SHMMoveForward(v, c);
    n -= c;
    if (v->iov_len == 0) {
      ++filledChunks_;
      // Without eager, full chunks wait until the whole set can be committed in one step. With
      // eager, a write ending exactly on a chunk boundary commits what is full so far, even one
      // chunk of four.
      if (filledChunks_ == numChunks_ || (eager && n == 0)) {
        if (eager) PAGLogMsg(0x51, 0, 0, "SHMWritePadChunk() call SHMwrite(%d)", filledChunks_);
        if (int r = SHMwrite(filledChunks_)) return r;
        // The new set starts at the tail that SHMwrite has just moved, so the commit has to come
        // first. This may wait for room even when no bytes are left to write.
        if (int r = getChunks(ioVec, numChunks_)) return r;
      }
    }
    if (n == 0) return 0;
    v = getNextIoVec(0);
    if (!v) return -1;
  }
}

}  // namespace

namespace {
// True unless the process is gone or has ended and waits to be reaped.
bool ProcessAlive(pid_t pid) {
  // Signal 0 only tests for existence. A refusal for lack of permission still proves the process
  // is there, so ESRCH alone counts as gone.
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = fopen(path, "r");
  // Without a readable stat entry the process gets the benefit of the doubt.
  if (!f) return true;
  char line[512] = {};
  size_t n = fread(line, 1, sizeof line - 1, f);
  fclose(f);
  // The command name stands in parentheses and may itself contain one, so the state letter is
  // found after the last: "812 (a) b) Z 1" gives Z, ended but not reaped.
  const char* close = static_cast<const char*>(memrchr(line, ')', n));
  return !(close && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X'));
}
}  // namespace

void SetDeviceEventHandler(DeviceEventHandler handler) { eventHandler_ = handler; }
// With no handler installed this is -1, which getChunks and SHMread treat as a failed event and
// answer with 100.
int RingDeviceEvent(int status) { return eventHandler_ ? eventHandler_(status) : -1; }

int DeviceAgentAttached() {
  if (!ctl_) return 0;
  shmid_ds ds{};
  if (shmctl(GetInt(ctl_, kShmId), IPC_STAT, &ds) != 0) return 0;
  // The device agent made the segment: it is there while that process lives
  // and someone besides us holds the segment (our own children may too).
  if (ds.shm_cpid > 0 && !ProcessAlive(ds.shm_cpid)) return 0;
  return ds.shm_nattch >= 2 ? 1 : 0;
}

void ReleaseDeadDeviceAgent() {
  // The device agent owns the semaphore set; when it died without removing
  // it, the agent is the last one who knows its id.
  if (sem_ >= 0) semctl(sem_, 0, IPC_RMID);
}

// Can be called repeatedly. It unmaps the segment from this process but does not remove it.
void DetachLocalSHM() {
  if (ctl_) shmdt(ctl_);
  ctl_ = nullptr;
  elementArea_ = nullptr;
  sem_ = -1;
}

int initializeLocalSHM(int id) {
  if (Attach(id) != 0) return -1;
  return initializeVectors();
}

// Sets up no chunk vectors, since SHMread and returnBuffer count in elements. Local backup mode
// lets SHMread hand out fewer elements than requested.
int initializeLocalSHM_restore(int id) {
  PAGLogMsg(0x51, 0, 0, "share memory ID=%d", id);
  if (Attach(id) != 0) return -1;
  SetPAGLocalBackupMode();
  return 0;
}

int initializeLocalSHM_Oracle_restore(int id) {
  int r = initializeLocalSHM_restore(id);
  // Must follow the attach, which turns undo back on.
  if (r == 0) semUndo_ = false;
  return r;
}

int initializeVectors() {
  const uint32_t buffers = IoBuffers();
  (void)getenv("PAG_CHUNK");
  int ratio = EnvInt("PAG_CHUNK_RATIO", 4);
  if (api_LocalBackupMode || dagent_g_shmid >= 0) {
    chunkRatio_ = 1;
    numChunks_ = 4;
  } else {
    ratio = std::max(ratio, 4);
    ratio = std::min<int>(ratio, std::max<uint32_t>(buffers / 2, 1));
    chunkRatio_ = ratio;
    numChunks_ = static_cast<int>(buffers / 4) <= ratio ? static_cast<int>(buffers / ratio) : 4;
    numChunks_ = std::clamp(numChunks_, 1, kMaxChunksPerSet);
  }
  UAG_DEBUG("chunkRatio_ = [%d]", chunkRatio_);
  UAG_DEBUG("chunkRatio = [%d]", ratio);
  UAG_DEBUG("numChunks = [%d]", numChunks_);
  UAG_DEBUG("api_LocalBackupMode = [%d]", api_LocalBackupMode);
  int mux = GetInt(ctl_, kMuxChunksToRead);
  if (mux > 0) chunkRatio_ = mux;
  // A set must fit in the ring, or the wait for room would never end.
  while (numChunks_ > 1 && uint32_t(chunkRatio_) * numChunks_ > buffers) --numChunks_;
  bufChunkSize_ = uint32_t(chunkRatio_) * IoBufferSize();
  filledChunks_ = 0;
  qfaChunk_ = qfaChunkOffset_ = 0;
  unreportedElements_ = 0;  // a session that ended without its end reports nothing into this one
  memset(a_PadBuf, 0, sizeof a_PadBuf);
  setStale_ = true;
  return getChunks(ioVec, numChunks_);
}

int getChunks(iovec* set, int k) {
  if (GetLogDebugLevel() >= 5) UAG_DEBUG("getChunksEntered: %d", k);
  if (!ctl_) return -1;
  bool spanned = false;
  int polls = 0;
  const uint32_t buffers = IoBuffers();
  for (;;) {
    int status = GetInt(ctl_, kDaemonStatus);
    if (status == 0) {
      if (Get(ctl_, kFullCount) + uint32_t(chunkRatio_) * k <= buffers) break;
      if (!PollOnce(&polls)) return 100;
      continue;
    }
    if (status == CMD_STATUS_TAPE_SPAN || status == CMD_STATUS_FSD_PURGE || status == CMD_STATUS_CLEAN_DRIVE) {
      if (status == CMD_STATUS_TAPE_SPAN) {
        if (spanned) {
          SHMModuleError = SHM_ERR_SECOND_SPAN;
          return -1;
        }
        spanned = true;
      }
      if (RingDeviceEvent(status) != 0) {
        PAGLogMsg(0x11, 0, 0, "getChunks(): PAGProcessDeviceEvent() failed");
        return 100;
      }
      continue;
    }
    SHMModuleError = SHM_ERR_DEVICE_STATUS;
    if (status == CMD_STATUS_OTHER_ERROR) {
      PAGLogMsg(3, 523, 300292, "Device Agent (HW)", GetInt(ctl_, kDaemonAbort));
      return 100;
    }
    if (status == CMD_STATUS_TP_EOM) {
      // The session cannot go on: say so, or the backup would seem to end well.
      PAGLogMsg(3, 523, 300292, "Device Agent (end of media)", status);
      return 2;
    }
    PAGLogMsg(3, 523, 300292, "Device Agent", status);
    return status;
  }
  uint32_t e = Get(ctl_, kTail);
  for (int i = 0; i < k; ++i) {
    set[i].iov_base = Element(e);
    set[i].iov_len = bufChunkSize_;
    e = (e + chunkRatio_) % buffers;
  }
  filledChunks_ = 0;
  if (set == ioVec) setStale_ = false;
  return 0;
}

int SHMwrite(int chunks) {
  const uint32_t e = uint32_t(chunkRatio_) * chunks;
  if (e == 0) return 0;
  Set(ctl_, kTail, (Get(ctl_, kTail) + e) % IoBuffers());
  if (Lock() != 0) return -1;
  uint32_t fc = Get(ctl_, kFullCount) + e;
  Set(ctl_, kFullCount, fc);
  size_t slot = kBufferStatistics + 4 * std::min<size_t>(fc, kBufferStatisticsCount - 1);
  Set(ctl_, slot, Get(ctl_, slot) + 1);
  if (Unlock() != 0) return -1;
  qfaChunk_ += e;
  if (GetLogDebugLevel() >= 5) {
    UAG_DEBUG("<=========================>");
    UAG_DEBUG("fullCount_ = [%u], tail_ = [%u], head_ = [%u], chunks = [%d]", fc, Get(ctl_, kTail),
              Get(ctl_, kHead), chunks);
    UAG_DEBUG("<=========================>");
  }
  // The server learns the bytes written a megabyte at a time (and the rest
  // at every flush and at the session's end): one message per 64 KiB set
  // cost the job a round through the packet ring's sender each time.
  unreportedElements_ += e;
  if (unreportedElements_ >= kReportEveryElements) return SHMReportTransfer();
  return 0;
}

int SHMReportTransfer() {
  if (unreportedElements_ == 0) return 0;
  const uint32_t e = unreportedElements_;
  unreportedElements_ = 0;
  PAGIncXferSize(e * kElementSize);
  return 0;
}

int SHMWrite(const void* bytes, size_t n) { return WriteRing(bytes, n, false); }

int SHMPad(size_t) {
  if (SHMModuleError) return SHMModuleError;
  if (int r = TakeSetIfStale()) return r;
  // Bytes missing to the next 512-byte boundary, counted from the chunk's end: with 1000 left, 488
  // zeros are written and 512 remain. On a boundary k is 0 and nothing is written.
  size_t k = ioVec[filledChunks_].iov_len % 512;
  return SHMWrite(a_PadBuf, k);
}

int SHMPadChunks(const void* bytes, size_t n) {
  PAGLogMsg(0x51, 0, 0, "SHMWritePadChunk() Enter ...");
  if (SHMModuleError) return SHMModuleError;
  PAGLogMsg(0x51, 0, 0, "SHMWritePadChunk() iov_len:%d, filledChunks_:%d, iResidue:%d",
            static_cast<int>(ioVec[filledChunks_].iov_len), filledChunks_, static_cast<int>(n));
  if (bytes) return WriteRing(bytes, n, true);
  // Zero padding of any length, from the pad buffer.
  while (n > 0) {
    size_t c = std::min(n, sizeof a_PadBuf);
    if (int r = WriteRing(a_PadBuf, c, true)) return r;
    n -= c;
  }
  return 0;
}

int SHMFlush() {
  if (SHMModuleError) return SHMModuleError;
  if (setStale_) return 0;
  iovec* v = &ioVec[filledChunks_];
  if (filledChunks_ < numChunks_ && v->iov_len > 0 && v->iov_len < bufChunkSize_) {
    memset(v->iov_base, 0x7E, v->iov_len);
    SHMMoveForward(v, v->iov_len);
    ++filledChunks_;
  }
  if (filledChunks_ > 0) {
    if (int r = SHMwrite(filledChunks_)) return r;
    setStale_ = true;
  }
  SHMReportTransfer();
  return SHMModuleError;
}

int SHMCurrentSet() {
  if (SHMModuleError) return SHMModuleError;
  return TakeSetIfStale();
}

// Reads from the file straight into free ring space, at most the rest of the current set per call.
// The return value reports ring trouble, while a file error arrives in readErrno with a return of
// 0; end of file leaves both that and got at 0.
int SHMReadFd(int fd, size_t max, size_t* got, int* readErrno) {
  *got = 0;
  *readErrno = 0;
  if (SHMModuleError) return SHMModuleError;
  if (int r = TakeSetIfStale()) return r;
  iovec iov[kMaxChunksPerSet];
  int k = 0;
  for (int i = filledChunks_; i < numChunks_ && max > 0; ++i) {
    // The limit is applied to a copy, because ioVec must keep its true free lengths for the
    // advance that follows.
    size_t len = std::min(ioVec[i].iov_len, max);
    if (len == 0) continue;
    iov[k++] = {ioVec[i].iov_base, len};
    max -= len;
  }
  if (k == 0) return 0;
  ssize_t n;
  do {
    n = readv(fd, iov, k);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    *readErrno = errno;
    return 0;
  }
  *got = size_t(n);
  // Advances over the bytes just read, committing and renewing the set if they filled it.
  return n > 0 ? SHMWrite(nullptr, size_t(n)) : 0;
}

iovec* getNextIoVec(size_t residue) {
  if (residue == 0 && filledChunks_ < numChunks_ && !setStale_) return &ioVec[filledChunks_];
  if (getChunks(ioVec, numChunks_) != 0) return nullptr;
  // The residue is the unused end of a chunk that was not committed, so the tail still points at
  // that chunk. With 65536-byte chunks and a residue of 1000, writing resumes at byte 64536.
  if (residue > 0) {
    ioVec[0].iov_base = static_cast<uint8_t*>(ioVec[0].iov_base) + bufChunkSize_ - residue;
    ioVec[0].iov_len = residue;
  }
  return &ioVec[0];
}

iovec* getNextIoVecAfterPartialWrite() {
  // Commit the full chunks; a partly used chunk stays and its unused tail
  // becomes the first entry of the next set.
  size_t r = filledChunks_ < numChunks_ ? ioVec[filledChunks_].iov_len : 0;
  if (SHMwrite(filledChunks_) != 0) return nullptr;
  filledChunks_ = 0;
  return getNextIoVec(r);
}

// n must not exceed iov_len, or the unsigned length wraps round.
void SHMMoveForward(iovec* entry, size_t n) {
  entry->iov_base = static_cast<uint8_t*>(entry->iov_base) + n;
  entry->iov_len -= n;
}

void SHMMoveBackward(iovec* entry, size_t n) {
  entry->iov_base = static_cast<uint8_t*>(entry->iov_base) - n;
  entry->iov_len += n;
}

// Carries n over into following entries: with 100 bytes left in the first, a move of 300 fills it
// and takes 200 from the next. Whatever exceeds the set is dropped.
void SHMMoveForwardWithCare(iovec* entry, size_t n) {
  iovec* const end = ioVec + numChunks_;
  while (n > 0 && entry < end) {
    size_t c = std::min(entry->iov_len, n);
    SHMMoveForward(entry, c);
    n -= c;
    if (entry->iov_len == 0) ++entry;
  }
  RecountFilled();
}

void SHMMoveBackwardWithCare(iovec* entry, size_t n) {
  while (n > 0) {
    // An entry can give back only what was used of it; the rest comes from the entries before, as
    // far as the first. Going back 300 with 200 used here reopens 100 bytes of the previous chunk.
    size_t used = bufChunkSize_ - entry->iov_len;
    size_t c = std::min(used, n);
    SHMMoveBackward(entry, c);
    n -= c;
    if (n == 0 || entry == ioVec) break;
    --entry;
  }
  RecountFilled();
}

uint32_t getQFAChunk() {
  size_t left = filledChunks_ < numChunks_ && !setStale_ ? ioVec[filledChunks_].iov_len : bufChunkSize_;
  // After a flush the filled chunks are already in qfaChunk_, so the factor !setStale_ keeps them
  // from counting twice. With 16 elements committed, ratio 4, one chunk filled and two elements
  // plus 100 bytes used, the result is 22 and getQFAChunkOffset gives 100.
  return qfaChunk_ + uint32_t(chunkRatio_) * filledChunks_ * !setStale_ +
         static_cast<uint32_t>((bufChunkSize_ - left) / kElementSize);
}

uint32_t getQFAChunkOffset() {
  size_t left = filledChunks_ < numChunks_ && !setStale_ ? ioVec[filledChunks_].iov_len : bufChunkSize_;
  return static_cast<uint32_t>((bufChunkSize_ - left) % kElementSize);
}

uint32_t getBackQFAChunk(uint32_t catalogChunk) {
  uint32_t c = MyChunkNum, o = MyChunkOffset + 347;
  while (o > kElementSize) {
    ++c;
    o -= kElementSize;
  }
  // Adds the step to the next multiple of 4, and a full 4 when c is one already: c 10 with
  // catalogChunk 3 gives 9.
  return (c - catalogChunk) + 4 - (c % 4);
}

size_t getRemainingSize() {
  if (setStale_) return size_t(bufChunkSize_) * numChunks_;
  // With 4 chunks and one filled, that is two whole chunks plus the rest of the current one.
  return size_t(bufChunkSize_) * (numChunks_ - filledChunks_ - 1) + ioVec[filledChunks_].iov_len;
}

// Bytes needed to bring the committed elements to a multiple of 4: 18 elements need two more, 16
// need none.
size_t getRemainingSizeForSessionEnd() {
  // Counted from the elements committed since the ring was set up for the
  // session, not from the fill count, which the device agent lowers meanwhile.
  return size_t((4 - qfaChunk_ % 4) % 4) * kElementSize;
}

void SetWriteCatalogFileFlag() { write_catalog_file_flag = 1; }
void CleanWriteCatalogFileFlag() { write_catalog_file_flag = 0; }
int IsWriteCatalogFile() { return write_catalog_file_flag; }
CATALOG_FILE_LOCATION* GetCatalogFileWrittenAddr() { return &catalogFileLocation; }

int SHMread(uint8_t** address, int k, int* got) {
  if (!ctl_ || !address || !got || k < 1) return -1;
  bool spanned = false;
  int polls = 0;
  const uint32_t buffers = IoBuffers();
  for (;;) {
    const uint32_t head = Get(ctl_, kHead);
    const uint32_t fc = Get(ctl_, kFullCount);
    uint32_t avail = 0;
    if (fc > 0) {
      if (head + uint32_t(k) > buffers) {
        avail = std::min(buffers - head, fc);
        UAG_DEBUG("Reached the end of shared memory: head_ = [%d], availabe chunks is [%d]", head, avail);
      } else if (fc >= uint32_t(k)) {
        avail = uint32_t(k);
      } else if (api_LocalBackupMode) {
        avail = fc;
      }
    }
    const int status = GetInt(ctl_, kDaemonStatus);
    if (avail == 0 && status == 0) {
      if (!PollOnce(&polls)) return 100;
      continue;
    }
    PAGLogMsg(0x61, 0, 0, "SHMread(): fullCount_ = [%u], head_ = [%u], tail_ = [%u]", fc, head, Get(ctl_, kTail));
    switch (status) {
      case 0:
        *address = Element(head);
        *got = static_cast<int>(avail);
        gAvailableChunks = *got;
        return 0;
      case CMD_STATUS_TP_EOM: {
        // End of data: hand out what is left; it is the end only once all of it
        // fits in this grant (a ring that wraps needs a second read). The
        // count is read again: elements committed just before the status
        // changed may be missing from the one read before it.
        const uint32_t left = Get(ctl_, kFullCount);
        uint32_t n = std::min({left, uint32_t(k), buffers - head});
        *address = Element(head);
        *got = static_cast<int>(n);
        gAvailableChunks = *got;
        if (n < left) return 0;
        PAGLogMsg(0x11, 0, 0, "SHMread(): return %d chunks.(request %d)", *got, k);
        return 2;
      }
      case CMD_STATUS_TAPE_SPAN:
        if (spanned) return -1;
        spanned = true;
        PAGLogMsg(0x31, 0, 0, "SHMread(): DAMON_STATUS_TAPE_SPAN received, span tape");
        [[fallthrough]];
      case CMD_STATUS_FSD_PURGE:
      case CMD_STATUS_CLEAN_DRIVE:
        if (RingDeviceEvent(status) != 0) {
          PAGLogMsg(0x11, 0, 0, "SHMread(): PAGProcessDeviceEvent() failed");
          return 100;
        }
        continue;
      case CMD_STATUS_OTHER_ERROR:
        PAGLogMsg(0x13, 523, 300292, "Device Agent (HW)", GetInt(ctl_, kDaemonAbort));
        return 100;
      default:
        PAGLogMsg(0x11, 0, 0, "SHMread(): getFromHead() failed.(status=%d)", status);
        return -1;
    }
  }
}

// k must not exceed the full count, which is unsigned. Once the count drops the writer may reuse
// the elements, so pointers from SHMread must no longer be used.
int returnBuffer(int k) {
  if (!ctl_ || k < 0) return -1;
  Set(ctl_, kHead, (Get(ctl_, kHead) + uint32_t(k)) % IoBuffers());
  if (Lock() != 0) return -1;
  Set(ctl_, kFullCount, Get(ctl_, kFullCount) - uint32_t(k));
  return Unlock();
}

int SHMWriteCmdAndData(int command, const void* data, int length) {
  if (!ctl_ || !data || length < 0) return -1;
  if (length > static_cast<int>(kCmdDataSize)) return -3;
  auto* base = static_cast<uint8_t*>(ctl_);
  // Cleared first, so that a shorter command does not leave the end of the previous one behind it.
  memset(base + kCmdData, 0, kCmdDataSize);
  SetInt(ctl_, kCmdDataLen, length);
  SetInt(ctl_, kCmd, command);
  if (command >= CMD_OPAQUE_DATA && command <= CMD_CLEAN_DRIVE_START) {
    SetInt(ctl_, kCmdFlag, DAGENT_CMD_FLAG_SET);
    UAG_DEBUG("Set command flag for command [%d]", command);
  }
  // The data must be in place before the semaphore is raised, since that is the receiver's signal
  // to read.
  memcpy(base + kCmdData, data, static_cast<size_t>(length));
  // Posted without undo: a command (or answer) must not be taken back when its
  // sender exits right after posting it.
  if (SemStep(sem_, kSemCommandPosted, 1, false) != 0) {
    PAGLogMsg(3, 523, 300016, "SemaCountUp", strerror(errno));
    SHMModuleError = SHM_ERR_SEMAPHORE;
    return -2;
  }
  return 0;
}

int SHMReadData(void* buffer, int* length) {
  if (!ctl_ || !buffer || !length || *length < 1) return -1;
  sembuf op{static_cast<unsigned short>(kSemAnswerPosted), -1, 0};
  for (;;) {
    // Waits in steps of a second, so that a device agent that died without answering is noticed.
    const timespec wait{1, 0};
    if (semtimedop(sem_, &op, 1, &wait) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN && DeviceAgentAttached()) continue;
    if (errno == EAGAIN) {
      PAGLogMsg(3, 523, 300292, "Device Agent", -1);
      PAGLogMsg(0x11, 0, 0, "The device agent has detached from shared memory %d before answering",
                GetInt(ctl_, kShmId));
      ReleaseDeadDeviceAgent();
    } else {
      PAGLogMsg(3, 523, 300016, "SemaCountDown", strerror(errno));
    }
    SHMModuleError = SHM_ERR_SEMAPHORE;
    return -2;
  }
  const int n = GetInt(ctl_, kCmdDataLen);
  // The length comes from shared memory and is checked against both buffers before copying. On -3
  // the answer has already been taken off the semaphore, and the caller's length is unchanged.
  if (n < 0 || n > *length || n > static_cast<int>(kCmdDataSize)) return -3;
  memcpy(buffer, static_cast<uint8_t*>(ctl_) + kCmdData, static_cast<size_t>(n));
  *length = n;
  return 0;
}

// -1 stands for no attachment.
int getDaemonStatus() { return ctl_ ? GetInt(ctl_, kDaemonStatus) : -1; }
int getDeviceAgentErrorCode() { return ctl_ ? GetInt(ctl_, kDaemonAbort) : -1; }
