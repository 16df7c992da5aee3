// The chunk ring shared by the agent and a local device agent: one System V
// segment (a control block, then a ring of equal-sized elements) and one
// semaphore set, both created by the device agent. This header is the one
// definition of that layout; the agent (device/) and the device agent program
// (tools/dagent) both use it.
//
// Control block fields are 32-bit little-endian integers at the offsets below.
// Both processes read and change the counters while the other runs, so every
// field is loaded and stored as one aligned 32-bit access (never byte by byte:
// a half-written fill count would let the producer overwrite unread data).
#pragma once
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

static_assert(std::endian::native == std::endian::little,
              "the control block is little-endian and read in place");

namespace dagent {

// ---- Control block KVMS_Job_Control ------------------------------------------
constexpr size_t kFullCount = 0;          // committed elements not yet consumed (semaphore 2)
constexpr size_t kTail = 4;               // next element the producer fills
constexpr size_t kHead = 8;               // next element the consumer takes
constexpr size_t kSemId = 12;             // id of the semaphore set
constexpr size_t kShmId = 16;             // id of this segment
constexpr size_t kIoBuffers = 20;         // elements in the ring
constexpr size_t kIoBufferSize = 24;      // element size in bytes
constexpr size_t kRWShots = 28;
constexpr size_t kDaemonStatus = 32;      // device agent status (CMD_STATUS values, 100 finished)
constexpr size_t kDaemonAbort = 36;       // device agent error code with status 6
constexpr size_t kChunksRead = 40;        // elements read (semaphore 5)
constexpr size_t kDaemonDeviceHandle = 44;
constexpr size_t kBufferStatistics = 48;  // 1,024 counters: commits after which fullCount_ was k
constexpr size_t kBufferStatisticsCount = 1024;
constexpr size_t kMuxChunksToRead = 4144;
constexpr size_t kServerlessWriteModeSwitch = 4148;
constexpr size_t kServerlessWriteModeSwitchDone = 4152;
constexpr size_t kCmd = 4156;             // DAGENT_CMD of the pending command
constexpr size_t kCmdDataLen = 4160;      // bytes of cmdData in use
constexpr size_t kCmdData = 4164;         // command data, then the answer
constexpr size_t kCmdDataSize = 4096;
constexpr size_t kCmdFlag = 8260;         // DAGENT_CMD_FLAG
constexpr size_t kCancelJobFlag = 8264;
constexpr size_t kParentStatus = 8268;
constexpr size_t kSourceStatus = 8272;
constexpr size_t kTargetStatus = 8276;
constexpr size_t kMigratedLowBytes = 8280;
constexpr size_t kMigratedHighBytes = 8284;
constexpr size_t kJobControlSize = 8288;

static_assert(kBufferStatistics + 4 * kBufferStatisticsCount == kMuxChunksToRead);
static_assert(kCmdData + kCmdDataSize == kCmdFlag);
static_assert(kMigratedHighBytes + 4 == kJobControlSize);

// The element area starts at the first page boundary after the control block.
constexpr size_t ElementAreaOffset(size_t page) { return (kJobControlSize + 1 + page - 1) / page * page; }
static_assert(ElementAreaOffset(4096) == 12288);

// Elements are 16 KiB: the position numbering of the session counts them.
constexpr uint32_t kElementSize = 16384;

// ---- Semaphores of the set --------------------------------------------------
constexpr int kSemFullCountLock = 2;
constexpr int kSemChunksReadLock = 5;
constexpr int kSemCommandPosted = 7;
constexpr int kSemAnswerPosted = 8;
constexpr int kSemCount = 9;

// ---- Commands and answers ---------------------------------------------------
enum DAGENT_CMD : int32_t {
  CMD_ZERO = 0,
  CMD_OPAQUE_DATA = 1,
  CMD_QFA_LOCATE = 2,
  CMD_BOS = 3,
  CMD_EOS = 4,
  CMD_EOJ = 5,
  CMD_ABORT = 6,
  CMD_SPAN_TAPE = 7,
  CMD_WRITE_CATALOG = 8,
  CMD_SPAN_TAPE_START = 9,
  CMD_WATCH_DOG = 10,
  CMD_FSD_PURGE = 11,
  CMD_FSD_PURGE_START = 12,
  CMD_CLEAN_DRIVE = 13,
  CMD_CLEAN_DRIVE_START = 14,
};

enum DAGENT_CMD_FLAG : int32_t { DAGENT_CMD_FLAG_CLEARED = 0, DAGENT_CMD_FLAG_SET = 1 };

enum CMD_STATUS : int32_t {
  CMD_STATUS_SUCCEED = 0,
  CMD_STATUS_ERROR = 1,
  CMD_STATUS_TP_EOM = 2,
  CMD_STATUS_TAPE_SPAN = 3,
  CMD_STATUS_FSD_PURGE = 4,
  CMD_STATUS_CLEAN_DRIVE = 5,
  CMD_STATUS_OTHER_ERROR = 6,
  CMD_STATUS_UNKNOWN_ERROR = 7,
};
constexpr int32_t kDaemonFinished = 100;  // daemonStatus_: the device agent has ended

// RTN_DATA, the answer in cmdData: status, then a 2,048-byte text.
constexpr size_t kRtnStatus = 0;
constexpr size_t kRtnText = 4;
constexpr size_t kRtnTextSize = 2048;
constexpr size_t kRtnDataSize = 2052;

// CATALOG_FILE_LOCATION: element index and byte offset, host order.
constexpr size_t kCatalogLocationSize = 8;

// DAGENT_MSGBUF, the launcher's start-up message: after the type, mtext (1 byte
// and 3 of padding), shmid, jobtype.
struct DAGENT_MSGBUF {
  long mtype;
  char mtext[4];
  int32_t shmid;
  int32_t jobtype;
};
constexpr size_t kMsgBufTextSize = 12;
static_assert(offsetof(DAGENT_MSGBUF, jobtype) + 4 - offsetof(DAGENT_MSGBUF, mtext) == kMsgBufTextSize);

// ---- Field access -------------------------------------------------------------
inline std::atomic_ref<uint32_t> Field(void* base, size_t offset) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(base) + offset));
}
inline uint32_t Get(void* base, size_t offset) { return Field(base, offset).load(std::memory_order_acquire); }
inline void Set(void* base, size_t offset, uint32_t v) { Field(base, offset).store(v, std::memory_order_release); }
inline int32_t GetInt(void* base, size_t offset) { return static_cast<int32_t>(Get(base, offset)); }
inline void SetInt(void* base, size_t offset, int32_t v) { Set(base, offset, static_cast<uint32_t>(v)); }

// One step (+1 or -1) on semaphore num, with SEM_UNDO when undo is set, retried
// when a signal interrupts it: 0, or -1 with errno.
int SemStep(int semid, int num, int delta, bool undo);

// ---- The device agent's side --------------------------------------------------
// Creates and owns the segment and the semaphore set; both are removed when it
// is destroyed (and marked for removal as soon as the segment is created, so
// that they go when the last process detaches even if this one is killed).
class Segment {
 public:
  Segment() = default;
  ~Segment();
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  // Creates a private segment of `buffers` elements of `size` bytes: 0, or -1
  // with the reason in error().
  int Create(uint32_t buffers, uint32_t size);
  void Remove();

  int shmid() const { return shmid_; }
  int semid() const { return semid_; }
  void* control() const { return base_; }
  uint8_t* element(uint32_t i) const;
  uint32_t buffers() const { return buffers_; }
  uint32_t size() const { return size_; }
  const std::string& error() const { return error_; }

  // Command channel: waits for a command (semaphore 7) and copies its data
  // (at most max bytes): 0, or -1 (errno EINTR when interrupted and
  // `interruptible` is set).
  int SHMReadCmdAndData(int32_t* command, void* buffer, int32_t* length, int32_t max, bool interruptible = false);
  // Writes the answer into cmdData and posts semaphore 8: 0, -1, or -3 when
  // longer than the data area.
  int SHMWriteData(const void* data, int32_t length);
  // Answers with an RTN_DATA of this status and text.
  int Answer(int32_t status, const std::string& text = {}, const void* head4 = nullptr);

 private:
  int shmid_ = -1;
  int semid_ = -1;
  void* base_ = nullptr;
  size_t area_ = 0;
  uint32_t buffers_ = 0;
  uint32_t size_ = 0;
  std::string error_;
};

}  // namespace dagent
