// The shared-memory packet ring, its semaphores and the IPC registration file.
#include "net/shm_ring.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/backoff.h"
#include "common/settings.h"
#include "messages/agent_log.h"

int shmid = -1;
int semid = -1;
SHM_BUFF* shmbuff = nullptr;
pid_t didno = -1;
int WATER_MARK = 0;
char IPCFILE[2048];
int IPCFileKept = -1;

ShmGetFn ShmGetCall = [](key_t key, size_t size, int flags) { return shmget(key, size, flags); };
int ReleaseIPCPauseMs = 3000;
long SHMWaitTimeouts = 0;
int IPCFileLockRetrySeconds = 5;

namespace {

// glibc leaves this union to the caller.
union semun {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

constexpr unsigned ERR_CODE = 523;

// Geometry of the attached ring, fixed when it was created: SHMSlotSize may be
// changed later by a caller, the slots may not move.
size_t ring_stride = 0;
unsigned ring_slots = 0;
// Process that created the ring: the consumer's parent in every pipeline.
pid_t ring_creator = -1;

// How long a side waits before it checks that the ring is still there and
// (the consumer) that its parent still lives: a parent killed outright never
// releases the ring.
constexpr time_t PARENT_CHECK_SECONDS = 2;
// Longest a published slot waits for a consumer that was not woken for it,
// unless the option -c gives another pause.
constexpr long CONSUMER_NAP_MS = 5;

long ConsumerNapMs() {
  return UagFlagIsSet(PollPauseFlag) && nMsecs > 0 ? std::min<long>(nMsecs, 1000) : CONSUMER_NAP_MS;
}
// Published slots at which a sleeping consumer is woken (set with the ring).
uint32_t ring_wake_at = 1;

const char* IpcFileName(const char* home) {
  return strstr(home, "Orlooes") ? "direr.ipc" : "uag.ipc";
}

// This process's id without a system call each time (the send lock asks
// for every slot); a fork makes the child look it up again.
pid_t self_pid = -1;

pid_t SelfPid() {
  static const bool registered = [] { return pthread_atfork(nullptr, nullptr, [] { self_pid = -1; }) == 0; }();
  if (!registered) return getpid();
  if (self_pid <= 0) self_pid = getpid();
  return self_pid;
}

// True when this process consumes for a parent that has gone away.
bool ParentGone() {
  if (ring_creator <= 0 || SelfPid() == ring_creator) return false;
  pid_t pp = getppid();
  return pp == 1 || pp != ring_creator;
}

int ConsumerParentGone() {
  didno = -1;
  ReleaseIPC();
  PAGLogMsg(3, ERR_CODE, 300190);
  return -1;
}

std::atomic_ref<uint32_t> Filled() { return std::atomic_ref<uint32_t>(shmbuff->e.ringFilled); }
std::atomic_ref<uint32_t> Sleepers() { return std::atomic_ref<uint32_t>(shmbuff->e.ringSleepers); }
std::atomic_ref<uint16_t> Count() { return std::atomic_ref<uint16_t>(shmbuff->count); }
bool RingClosed() { return std::atomic_ref<uint32_t>(shmbuff->e.ringClosed).load(std::memory_order_acquire) != 0; }

// The segment is shared between processes: no FUTEX_PRIVATE_FLAG.
long FutexWait(uint32_t* word, uint32_t expected, const timespec* timeout) {
  return syscall(SYS_futex, word, FUTEX_WAIT, expected, timeout, nullptr, 0);
}

void WakeAll() { syscall(SYS_futex, &shmbuff->e.ringFilled, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

// The semaphore set goes with the ring: once it is gone (ReleaseIPC of a peer
// that could not tell us, a watchdog), nobody will hand us a slot again.
bool RingRemoved() {
  if (semid < 0) return true;
  if (semctl(semid, 0, GETVAL) >= 0) return false;
  return errno == EINVAL || errno == EIDRM;
}

// Waits until the consumer has a published slot (consumer) or the producer a
// free one. 0 ready; 1 the consumer's parent has gone; -1 the ring was
// closed or removed (errno EIDRM) or the wait failed.
//
// No lost wake-up: the sleeper announces itself in ringSleepers before it
// looks at ringFilled a last time, and the other side changes ringFilled
// before it looks at ringSleepers (all sequentially consistent), so one of
// the two always sees the other; the futex itself sleeps only while
// ringFilled still holds the value looked at.
//
// The consumer is woken once ring_wake_at slots wait (or the producer is
// about to wait for something else, SHMWakeConsumer), not for every slot: a
// sender that is faster than the disk would otherwise cost the disk side one
// wake-up per slot. It looks again by itself after ConsumerNapMs(), so a
// slot left below the mark never waits longer than that.
int WaitForSlots(bool consumer) {
  auto ready = [consumer](uint32_t f) { return consumer ? f > 0 : f < ring_slots; };
  if (ready(Filled().load(std::memory_order_acquire))) return 0;
  const uint32_t me = consumer ? RING_CONSUMER_SLEEPS : RING_PRODUCER_SLEEPS;
  const long napMs = consumer ? ConsumerNapMs() : PARENT_CHECK_SECONDS * 1000L;
  const timespec nap{napMs / 1000, (napMs % 1000) * 1000000L};
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (RingClosed()) {
      errno = EIDRM;
      return -1;
    }
    Sleepers().fetch_or(me, std::memory_order_seq_cst);
    uint32_t f = Filled().load(std::memory_order_seq_cst);
    long r = 0;
    int err = 0;
    if (!ready(f) && !RingClosed()) {
      r = FutexWait(&shmbuff->e.ringFilled, f, &nap);
      err = errno;
    }
    Sleepers().fetch_and(~me, std::memory_order_seq_cst);
    f = Filled().load(std::memory_order_acquire);
    const bool timedOut = r != 0 && err == ETIMEDOUT;
    // A wait that ran out although the other side owed it a wake-up.
    if (timedOut && (consumer ? f >= ring_wake_at : f < ring_slots)) ++SHMWaitTimeouts;
    if (ready(f)) return 0;
    if (r != 0 && !timedOut && err != EINTR && err != EAGAIN) {
      errno = err;
      return -1;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec < PARENT_CHECK_SECONDS) continue;
    start = now;
    if (consumer && ParentGone()) return 1;
    if (RingRemoved()) {
      errno = EIDRM;
      return -1;
    }
  }
}

// A registration record: "%c%c %8d    \n", always 16 bytes (a wider
// identifier takes blanks from the tail so neighbouring lines stay intact).
constexpr int IPC_LINE = 16;

void FormatRecord(char out[IPC_LINE + 1], char c1, char c2, int id) {
  char num[16];
  int n = snprintf(num, sizeof num, "%8d", id);  // 8 to 11 characters
  memset(out, ' ', IPC_LINE);
  out[0] = c1;
  out[1] = c2;
  memcpy(out + 3, num, static_cast<size_t>(n));
  out[IPC_LINE - 1] = '\n';
  out[IPC_LINE] = '\0';
}

bool IsLiveKind(char c) { return c == 'm' || c == 's' || c == 'q'; }

// Every agent of the host holds the registration file's lock for a moment
// only: wait for it quietly for a while (up to the retry interval, at most
// 2 s) before the logged retries start, so that agents starting together do
// not warn about each other.
constexpr long IPC_FILE_QUIET_WAIT_US = 2000000;

int QuietLock(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  const long limit = std::min(IPC_FILE_QUIET_WAIT_US, long(IPCFileLockRetrySeconds) * 1000000);
  for (dz::Backoff wait(50000);; wait.Pause()) {
    if (fcntl(fd, F_SETLK, &fl) == 0) return 0;
    if (errno != EACCES && errno != EAGAIN) return -1;
    if (wait.waited() >= limit) return -2;
  }
}

// Opens the registration file and takes its write lock. Returns the stream, or
// nullptr when there is nothing to do (the reason already logged); *rc is the
// result the caller returns then.
// A descriptor of the registration file: a copy of the one kept open from
// before the switch to the job's user, else the file opened by name.
int OpenIPCFile(bool create) {
  if (IPCFileKept >= 0) return fcntl(IPCFileKept, F_DUPFD_CLOEXEC, 0);
  return create ? open(IPCFILE, O_RDWR | O_CREAT | O_CLOEXEC, 0600) : open(IPCFILE, O_RDWR | O_CLOEXEC);
}

FILE* OpenLocked(const char* tag, unsigned char flags, bool create, char kind, int id, int* rc) {
  *rc = 0;
  int fd = OpenIPCFile(create);
  if (fd < 0) {
    if (!create && errno == ENOENT) return nullptr;
    PAGLogMsg(flags, ERR_CODE, 300008, tag, IPCFILE, strerror(errno));
    *rc = -1;
    return nullptr;
  }
  int lk = QuietLock(fd);
  if (lk == -2) lk = check_lock(fd, F_WRLCK, 5, IPCFileLockRetrySeconds);
  if (lk != 0) {
    if (lk == -2)
      PAGLogMsg(flags, ERR_CODE, 300055, kind, id);
    else
      PAGLogMsg(flags, ERR_CODE, 300018, IPCFILE, strerror(errno));
    close(fd);
    return nullptr;
  }
  FILE* fp = fdopen(fd, "r+");
  if (!fp) {
    PAGLogMsg(flags, ERR_CODE, 300028);
    close(fd);
    return nullptr;
  }
  // A copy of the kept descriptor shares its offset with every other copy.
  rewind(fp);
  return fp;
}

// Calls fn(offset, line, length, at_line_start) for each piece fgets returns;
// stops when fn returns true.
template <class Fn>
bool ScanLines(FILE* fp, Fn fn) {
  char line[1024];
  bool at_start = true;
  for (;;) {
    long pos = ftell(fp);
    if (!fgets(line, sizeof line, fp)) return false;
    size_t len = strlen(line);
    if (fn(pos, line, len, at_start)) return true;
    at_start = len > 0 && line[len - 1] == '\n';
  }
}

bool WriteAt(FILE* fp, long pos, const char* data, size_t len) {
  return fseek(fp, pos, SEEK_SET) == 0 && fwrite(data, 1, len, fp) == len && fflush(fp) == 0;
}

// Whether a process still exists (a zombie counts as gone: it holds nothing).
bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  FILE* f = fopen(path, "re");
  if (!f) return true;
  char line[512];
  bool zombie = false;
  if (fgets(line, sizeof line, f)) {
    // The state follows the command name, which is in parentheses and may
    // itself hold blanks and parentheses.
    const char* close_paren = strrchr(line, ')');
    zombie = close_paren && close_paren[1] == ' ' && close_paren[2] == 'Z';
  }
  fclose(f);
  return !zombie;
}

enum class Orphan { InUse, Gone, Abandoned };

// A segment of ours is private, 0600, at least a ring of two minimal slots;
// it is abandoned when nobody has it attached and neither the process that
// made it nor the last one to attach or detach it lives.
Orphan JudgeSegment(int id) {
  struct shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) != 0) return errno == EINVAL || errno == EIDRM ? Orphan::Gone : Orphan::InUse;
  const size_t smallest = SHM_PKQUE_OFFSET + 2 * (SHM_MIN_SLOT_SIZE + SHM_SLOT_HEADER_SIZE);
  if (ds.shm_perm.__key != IPC_PRIVATE || (ds.shm_perm.mode & 0777) != 0600 || ds.shm_segsz < smallest)
    return Orphan::InUse;
  if (ds.shm_nattch != 0 || ProcessAlive(ds.shm_cpid) || ProcessAlive(ds.shm_lpid)) return Orphan::InUse;
  return Orphan::Abandoned;
}

// A set of ours is private, 0600, with four semaphores; it is abandoned when
// nobody waits on it and every process that last operated on one of them is
// gone (the creator's initial values count as an operation, so a set in use
// never shows a zero pid).
Orphan JudgeSemaphores(int id) {
  struct semid_ds ds;
  semun arg;
  arg.buf = &ds;
  if (semctl(id, 0, IPC_STAT, arg) != 0) return errno == EINVAL || errno == EIDRM ? Orphan::Gone : Orphan::InUse;
  if (ds.sem_perm.__key != IPC_PRIVATE || (ds.sem_perm.mode & 0777) != 0600 || ds.sem_nsems != 4)
    return Orphan::InUse;
  for (int i = 0; i < 4; ++i) {
    int pid = semctl(id, i, GETPID);
    if (pid <= 0 || ProcessAlive(pid_t(pid))) return Orphan::InUse;
    if (semctl(id, i, GETNCNT) != 0 || semctl(id, i, GETZCNT) != 0) return Orphan::InUse;
  }
  return Orphan::Abandoned;
}

}  // namespace

// ---- Geometry and slot access ---------------------------------------------------

size_t SHMSlotDataSize() { return static_cast<size_t>(std::max(SHMSlotSize, SHM_MIN_SLOT_SIZE)); }
size_t SHMSlotStride() { return SHMSlotDataSize() + SHM_SLOT_HEADER_SIZE; }
size_t SHMSegmentSize() { return SHMSlotStride() * Max_Packet + SHM_PKQUE_OFFSET; }

unsigned char* SHMSlot(unsigned index) {
  if (!shmbuff || index >= ring_slots) return nullptr;
  return reinterpret_cast<unsigned char*>(shmbuff) + SHM_PKQUE_OFFSET + index * ring_stride;
}

unsigned char* SHMSlotData(unsigned index) {
  unsigned char* s = SHMSlot(index);
  return s ? s + SHM_SLOT_HEADER_SIZE : nullptr;
}

unsigned char* SHMTailSlot() { return shmbuff ? SHMSlot(shmbuff->tail) : nullptr; }
unsigned char* SHMTailSlotData() { return shmbuff ? SHMSlotData(shmbuff->tail) : nullptr; }
unsigned char* SHMHeadSlot() { return shmbuff ? SHMSlot(shmbuff->head) : nullptr; }
unsigned char* SHMHeadSlotData() { return shmbuff ? SHMSlotData(shmbuff->head) : nullptr; }
unsigned char* SHMHeadSlotAt(unsigned i) {
  return shmbuff && ring_slots ? SHMSlot((shmbuff->head + i) % ring_slots) : nullptr;
}

size_t SHMSlotCapacity() { return shmbuff ? ring_stride - SHM_SLOT_HEADER_SIZE : 0; }

uint32_t SHMGetSlotFill(const unsigned char* slot) {
  uint32_t v;
  memcpy(&v, slot + 4, sizeof v);
  return v;
}

void SHMSetSlotFill(unsigned char* slot, uint32_t fill) { memcpy(slot + 4, &fill, sizeof fill); }

// ---- Helpers -------------------------------------------------------------------------

void nsleep(int ms) {
  if (ms < 0) ms = 0;
  timeval tv{};
  if (ms >= 1000) tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  if (select(0, nullptr, nullptr, nullptr, &tv) < 0 && errno != EINTR)
    PAGLogMsg(3, ERR_CODE, 300188, "(nsleep) ", strerror(errno));
}

int creat_file(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) {
    PAGLogMsg(3, ERR_CODE, 300007, path, strerror(errno));
    return -1;
  }
  close(fd);
  // The umask must not narrow the mode: every agent of the host shares the file.
  if (chmod(path, 0660) != 0) {
    PAGLogMsg(3, ERR_CODE, 300009, path, strerror(errno));
    return -1;
  }
  return 0;
}

int check_lock(int fd, int type, int retries, int interval) {
  struct flock fl {};
  fl.l_type = static_cast<short>(type);
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  int tries = retries > 0 ? retries : 1;
  for (int i = 1; i <= tries; ++i) {
    if (fcntl(fd, F_SETLK, &fl) == 0) return 0;
    if (errno != EACCES && errno != EAGAIN) return -1;
    if (retries <= 0) return -2;
    PAGLogMsg(3, 11, 280281, i);
    if (i < tries) nsleep(interval * 1000);
  }
  return -2;
}

// ---- Registration file ------------------------------------------------------------------

int RegisterIPC(char kind, int id) {
  int rc;
  FILE* fp = OpenLocked("(RegisterIPC) ", 3, true, kind, id, &rc);
  if (!fp) return rc;
  char rec[IPC_LINE + 1];
  FormatRecord(rec, kind, ' ', id);

  // A free line is reused only when the record fits it exactly; anything else
  // would run into the next line.
  long free_pos = -1;
  ScanLines(fp, [&](long pos, const char* line, size_t len, bool at_start) {
    if (!at_start || IsLiveKind(line[0])) return false;
    if (len == IPC_LINE && line[len - 1] == '\n') {
      free_pos = pos;
      return true;
    }
    return false;
  });
  bool ok;
  if (free_pos >= 0) {
    ok = WriteAt(fp, free_pos, rec, IPC_LINE);
  } else {
    // Append, starting a fresh line if the file does not end with one.
    ok = fseek(fp, 0, SEEK_END) == 0;
    long end = ok ? ftell(fp) : 0;
    if (ok && end > 0) {
      char last = '\n';
      ok = fseek(fp, end - 1, SEEK_SET) == 0 && fread(&last, 1, 1, fp) == 1;
      if (ok && last != '\n') {
        ok = WriteAt(fp, end, "\n", 1);
        ++end;
      }
    }
    if (ok) ok = WriteAt(fp, end, rec, IPC_LINE);
  }
  if (!ok) PAGLogMsg(3, ERR_CODE, 300008, "(RegisterIPC) ", IPCFILE, strerror(errno));
  fclose(fp);
  return 0;
}

int ClearIPCFile(char kind, int id) {
  int rc;
  FILE* fp = OpenLocked("(ClearIPCFile) ", 1, false, kind, id, &rc);
  if (!fp) return rc;
  long found = -1;
  bool own_shape = false;
  ScanLines(fp, [&](long pos, const char* line, size_t len, bool at_start) {
    if (!at_start || line[0] != kind) return false;
    char* end;
    errno = 0;
    long v = strtol(line + 1, &end, 10);
    if (end == line + 1 || errno != 0 || v != id) return false;
    found = pos;
    own_shape = len == IPC_LINE && line[len - 1] == '\n';
    return true;
  });
  if (found < 0) {
    PAGLogMsg(1, ERR_CODE, 300038, "(ClearIPCFile) ");
  } else {
    char rec[IPC_LINE + 1];
    FormatRecord(rec, '#', kind, id);
    // A line of our own is rewritten whole; any other shape only gets its
    // marker, so that its length cannot change.
    if (!WriteAt(fp, found, rec, own_shape ? IPC_LINE : 2))
      PAGLogMsg(1, ERR_CODE, 300008, "(ClearIPCFile) ", IPCFILE, strerror(errno));
  }
  fclose(fp);
  return 0;
}

int ReclaimOrphanedIPC() {
  int fd = OpenIPCFile(false);
  if (fd < 0) return 0;  // nothing registered, or not ours to tidy
  // Tidying is a courtesy: when the file stays busy, the next agent does it.
  if (QuietLock(fd) != 0) {
    close(fd);
    return 0;
  }
  FILE* fp = fdopen(fd, "r+");
  if (!fp) {
    close(fd);
    return 0;
  }
  rewind(fp);
  struct Record {
    long pos;
    char kind;
    int id;
    bool own_shape;
  };
  std::vector<Record> live;
  ScanLines(fp, [&](long pos, const char* line, size_t len, bool at_start) {
    if (!at_start || (line[0] != 'm' && line[0] != 's')) return false;
    char* end;
    errno = 0;
    long v = strtol(line + 1, &end, 10);
    if (end != line + 1 && errno == 0 && v >= 0 && v <= INT32_MAX)
      live.push_back({pos, line[0], int(v), len == IPC_LINE && line[len - 1] == '\n'});
    return false;
  });
  int removed = 0;
  for (const Record& r : live) {
    Orphan o = r.kind == 'm' ? JudgeSegment(r.id) : JudgeSemaphores(r.id);
    if (o == Orphan::InUse) continue;
    if (o == Orphan::Abandoned) {
      int gone = r.kind == 'm' ? shmctl(r.id, IPC_RMID, nullptr) : semctl(r.id, 0, IPC_RMID);
      if (gone != 0 && errno != EINVAL && errno != EIDRM) continue;  // the record stays with its object
      PAGLogMsg(1, 0, 0, "(ReclaimOrphanedIPC) removed the %s %d of an agent that has ended",
                r.kind == 'm' ? "shared memory segment" : "semaphore set", r.id);
      ++removed;
    }
    char rec[IPC_LINE + 1];
    FormatRecord(rec, '#', r.kind, r.id);
    WriteAt(fp, r.pos, rec, r.own_shape ? IPC_LINE : 2);
  }
  fclose(fp);
  return removed;
}

// ---- Set-up and release ----------------------------------------------------------------

namespace {
std::string keptFor;  // the path IPCFileKept was opened by
}

void KeepIPCFileOpen(const char* home) {
  if (!home) home = PKGDIR;
  snprintf(IPCFILE, sizeof IPCFILE, "%s/logs/%s", home, IpcFileName(home));
  if (IPCFileKept >= 0) {
    if (keptFor == IPCFILE) return;
    close(IPCFileKept);
  }
  IPCFileKept = open(IPCFILE, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  keptFor = IPCFileKept >= 0 ? IPCFILE : "";
}

int SetupShareMemory(const char* home) {
  if (!home) home = PKGDIR;
  snprintf(IPCFILE, sizeof IPCFILE, "%s/logs/%s", home, IpcFileName(home));
  // A descriptor kept for another home is of no use here.
  if (IPCFileKept >= 0 && keptFor != IPCFILE) {
    close(IPCFileKept);
    IPCFileKept = -1;
    keptFor.clear();
  }
  if (IPCFileKept < 0 && access(IPCFILE, F_OK) != 0) creat_file(IPCFILE);
  ReclaimOrphanedIPC();
  if (DecideShmBuf() != 0) return -1;
  if (GetIPC() != 0) return -2;
  return 0;
}

int DecideShmBuf() {
  if (Max_Packet > SHM_MAX_SLOTS) Max_Packet = SHM_MAX_SLOTS;
  int id;
  for (;;) {
    if (Max_Packet < 2) {
      PAGLogMsg(3, ERR_CODE, 300048, "(DecideShmBuf) ");
      return -1;
    }
    id = ShmGetCall(IPC_PRIVATE, SHMSegmentSize(), IPC_CREAT | 0600);
    if (id >= 0) break;
    if (errno != EINVAL) {
      PAGLogMsg(3, ERR_CODE, 300012, "(DecideShmBuf) ", strerror(errno));
      return -1;
    }
    Max_Packet = static_cast<uint16_t>(Max_Packet - 2);
  }
  if (shmctl(id, IPC_RMID, nullptr) != 0)
    PAGLogMsg(3, ERR_CODE, 300015, "(DecideShmBuf) ", strerror(errno));
  WATER_MARK = Max_Packet * 9 / 10;
  return 0;
}

int GetIPC() {
  const size_t size = SHMSegmentSize();
  const size_t stride = SHMSlotStride();
  if (debugLevel > 2)
    PAGLogMsg(5, 0, 300189, "(GetIPC) ", 69648, static_cast<int>(size), static_cast<int>(stride),
              static_cast<int>(Max_Packet));

  shmid = ShmGetCall(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (shmid < 0) {
    PAGLogMsg(3, ERR_CODE, 300012, "(GetIPC) ", strerror(errno));
    return -1;
  }
  struct shmid_ds sds;
  if (shmctl(shmid, IPC_STAT, &sds) != 0) {
    PAGLogMsg(3, ERR_CODE, 0, "Failed to get IPC_STAT (%s)", strerror(errno));
  } else {
    sds.shm_perm.gid = ICA.ProgGid;
    if (shmctl(shmid, IPC_SET, &sds) != 0)
      PAGLogMsg(3, ERR_CODE, 0, "Failed to set IPC_GID(%s)", strerror(errno));
  }
  RegisterIPC('m', shmid);
  void* addr = shmat(shmid, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    PAGLogMsg(3, ERR_CODE, 300013, "(GetIPC) ", strerror(errno));
    return -1;
  }
  shmbuff = static_cast<SHM_BUFF*>(addr);
  ring_stride = stride;
  ring_slots = Max_Packet;
  ring_creator = SelfPid();
  ring_wake_at = std::clamp<uint32_t>(ring_slots / 4, 1, 8);
  // A new segment arrives zero-filled from the kernel; clearing the environment
  // block and counters explicitly keeps the slots' pages untouched until used.
  memset(shmbuff, 0, SHM_PKQUE_OFFSET);

  semid = semget(IPC_PRIVATE, 4, IPC_CREAT | 0600);
  if (semid < 0) {
    PAGLogMsg(3, ERR_CODE, 300014, "(GetIPC) ", strerror(errno));
    return -1;
  }
  struct semid_ds ssd;
  semun arg;
  arg.buf = &ssd;
  if (semctl(semid, 0, IPC_STAT, arg) != 0) {
    PAGLogMsg(3, ERR_CODE, 0, "Failed to get SEM_STAT(%s)", strerror(errno));
  } else {
    ssd.sem_perm.gid = ICA.ProgGid;
    if (semctl(semid, 0, IPC_SET, arg) != 0)
      PAGLogMsg(3, ERR_CODE, 0, "Failed in SET_SEM_STAT(%s)", strerror(errno));
  }
  // The set gets its values before anything can wait on it: registering may
  // log, and a logged message may be sent to the server under the send lock.
  unsigned short init[4] = {0, Max_Packet, 1, 1};
  arg.array = init;
  if (semctl(semid, 0, SETALL, arg) != 0) {
    PAGLogMsg(3, ERR_CODE, 300015, "(GetIPC) ", strerror(errno));
    return -1;
  }
  RegisterIPC('s', semid);
  return 0;
}

int RingChildStatus = -1;

// Our own SIGTERM and SIGKILL are the expected ends; any other signal is a crash.
void NoteRingChildEnd(pid_t pid, int status) {
  if (pid <= 0) return;
  if (pid == didno) didno = -1;  // never signal a pid that may have been reused
  RingChildStatus = status;
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1)
      PAGLogMsg(0x21, 0, 0, "<ReleaseIPC> child %d exited with status %d", int(pid), WEXITSTATUS(status));
  } else if (WIFSIGNALED(status) && WTERMSIG(status) != SIGTERM && WTERMSIG(status) != SIGKILL) {
    PAGLogMsg(1, ERR_CODE, 0, "The job's child process %d ended by signal %d (%s)", int(pid), WTERMSIG(status),
              strsignal(WTERMSIG(status)));
  }
}

namespace {

// Reaps the child when it has ended: true once it is gone (reaped here, or by
// an ignored SIGCHLD).
bool ReapRingChild(pid_t child, bool block) {
  for (;;) {
    int st = 0;
    pid_t r = waitpid(child, &st, block ? 0 : WNOHANG);
    if (r == child) {
      NoteRingChildEnd(child, st);
      return true;
    }
    if (r < 0 && errno == EINTR) continue;
    return r < 0;  // ECHILD: not ours, or already reaped
  }
}

}  // namespace

void RingChildEndsWithParent(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) raise(SIGKILL);  // it ended before the request took hold
}

int ReleaseIPC() {
  int rc = 0;
  pid_t child = didno;
  if (didno > 0) {
    kill(didno, SIGTERM);
    didno = -1;  // never signal a pid that may have been reused
  }
  // Give the child up to ReleaseIPCPauseMs to finish its last send and end
  // before its ring disappears; stop waiting as soon as it has ended. A child
  // still there after the pause is killed; either way it is reaped here.
  bool gone = child <= 0;
  for (dz::Backoff wait(1000); !gone && wait.waited() < long(ReleaseIPCPauseMs) * 1000;) {
    gone = ReapRingChild(child, false);
    if (!gone) wait.Pause();
  }
  if (!gone) {
    PAGLogMsg(0x21, 0, 0, "<ReleaseIPC> child %d still there after %d ms: killed", int(child), ReleaseIPCPauseMs);
    kill(child, SIGKILL);
    ReapRingChild(child, true);
  }

  if (shmbuff) {
    // Whoever still waits on the ring (a child that outlived the pause, a
    // process we do not know) stops waiting instead of sleeping for ever.
    std::atomic_ref<uint32_t>(shmbuff->e.ringClosed).store(1, std::memory_order_seq_cst);
    WakeAll();
  }
  if (semid >= 0) {
    if (semctl(semid, 0, IPC_RMID) == 0 || errno == EINVAL || errno == EIDRM) {
      ClearIPCFile('s', semid);
    } else {
      // The set still exists: its record stays so that it can be found.
      PAGLogMsg(1, ERR_CODE, 300057, "(ReleaseIPC) ", strerror(errno));
      rc = -1;
    }
    semid = -1;
  }
  if (shmbuff) {
    if (shmdt(shmbuff) != 0) {
      PAGLogMsg(1, ERR_CODE, 300037, "(ReleaseIPC) ", strerror(errno));
      rc = -1;
    }
    shmbuff = nullptr;
  }
  if (shmid >= 0) {
    if (shmctl(shmid, IPC_RMID, nullptr) == 0 || errno == EINVAL || errno == EIDRM) {
      ClearIPCFile('m', shmid);
    } else {
      PAGLogMsg(1, ERR_CODE, 300056, "(ReleaseIPC) ", strerror(errno));
      rc = -1;
    }
    shmid = -1;
  }
  ring_stride = 0;
  ring_slots = 0;
  return rc;
}

bool SHMRingPeerExists() {
  if (semid < 0) return false;
  if (didno > 0) return true;
  return ring_creator > 0 && SelfPid() != ring_creator;
}

// ---- Producer ---------------------------------------------------------------------------

int getshmbuf() {
  if (!shmbuff) {
    PAGLogMsg(3, ERR_CODE, 300016, "(getshmbuf) ", strerror(EINVAL));
    return -1;
  }
  if (WaitForSlots(false) != 0) {
    PAGLogMsg(3, ERR_CODE, 300016, "(getshmbuf) ", strerror(errno));
    return -1;
  }
  memset(SHMTailSlot(), 0, SHM_SLOT_HEADER_SIZE);
  return 0;
}

int countup() {
  if (!shmbuff || RingClosed()) {
    PAGLogMsg(1, ERR_CODE, 300016, "(countup) ", strerror(shmbuff ? EIDRM : EINVAL));
    return -1;
  }
  if (Filled().load(std::memory_order_relaxed) >= ring_slots) {
    // Only a caller that skipped getshmbuf gets here; the slot is not ours.
    PAGLogMsg(1, ERR_CODE, 300016, "(countup) ", strerror(ENOSPC));
    return -1;
  }
  shmbuff->tail = static_cast<uint16_t>((shmbuff->tail + 1) % ring_slots);
  uint16_t c = static_cast<uint16_t>(Count().fetch_add(1) + 1);
  // A full ring of 1024 slots counts in the last entry of the histogram.
  ++countstats[std::min<unsigned>(c, 1023)];
  // The slot's bytes are visible to the consumer once it sees the count.
  const uint32_t filled = Filled().fetch_add(1, std::memory_order_seq_cst) + 1;
  if (filled >= ring_wake_at && (Sleepers().load(std::memory_order_seq_cst) & RING_CONSUMER_SLEEPS)) WakeAll();
  return 0;
}

void SHMWakeConsumer() {
  if (!shmbuff || ring_slots == 0) return;
  if (Filled().load(std::memory_order_seq_cst) > 0 &&
      (Sleepers().load(std::memory_order_seq_cst) & RING_CONSUMER_SLEEPS))
    WakeAll();
}

// ---- Consumer ---------------------------------------------------------------------------

int CheckAnyInShm() {
  if (!shmbuff) {
    PAGLogMsg(3, ERR_CODE, 300016, "(CheckAnyInShm) ", strerror(EINVAL));
    return -1;
  }
  int w = WaitForSlots(true);
  if (w == 1) return ConsumerParentGone();
  if (w != 0) {
    PAGLogMsg(3, ERR_CODE, 300016, "(CheckAnyInShm) ", strerror(errno));
    return -1;
  }
  return 0;
}

unsigned SHMPublishedSlots() { return shmbuff ? Filled().load(std::memory_order_acquire) : 0; }

int countdownSlots(unsigned n) {
  if (!shmbuff || RingClosed()) {
    PAGLogMsg(1, ERR_CODE, 300016, "(countdown) ", strerror(shmbuff ? EIDRM : EINVAL));
    return -1;
  }
  if (n == 0) return 0;
  if (n > Filled().load(std::memory_order_acquire)) {
    PAGLogMsg(1, ERR_CODE, 300016, "(countdown) ", strerror(EINVAL));
    return -1;
  }
  shmbuff->head = static_cast<uint16_t>((shmbuff->head + n) % ring_slots);
  Count().fetch_sub(static_cast<uint16_t>(n));
  // Everything read from the slots happens before the producer may reuse them.
  Filled().fetch_sub(n, std::memory_order_seq_cst);
  if (Sleepers().load(std::memory_order_seq_cst) & RING_PRODUCER_SLEEPS) WakeAll();
  return 0;
}

int countdown() { return countdownSlots(1); }
