/*
 * Creates the shared segment and semaphore set behind the chunk ring and runs the device agent's
 * end of the command channel. Create puts a control block ahead of the elements and stores both
 * ids in it, where an attached process can read them. SHMReadCmdAndData waits for a command and
 * copies its data out; SHMWriteData, directly or through Answer, then puts the reply into the same
 * area and posts it. The copy has to come first, since the reply overwrites the command's data.
 */
#include "device/segment/dagent_segment.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dagent {

int SemStep(int semid, int num, int delta, bool undo) {
  sembuf op{static_cast<unsigned short>(num), static_cast<short>(delta), static_cast<short>(undo ? SEM_UNDO : 0)};
  for (;;) {
    if (semop(semid, &op, 1) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

Segment::~Segment() { Remove(); }

int Segment::Create(uint32_t buffers, uint32_t size) {
  Remove();
  if (buffers < 1 || size < 512 || size % 512 != 0) {
    error_ = "bad ring geometry";
    return -1;
  }
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  area_ = ElementAreaOffset(page);
  // With 4,096-byte pages, 64 elements of 16,384 bytes need 12,288 + 1,048,576 = 1,060,864 bytes.
  // The cast keeps the product from wrapping at 32 bits.
  const size_t total = area_ + size_t(buffers) * size;
  shmid_ = shmget(IPC_PRIVATE, total, IPC_CREAT | IPC_EXCL | 0600);
  if (shmid_ < 0) {
    error_ = std::string("shmget: ") + strerror(errno);
    return -1;
  }
  base_ = shmat(shmid_, nullptr, 0);
  if (base_ == reinterpret_cast<void*>(-1)) {
    error_ = std::string("shmat: ") + strerror(errno);
    // Cleared first so that Remove does not try to detach the failed address.
    base_ = nullptr;
    Remove();
    return -1;
  }
  // Marked for removal at once: the segment goes with the last detach, however
  // its users end. Attaching by id still works until then.
  shmctl(shmid_, IPC_RMID, nullptr);
  semid_ = semget(IPC_PRIVATE, kSemCount, IPC_CREAT | IPC_EXCL | 0600);
  if (semid_ < 0) {
    error_ = std::string("semget: ") + strerror(errno);
    Remove();
    return -1;
  }
  unsigned short init[kSemCount] = {};
  // The two locks start at 1, which means free; the command and answer semaphores stay at 0, so a
  // wait on them blocks until something is posted.
  init[kSemFullCountLock] = 1;
  init[kSemChunksReadLock] = 1;
  union {
    int val;
    semid_ds* buf;
    unsigned short* array;
  } arg{};
  arg.array = init;
  if (semctl(semid_, 0, SETALL, arg) != 0) {
    error_ = std::string("semctl: ") + strerror(errno);
    Remove();
    return -1;
  }
  memset(base_, 0, kJobControlSize);
  buffers_ = buffers;
  size_ = size;
  SetInt(base_, kSemId, semid_);
  SetInt(base_, kShmId, shmid_);
  Set(base_, kIoBuffers, buffers);
  Set(base_, kIoBufferSize, size);
  return 0;
}

void Segment::Remove() {
  // A semaphore set does not disappear with its last user as the segment does, so it needs this
  // explicit removal.
  if (semid_ >= 0) semctl(semid_, 0, IPC_RMID);
  semid_ = -1;
  if (base_) shmdt(base_);
  base_ = nullptr;
  if (shmid_ >= 0) shmctl(shmid_, IPC_RMID, nullptr);
  shmid_ = -1;
}

uint8_t* Segment::element(uint32_t i) const {
  return static_cast<uint8_t*>(base_) + area_ + size_t(i % buffers_) * size_;
}

int Segment::SHMReadCmdAndData(int32_t* command, void* buffer, int32_t* length, int32_t max, bool interruptible) {
  if (!command || !buffer || !length || max < 0) return -1;
  sembuf op{static_cast<unsigned short>(kSemCommandPosted), -1, 0};
  for (;;) {
    if (semop(semid_, &op, 1) == 0) break;
    if (errno != EINTR || interruptible) return -1;
  }
  *command = GetInt(base_, kCmd);
  int32_t n = GetInt(base_, kCmdDataLen);
  // A stored length outside 0 to 4,096 counts as no data, which keeps the copy inside cmdData.
  if (n < 0 || n > static_cast<int32_t>(kCmdDataSize)) n = 0;
  if (n > max) n = max;
  memcpy(buffer, static_cast<uint8_t*>(base_) + kCmdData, static_cast<size_t>(n));
  *length = n;
  SetInt(base_, kCmdFlag, DAGENT_CMD_FLAG_CLEARED);
  return 0;
}

int Segment::SHMWriteData(const void* data, int32_t length) {
  if (!data || length < 0) return -1;
  if (length > static_cast<int32_t>(kCmdDataSize)) return -3;
  memset(static_cast<uint8_t*>(base_) + kCmdData, 0, kCmdDataSize);
  memcpy(static_cast<uint8_t*>(base_) + kCmdData, data, static_cast<size_t>(length));
  SetInt(base_, kCmdDataLen, length);
  // Posted last, so the waiting side finds a complete answer, and without SEM_UNDO, which would
  // take the post back when this process exits.
  return SemStep(semid_, kSemAnswerPosted, 1, false) == 0 ? 0 : -1;
}

int Segment::Answer(int32_t status, const std::string& text, const void* head4) {
  uint8_t rtn[kRtnDataSize] = {};
  memcpy(rtn + kRtnStatus, &status, 4);
  // head4 takes the place of text. Text is cut to 2,047 bytes so that the zeroed buffer still
  // supplies a terminator.
  if (head4) memcpy(rtn + kRtnText, head4, 4);
  else memcpy(rtn + kRtnText, text.data(), std::min(text.size(), kRtnTextSize - 1));
  return SHMWriteData(rtn, static_cast<int32_t>(kRtnDataSize));
}

}  // namespace dagent
