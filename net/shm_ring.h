// The shared-memory packet ring between the two processes of a job pipeline.
//
// One System V segment holds a 4096-byte environment block shared by both
// processes, four ring counters, and `Max_Packet` slots. Every slot is an
// 8-byte header followed by a data area of SHMSlotDataSize() bytes, so slots
// sit at a stride of data area + 8 and are reached through the accessors below
// rather than as an array member.
//
// One producer fills the tail slot (getshmbuf ... countup), one consumer uses the
// head slot (CheckAnyInShm ... countdown). The hand-off costs no system call
// while neither side has to wait: the number of published slots is one atomic
// word in the segment (`ringFilled`), only the producer moves `tail` and only
// the consumer `head`. A side that must wait says so in `ringSleepers` and
// sleeps on a futex on `ringFilled`; the other side wakes it only then. Waits
// wake every PARENT_CHECK_SECONDS to see whether the peer or the ring has gone
// (ReleaseIPC sets `ringClosed` and wakes both). The counters `count`, `head`
// and `tail` keep their meaning for anyone who reads them.
//
// The set of four semaphores stays with the ring: 3 is the send lock of the
// packet layer (initial 1, always taken with SEM_UNDO); 0, 1 and 2 keep their
// initial values (0, Max_Packet, 1) and the set's existence tells a waiting
// side that the ring is still there. Every segment and semaphore set is
// recorded in the host-wide registration file "<home>/logs/uag.ipc" while it
// exists, so that objects left by a crashed agent can be found.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// ---- The shared environment block -----------------------------------------
// Both processes run the same binary, so this is plain shared memory and not a
// wire record; the widths are nevertheless fixed so the offsets never move.
struct ENV_VAR {
  char eoj;                  // the child has finished the job's data
  char abortjob;             // the reader aborted (1) or saw a server abort (101)
  char childpause;           // the child has stopped taking slots
  char pad;
  int32_t da_ret;
  int32_t da_err;
  int32_t pa_ret;
  int32_t pa_err;            // the writer failed: end the job with an abort
  uint32_t howmanymissed;
  uint32_t howmanychanged;
  uint32_t xferStartTime;    // seconds since the epoch (unsigned: good until 2106)
  uint32_t xferSize;
  uint32_t nBytes;
  uint32_t nBytes1;
  uint32_t kBytesToTape;
  uint32_t kBytesFromTape;
  uint32_t kBytesToTarget;
  uint32_t kBytesFromTarget;
  uint32_t filesToTarget;
  uint32_t filesFromTarget;
  uint32_t NextQFAChunk;
  uint32_t LastQFAChunk;
  uint32_t CurrentQFAChunk;
  char MoreChunk;
  char BKStartAccumulate;    // packing mode: 1 = start a slot, 2 = packing
  char IsCompressFile;
  char WhatModule;
  char pad1[44];
  uint32_t h_xferSize;
  char rootPath[1024];
  char fileName[1024];
  char pad2[1900];
  // The ring's own hand-off words (see the producer and consumer calls).
  uint32_t ringFilled;       // published, unreleased slots: the futex both sides sleep on
  uint32_t ringSleepers;     // RING_PRODUCER_SLEEPS | RING_CONSUMER_SLEEPS
  uint32_t ringClosed;       // set by ReleaseIPC: every wait ends
  uint32_t ringPad;
};

static_assert(sizeof(ENV_VAR) == 4096);
static_assert(offsetof(ENV_VAR, da_ret) == 4);
static_assert(offsetof(ENV_VAR, pa_err) == 16);
static_assert(offsetof(ENV_VAR, howmanymissed) == 20);
static_assert(offsetof(ENV_VAR, xferStartTime) == 28);
static_assert(offsetof(ENV_VAR, xferSize) == 32);
static_assert(offsetof(ENV_VAR, kBytesToTape) == 44);
static_assert(offsetof(ENV_VAR, filesFromTarget) == 64);
static_assert(offsetof(ENV_VAR, NextQFAChunk) == 68);
static_assert(offsetof(ENV_VAR, LastQFAChunk) == 72);
static_assert(offsetof(ENV_VAR, CurrentQFAChunk) == 76);
static_assert(offsetof(ENV_VAR, MoreChunk) == 80);
static_assert(offsetof(ENV_VAR, BKStartAccumulate) == 81);
static_assert(offsetof(ENV_VAR, IsCompressFile) == 82);
static_assert(offsetof(ENV_VAR, WhatModule) == 83);
static_assert(offsetof(ENV_VAR, pad1) == 84);
static_assert(offsetof(ENV_VAR, h_xferSize) == 128);
static_assert(offsetof(ENV_VAR, rootPath) == 132);
static_assert(offsetof(ENV_VAR, fileName) == 1156);
static_assert(offsetof(ENV_VAR, pad2) == 2180);
static_assert(offsetof(ENV_VAR, ringFilled) == 4080);
static_assert(offsetof(ENV_VAR, ringFilled) % 4 == 0);
constexpr uint32_t RING_PRODUCER_SLEEPS = 1;
constexpr uint32_t RING_CONSUMER_SLEEPS = 2;

// ---- The segment -------------------------------------------------------------
// The slots (`pkque`) follow the counters at SHM_PKQUE_OFFSET; use SHMSlot().
struct SHM_BUFF {
  ENV_VAR e;
  uint16_t count;      // published, unreleased slots
  uint16_t head;       // next slot to consume
  uint16_t tail;       // next slot to fill
  uint16_t daemonSlp;  // not used by the agent
};

constexpr size_t SHM_PKQUE_OFFSET = 4104;
constexpr size_t SHM_SLOT_HEADER_SIZE = 8;
constexpr int SHM_MIN_SLOT_SIZE = 16384;   // a smaller SHMSlotSize still reserves this
constexpr uint16_t SHM_MAX_SLOTS = 1024;   // Max_Packet is capped here

static_assert(offsetof(SHM_BUFF, count) == 4096);
static_assert(offsetof(SHM_BUFF, head) == 4098);
static_assert(offsetof(SHM_BUFF, tail) == 4100);
static_assert(offsetof(SHM_BUFF, daemonSlp) == 4102);
static_assert(sizeof(SHM_BUFF) == SHM_PKQUE_OFFSET);

// ---- Process state (inherited by the child across fork) ----------------------
extern int shmid;           // -1 when absent
extern int semid;           // -1 when absent
extern SHM_BUFF* shmbuff;   // the attached segment, nullptr when absent
extern pid_t didno;         // the peer child in the parent, -1 when none
extern int WATER_MARK;      // Max_Packet * 9 / 10
extern char IPCFILE[2048];  // path of the registration file

// ---- Geometry ------------------------------------------------------------------
// Data bytes of one slot for the current SHMSlotSize (at least 16384).
size_t SHMSlotDataSize();
// Distance between two slots: data area + 8-byte header.
size_t SHMSlotStride();
// Bytes of a segment for the current settings: stride * Max_Packet + 4104.
size_t SHMSegmentSize();

// ---- Slot access (nullptr when no ring is attached or index out of range) -------
// SHMSlot() is the 8-byte slot header; the data area follows it.
unsigned char* SHMSlot(unsigned index);
unsigned char* SHMSlotData(unsigned index);
unsigned char* SHMTailSlot();
unsigned char* SHMTailSlotData();
unsigned char* SHMHeadSlot();
unsigned char* SHMHeadSlotData();
// The i-th slot from the head on (0 is the head slot), header first.
unsigned char* SHMHeadSlotAt(unsigned i);
// Capacity of the data area of the attached ring (0 when none).
size_t SHMSlotCapacity();
// Packing mode keeps the slot's fill count, host order, in header bytes 4..7.
uint32_t SHMGetSlotFill(const unsigned char* slot);
void SHMSetSlotFill(unsigned char* slot, uint32_t fill);

// ---- Set-up and release --------------------------------------------------------
// Registration file path, ring size and objects. 0; -1 no segment size works;
// -2 the objects could not be created.
int SetupShareMemory(const char* home);
// Opens the registration file of the object home (creating it) and keeps it
// open for the rest of the process, so that a job switched to another user
// still registers its ring in the file its owner made. Nothing when it fails:
// the file is then opened by name as usual.
void KeepIPCFileOpen(const char* home);
extern int IPCFileKept;  // that descriptor, -1 when none
// Caps Max_Packet at 1024 and lowers it until a segment of the full size can be
// created; sets WATER_MARK. 0 or -1.
int DecideShmBuf();
// Creates, registers and initialises the segment and the semaphore set. 0 or -1.
int GetIPC();
// Ends the peer child (SIGTERM; SIGKILL when it is still there after the
// pause), reaps it and looks at how it ended, removes the semaphore set and the
// segment and clears their records. Safe when nothing exists and when repeated.
// 0, or -1 when a removal failed.
int ReleaseIPC();
// Called first thing in the ring's child: when `parent` (the process that
// forked it and owns the ring) ends, the kernel ends the child at once, so a
// killed agent never leaves its child holding the ring until its next look.
void RingChildEndsWithParent(pid_t parent);
// The peer child was reaped elsewhere (a SIGCHLD handler) with this wait
// status: it is not signalled again, and an end other than exiting or our
// SIGTERM is logged.
void NoteRingChildEnd(pid_t pid, int status);
// The wait status of the last peer child reaped (-1 when none was).
extern int RingChildStatus;

// Whether the other process of a pipeline shares the ring with this one: the
// parent knows its child (didno), the child was forked from the ring's
// creator. Before the fork nobody else can hold the send lock.
bool SHMRingPeerExists();

// ---- Producer --------------------------------------------------------------------
// Waits for a free slot at the tail and clears its header. 0 or -1 (also when
// the ring is closed or removed while it waits).
int getshmbuf();
// Publishes the tail slot and advances the tail. 0 or -1. A sleeping consumer
// is woken once a few slots wait; it looks by itself after 5 ms (or the
// pause given with -c) at the latest.
int countup();
// Wakes a sleeping consumer for what is published now: called before this
// process waits for something else (an answer from the server), so that the
// slots it waits on are not held back. Nothing when no ring is attached.
void SHMWakeConsumer();

// ---- Consumer --------------------------------------------------------------------
// Waits until the head slot is published. 0 or -1.
int CheckAnyInShm();
// Slots published and not yet released: after CheckAnyInShm at least 1, and
// the consumer may use that many from the head on before it releases them.
unsigned SHMPublishedSlots();
// Releases the head slot and advances the head. 0 or -1.
int countdown();
// Releases n published slots from the head on at once. 0 or -1.
int countdownSlots(unsigned n);

// ---- Registration file ------------------------------------------------------------
// kind: 'm' shared memory, 's' semaphore set, 'q' message queue.
int RegisterIPC(char kind, int id);
int ClearIPCFile(char kind, int id);

// Removes the registered objects whose owners are all gone (an agent that
// was killed outright leaves its ring behind) and clears their records, and
// the records of objects that no longer exist. Objects that anyone may still
// use stay. Returns the number of objects removed.
int ReclaimOrphanedIPC();

// ---- Helpers ---------------------------------------------------------------------
// Whole-file record lock without waiting; `type` F_RDLCK or F_WRLCK. With
// retries > 0 a refused lock is logged and tried again after `interval` seconds
// (the retry count and interval of a KVOPTION). 0 granted, -2 still locked,
// -1 any other error. The lock stays until the descriptor is closed.
int check_lock(int fd, int type, int retries, int interval);
// Millisecond sleep; an interruption by a signal ends it early.
void nsleep(int ms);
// Creates the file when missing, with mode 0660 set explicitly. 0 or -1.
int creat_file(const char* path);

// ---- Test seams --------------------------------------------------------------------
// Segment creation call (default shmget), so that tests can imitate a system
// segment-size limit.
using ShmGetFn = int (*)(key_t key, size_t size, int flags);
extern ShmGetFn ShmGetCall;
// Waits of this process that ran out although the other side owed them a
// wake-up: a lost wake-up shows here.
extern long SHMWaitTimeouts;
// Pause of ReleaseIPC before it removes the objects, in ms (default 3000).
extern int ReleaseIPCPauseMs;
// Seconds between the logged tries for the registration file's lock (5).
extern int IPCFileLockRetrySeconds;
