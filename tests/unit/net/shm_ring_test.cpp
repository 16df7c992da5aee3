// The shared-memory packet ring: producer and consumer across fork, release of
// every IPC object, the registration file, segment sizing and record locks.
#include "net/shm_ring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/byteorder.h"
#include "common/settings.h"
#include "messages/agent_log.h"
#include "messages/catalog.h"
#include "support/test_support.h"

namespace {

// A registration record as the file holds it: kind marks, the id right-aligned
// in at least 8 places, blanks up to 15 characters and a newline.
void Rec(char out[17], const char* head, int id) {
  // The buffer takes a sign, ten digits and the terminator, so the whole int range fits.
  char num[16];
  snprintf(num, sizeof num, "%8d", id);
  std::string r = std::string(head) + num;
  // With head "m  " and id 123 the text so far is 11 characters, so four blanks follow. A
  // ten-digit id makes 13 characters and gets two blanks, so the newline stays at offset 15 and
  // the record keeps its 16 bytes.
  r.resize(15, ' ');
  r += '\n';
  // Copies the 16 record bytes and the terminating NUL, which is why `out` needs 17 places.
  // Callers rely on the NUL when they append or compare the record as a C string.
  memcpy(out, r.c_str(), 17);
}

using dztest::ReadFile;
using dztest::TempDir;
using dztest::WriteFile;

// Catalogue numbers of the messages forwarded to the server (flags with 0x02).
std::vector<int> g_msgs;

int RecordMsg(unsigned char, const void* rec, uint16_t, const void*, uint16_t) {
  // The catalogue number is read from the first four bytes of the record in big-endian order. A
  // forked child appends to its own copy of the vector, so its messages do not show up in the
  // parent's counts.
  g_msgs.push_back(static_cast<int>(dz::get_be32(rec)));
  return 0;
}

int CountMsg(int id) {
  int n = 0;
  for (int m : g_msgs) n += m == id;
  return n;
}

bool ShmExists(int id) {
  shmid_ds ds;
  // IPC_STAT fails once the id is gone. On Linux a segment marked for removal keeps its id while
  // some process is attached, so this can still return true right after IPC_RMID.
  return shmctl(id, IPC_STAT, &ds) == 0;
}

bool SemExists(int id) {
  semid_ds ds;
  return semctl(id, 0, IPC_STAT, &ds) == 0;
}

// Whether `ipcs` lists the identifier in the given section ("-m" or "-s").
bool IpcsLists(const char* section, int id) {
  auto r = dztest::Run({"/bin/sh", "-c", std::string("ipcs ") + section + " 2>/dev/null"}, {});
  // The blanks on both sides keep id 12 from matching inside 312. If `ipcs` is not installed the
  // output is empty and the answer is false, so a caller needs a positive listing first before an
  // absence means anything.
  std::string needle = " " + std::to_string(id) + " ";
  return r.out.find(needle) != std::string::npos;
}

int ChildStatus(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  // Follows the shell's convention: a normal exit gives its own code, death by a signal gives 128
  // plus the signal number, so SIGTERM (15) is 143. A failed waitpid gives -1.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A test that breaks must not hang on a semaphore: after `seconds` the set is
// removed, and every blocked ring call fails.
class Watchdog {
 public:
  explicit Watchdog(int set, int seconds = 60) {
    pid_ = fork();
    if (pid_ == 0) {
      sleep(static_cast<unsigned>(seconds));
      // Removing the set makes a semop that is blocked on it return with EIDRM, in whatever
      // process it waits.
      semctl(set, 0, IPC_RMID);
      // _exit ends the forked copy without running the test framework's exit handlers or flushing
      // inherited stdio buffers a second time.
      _exit(0);
    }
  }
  ~Watchdog() {
    // The check matters when fork failed: kill(-1, SIGKILL) would hit every process the user may
    // signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // Reaping here keeps the killed timer from staying behind as a zombie.
      waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would kill and wait for the same pid a second time, when that number may already belong
  // to another process.
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  pid_t pid_;
};

// Every test runs with a private object home, fast releases and captured
// messages; whatever a test leaves, TearDown removes.
class Ring : public ::testing::Test {
 protected:
  void SetUp() override {
    // The static initialiser runs once per test process, so the message catalogue is loaded for
    // the first test and reused by later ones.
    static bool catalog = [] {
      setenv("QZAGENT_HOME", DZ_SHARE_DIR, 1);
      UagGNLSInitializeSetName(28, DZ_SHARE_DIR);
      return true;
    }();
    (void)catalog;
    saved_max_ = Max_Packet;
    saved_slot_ = SHMSlotSize;
    saved_msecs_ = nMsecs;
    memcpy(saved_flags_, uagFlg, sizeof uagFlg);
    // Takes the wait out of ReleaseIPC, which runs at least once per test; TearDown sets it to
    // 3000 again.
    ReleaseIPCPauseMs = 0;
    ShmGetCall = RealShmGet();
    ICA.ProgGid = getgid();
    SendToFrontEnd1 = RecordMsg;
    g_msgs.clear();
    // The registration file lives in this directory, and SetupShareMemory is called with the home
    // directory alone.
    mkdir((home_ / "logs").c_str(), 0755);
    Max_Packet = 8;
    SHMSlotSize = 16384;
  }

  void TearDown() override {
    // ReleaseIPC ends the process named by didno, so a value left by a test that stopped early has
    // to go first, or a signal could reach a pid that is no longer ours.
    didno = -1;
    ReleaseIPC();
    ShmGetCall = RealShmGet();
    Max_Packet = saved_max_;
    SHMSlotSize = saved_slot_;
    nMsecs = saved_msecs_;
    memcpy(uagFlg, saved_flags_, sizeof uagFlg);
    ReleaseIPCPauseMs = 3000;
  }

  static ShmGetFn RealShmGet() {
    // The static keeps the value ShmGetCall has at the first call. That call comes from SetUp,
    // before a test can install its own function; calling it later for the first time would record
    // the replacement as the real one.
    static const ShmGetFn real = ShmGetCall;
    return real;
  }

  std::string IpcFile() const { return home_ / "logs/uag.ipc"; }

  TempDir home_;
  uint16_t saved_max_ = 0;
  int saved_slot_ = 0;
  uint16_t saved_msecs_ = 0;
  unsigned char saved_flags_[4] = {};
};

// ---- Geometry and the pause formulas ----------------------------------------------

TEST_F(Ring, SlotGeometryReservesAtLeast16K) {
  struct Case {
    int slot;
    uint16_t slots;
    // Data is the slot size raised to at least 16384, the stride adds an 8-byte header, and the
    // segment adds 4104 bytes in front of the slots. For two slots that is 2 * 16392 + 4104 =
    // 36888.
    size_t data, stride, segment;
  } cases[] = {
      {1000, 2, 16384, 16392, 16392 * 2 + 4104},
      {16384, 128, 16384, 16392, 16392 * 128 + 4104},
      {65536, 10, 65536, 65544, 65544 * 10 + 4104},
  };
  for (const auto& c : cases) {
    // The three functions work from these two globals, so the geometry can be checked without
    // creating a segment.
    SHMSlotSize = c.slot;
    Max_Packet = c.slots;
    EXPECT_EQ(SHMSlotDataSize(), c.data) << c.slot;
    EXPECT_EQ(SHMSlotStride(), c.stride) << c.slot;
    EXPECT_EQ(SHMSegmentSize(), c.segment) << c.slot;
  }
}

// ---- Set-up ------------------------------------------------------------------------

TEST_F(Ring, SetupCreatesRegistersAndInitialises) {
  // This mask would strip the group bits from a plainly created file, so finding 0660 below proves
  // that the mode is set explicitly and does not depend on the caller's umask.
  umask(077);
  ASSERT_EQ(SetupShareMemory(home_.path().c_str()), 0);
  umask(022);
  EXPECT_EQ(std::string(IPCFILE), IpcFile());
  struct stat st;
  ASSERT_EQ(stat(IPCFILE, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  ASSERT_NE(shmbuff, nullptr);
  // Nine tenths of the slot count in integer arithmetic: 8 * 9 / 10 = 7.
  EXPECT_EQ(WATER_MARK, 7);
  shmid_ds sds;
  ASSERT_EQ(shmctl(shmid, IPC_STAT, &sds), 0);
  EXPECT_EQ(sds.shm_segsz, SHMSegmentSize());
  EXPECT_EQ(sds.shm_perm.mode & 0777, 0600u);
  EXPECT_EQ(sds.shm_perm.gid, getgid());

  // Filled with 9, a value that none of the four semaphores should hold, so an entry that GETALL
  // left alone would fail its check.
  unsigned short vals[4] = {9, 9, 9, 9};
  ASSERT_EQ(semctl(semid, 0, GETALL, vals), 0);
  // Semaphore 0 counts published slots, semaphore 1 counts free ones and starts at Max_Packet, and
  // semaphore 2 is the index lock, free at 1.
  EXPECT_EQ(vals[0], 0);
  EXPECT_EQ(vals[1], 8);
  EXPECT_EQ(vals[2], 1);
  EXPECT_EQ(vals[3], 1);

  char m[17], s[17];
  Rec(m, "m  ", shmid);
  Rec(s, "s  ", semid);
  // The segment is registered before the semaphore set, so the file holds the two records in that
  // order.
  EXPECT_EQ(ReadFile(IPCFILE), std::string(m) + s);

  // Slot accessors: stride apart, data behind the 8-byte header, nothing past the end.
  EXPECT_EQ(SHMSlot(0), reinterpret_cast<unsigned char*>(shmbuff) + 4104);
  EXPECT_EQ(SHMSlot(1) - SHMSlot(0), 16392);
  EXPECT_EQ(SHMSlotData(7), SHMSlot(7) + 8);
  // With eight slots the valid indexes are 0 to 7; the first one past them gives null, not an
  // address beyond the segment.
  EXPECT_EQ(SHMSlot(8), nullptr);
  EXPECT_EQ(SHMSlotCapacity(), 16384u);
}

TEST_F(Ring, RegistrationFileNameFollowsTheHome) {
  TempDir other;
  // The last component of the home path decides the file name: this one yields direr.ipc, while
  // the fixture's own home yields uag.ipc.
  std::string home = other / "Orlooes";
  mkdir(home.c_str(), 0755);
  mkdir((home + "/logs").c_str(), 0755);
  ASSERT_EQ(SetupShareMemory(home.c_str()), 0);
  EXPECT_EQ(std::string(IPCFILE), home + "/logs/direr.ipc");
  EXPECT_TRUE(dztest::FileExists(IPCFILE));
  // The registration file lies inside `other`, which goes out of scope before TearDown runs, so
  // the ring is released while its file can still be updated.
  ReleaseIPC();
}

// ---- The ring across fork -------------------------------------------------------------

constexpr int kSlotsToPass = 40;  // several times round an 8-slot ring

// The byte depends on both slot number and offset, cut to eight bits: slot 1, offset 2 gives 31 +
// 14 = 45. Neighbouring slots differ by 31 at the same offset, so a skipped or repeated slot is
// noticed.
unsigned char Pattern(int n, size_t i) { return static_cast<unsigned char>(n * 31 + i * 7); }

// How one side of a test keeps pace: a slow side sleeps before every slot, so
// that the other finds the ring empty (or full) and has to sleep and be woken.
enum class Pace { Fast, Slow };

void Keep(Pace pace) {
  if (pace == Pace::Slow) usleep(1000);
}

// Producer side: fills kSlotsToPass slots with known bytes and a fill count.
int Produce(Pace pace = Pace::Fast) {
  for (int n = 0; n < kSlotsToPass; ++n) {
    Keep(pace);
    if (getshmbuf() != 0) return 1;
    unsigned char* slot = SHMTailSlot();
    if (SHMGetSlotFill(slot) != 0) return 2;  // header cleared for us
    uint32_t fill = 1000 + n * 300;
    unsigned char* data = SHMTailSlotData();
    for (size_t i = 0; i < fill; ++i) data[i] = Pattern(n, i);
    SHMSetSlotFill(slot, fill);
    if (countup() != 0) return 3;
  }
  return SHMWaitTimeouts == 0 ? 0 : 4;  // every sleep ended by a wake-up
}

// Consumer side: takes the slots in order and checks every byte; a batched
// consumer takes whatever is published at once and releases it in one step.
int Consume(Pace pace = Pace::Fast, bool batched = false) {
  for (int n = 0; n < kSlotsToPass;) {
    Keep(pace);
    if (CheckAnyInShm() != 0) return 11;
    unsigned ready = batched ? SHMPublishedSlots() : 1;
    if (ready < 1 || ready > 8) return 15;
    for (unsigned k = 0; k < ready; ++k, ++n) {
      const unsigned char* slot = SHMHeadSlotAt(k);
      uint32_t fill = SHMGetSlotFill(slot);
      if (fill != uint32_t(1000 + n * 300)) return 12;
      const unsigned char* data = slot + 8;
      for (size_t i = 0; i < fill; ++i)
        if (data[i] != Pattern(n, i)) return 13;
    }
    if (countdownSlots(ready) != 0) return 14;
  }
  return SHMWaitTimeouts == 0 ? 0 : 16;
}

// Both roles on either side of the fork, with either side the slow one: the
// side that waits is always woken, and no slot is lost, repeated or torn.
TEST_F(Ring, SlotsPassInOrderAcrossFork) {
  struct Case {
    bool producer_is_child;
    Pace producer, consumer;
    bool batched;
  } cases[] = {
      {true, Pace::Fast, Pace::Fast, false},  {false, Pace::Fast, Pace::Fast, false},
      {true, Pace::Slow, Pace::Fast, false},  {false, Pace::Slow, Pace::Fast, false},
      {true, Pace::Fast, Pace::Slow, false},  {false, Pace::Fast, Pace::Slow, false},
      {true, Pace::Fast, Pace::Slow, true},   {false, Pace::Fast, Pace::Fast, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.producer_is_child ? "producer child" : "consumer child")
                                      << (c.producer == Pace::Slow ? ", slow producer" : "")
                                      << (c.consumer == Pace::Slow ? ", slow consumer" : "")
                                      << (c.batched ? ", batched" : ""));
    ASSERT_EQ(SetupShareMemory(home_.path().c_str()), 0);
    Watchdog watch(semid);
    SHMWaitTimeouts = 0;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(c.producer_is_child ? Produce(c.producer) : Consume(c.consumer, c.batched));
    EXPECT_EQ(c.producer_is_child ? Consume(c.consumer, c.batched) : Produce(c.producer), 0);
    EXPECT_EQ(ChildStatus(pid), 0);
    EXPECT_EQ(shmbuff->count, 0);
    EXPECT_EQ(SHMPublishedSlots(), 0u);
    EXPECT_EQ(shmbuff->head, kSlotsToPass % 8);
    EXPECT_EQ(shmbuff->tail, kSlotsToPass % 8);
    EXPECT_EQ(shmbuff->e.ringSleepers, 0u);
    // The hand-off takes no semaphore: the set keeps its initial values.
    EXPECT_EQ(semctl(semid, 0, GETVAL), 0);
    EXPECT_EQ(semctl(semid, 1, GETVAL), 8);
    EXPECT_EQ(semctl(semid, 2, GETVAL), 1);
    EXPECT_EQ(ReleaseIPC(), 0);
  }
}

// A producer killed outright after publishing leaves its slots to the
// consumer, and the ring goes on working.
TEST_F(Ring, ProducerKilledAfterPublishingLeavesItsSlots) {
  ASSERT_EQ(SetupShareMemory(home_.path().c_str()), 0);
  Watchdog watch(semid);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (uint32_t n = 1; n <= 3; ++n) {
      if (getshmbuf() != 0) _exit(1);
      SHMSetSlotFill(SHMTailSlot(), n);
      if (countup() != 0) _exit(2);
    }
    raise(SIGKILL);
  }
  EXPECT_EQ(ChildStatus(pid), 128 + SIGKILL);
  EXPECT_EQ(shmbuff->count, 3);
  for (uint32_t n = 1; n <= 3; ++n) {
    ASSERT_EQ(CheckAnyInShm(), 0);
    EXPECT_EQ(SHMGetSlotFill(SHMHeadSlot()), n);
    EXPECT_EQ(countdown(), 0);
  }
  EXPECT_EQ(getshmbuf(), 0);
  EXPECT_EQ(countup(), 0);
  EXPECT_EQ(CheckAnyInShm(), 0);
  EXPECT_EQ(countdown(), 0);
  EXPECT_EQ(shmbuff->count, 0);
  EXPECT_EQ(countdown(), -1);  // nothing published: nothing to release
}

// A side asleep on a full or an empty ring stops waiting when the ring is
// released by the other process or its semaphore set is removed outright
// (a job aborted while the ring is full, an agent killed in its release).
TEST_F(Ring, WaitsEndWhenTheRingGoesAway) {
  enum End { Released, SetRemoved };
  struct Case {
    bool producer_waits;
    End end;
  } cases[] = {{true, Released}, {false, Released}, {true, SetRemoved}, {false, SetRemoved}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.producer_waits ? "full ring" : "empty ring")
                                      << (c.end == Released ? ", released" : ", set removed"));
    ASSERT_EQ(SetupShareMemory(home_.path().c_str()), 0);
    for (int n = 0; c.producer_waits && n < 8; ++n) ASSERT_TRUE(getshmbuf() == 0 && countup() == 0);
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(done[0]);
      int rc = c.producer_waits ? getshmbuf() : CheckAnyInShm();
      (void)!write(done[1], &rc, sizeof rc);
      _exit(0);
    }
    close(done[1]);
    usleep(50000);  // let it fall asleep (the test holds without it, less sharply)
    int set = semid;
    if (c.end == Released) {
      didno = -1;  // released without ending the child
      EXPECT_EQ(ReleaseIPC(), 0);
    } else {
      ASSERT_EQ(semctl(set, 0, IPC_RMID), 0);
    }
    pollfd pfd{done[0], POLLIN, 0};
    int rc = 99;
    if (poll(&pfd, 1, 20000) == 1) {
      EXPECT_EQ(read(done[0], &rc, sizeof rc), ssize_t(sizeof rc));
    } else {
      ADD_FAILURE() << "still waiting";
      kill(pid, SIGKILL);
    }
    close(done[0]);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(ChildStatus(pid), 0);
    didno = -1;
    ReleaseIPC();
  }
}

TEST_F(Ring, ConsumerOrphanedByItsParentReleasesTheRing) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // The pipeline parent: makes the ring, starts the consumer and dies
    // without releasing anything.
    close(fds[0]);
    if (SetupShareMemory(home_.path().c_str()) != 0) _exit(1);
    // The ids are copied because a release resets shmid and semid to -1, and the consumer still
    // has to look the objects up afterwards.
    int ids[3] = {shmid, semid, 0};
    pid_t consumer = fork();
    if (consumer == 0) {
      // A short pause lets the waiting loop come round quickly and notice that the parent has
      // gone.
      nMsecs = 1;
      ids[2] = CheckAnyInShm();  // nothing ever arrives
      // The two ids are overwritten with 0 or 1 for whether the object still exists, so the same
      // array serves as the consumer's report.
      ids[0] = ShmExists(ids[0]);
      ids[1] = SemExists(ids[1]);
      if (write(fds[1], ids, sizeof ids) != sizeof ids) _exit(2);
      _exit(0);
    }
    ids[2] = consumer;
    // Written before this process exits. The consumer gives up after losing its parent, so the ids
    // come out of the pipe first and the report second.
    if (write(fds[1], ids, sizeof ids) != sizeof ids) _exit(2);
    _exit(0);
  }
  // With the test's own write end closed, the reads below see end of file if both processes die
  // without writing.
  close(fds[1]);
  // The -9 fill makes the checks below fail if no report arrives.
  int ids[3], after[3] = {-9, -9, -9};
  ASSERT_EQ(read(fds[0], ids, sizeof ids), ssize_t(sizeof ids));
  EXPECT_EQ(ChildStatus(parent), 0);
  pollfd pfd{fds[0], POLLIN, 0};
  // The consumer is a grandchild, so waitpid cannot be used for it; the pipe with a limit of 60
  // seconds takes its place.
  if (poll(&pfd, 1, 60000) == 1) {
    EXPECT_EQ(read(fds[0], after, sizeof after), ssize_t(sizeof after));
  } else {
    ADD_FAILURE() << "the orphaned consumer kept waiting";
    kill(ids[2], SIGKILL);
  }
  close(fds[0]);
  EXPECT_EQ(after[2], -1);
  EXPECT_EQ(after[0], 0) << "segment left behind";
  EXPECT_EQ(after[1], 0) << "semaphore set left behind";
  // The ring was made in another process and this one's shmid and semid do not name it, so
  // TearDown would not remove what a failed run leaves.
  if (ShmExists(ids[0])) shmctl(ids[0], IPC_RMID, nullptr);
  if (SemExists(ids[1])) semctl(ids[1], 0, IPC_RMID);
  char m[17], s[17];
  Rec(m, "#m ", ids[0]);
  Rec(s, "#s ", ids[1]);
  EXPECT_EQ(ReadFile(IpcFile()), std::string(m) + s);
}

TEST_F(Ring, CallsWithoutARingFail) {
  // No ring was set up, so the calls have to notice this and return -1, and the slot accessors
  // null, without touching shmbuff.
  EXPECT_EQ(getshmbuf(), -1);
  EXPECT_EQ(countup(), -1);
  EXPECT_EQ(CheckAnyInShm(), -1);
  EXPECT_EQ(countdown(), -1);
  EXPECT_EQ(SHMTailSlot(), nullptr);
  EXPECT_EQ(SHMHeadSlotData(), nullptr);
  EXPECT_EQ(CountMsg(300016), 2);  // countup and countdown log to the file only
}

// ---- Release ----------------------------------------------------------------------------

// A child that ignores SIGTERM is killed after the pause and reaped; one that
// crashed is reaped with its signal.
TEST_F(Ring, ReleaseReapsAStubbornOrCrashedChild) {
  const int savedPause = ReleaseIPCPauseMs;
  ReleaseIPCPauseMs = 200;
  for (int sig : {SIGKILL, SIGSEGV}) {
    SCOPED_TRACE(sig);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      signal(SIGTERM, SIG_IGN);
      signal(SIGSEGV, SIG_DFL);
      (void)!write(ready[1], "r", 1);
      if (sig == SIGSEGV) raise(SIGSEGV);
      for (;;) pause();
    }
    close(ready[1]);
    char b;
    ASSERT_EQ(read(ready[0], &b, 1), 1);  // SIGTERM is ignored from here on
    close(ready[0]);
    didno = child;
    RingChildStatus = -1;
    EXPECT_EQ(ReleaseIPC(), 0);
    EXPECT_EQ(ChildStatus(child), -1) << "left unreaped";
    ASSERT_NE(RingChildStatus, -1);
    EXPECT_TRUE(WIFSIGNALED(RingChildStatus) && WTERMSIG(RingChildStatus) == sig) << RingChildStatus;
  }
  ReleaseIPCPauseMs = savedPause;
}

TEST_F(Ring, ReleaseLeavesNothingBehind) {
  EXPECT_EQ(ReleaseIPC(), 0);  // nothing created yet
  ASSERT_EQ(SetupShareMemory(home_.path().c_str()), 0);
  int m = shmid, s = semid;
  ASSERT_TRUE(ShmExists(m));
  ASSERT_TRUE(SemExists(s));
  bool have_ipcs = IpcsLists("-m", m);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) pause();
  }
  didno = child;
  RingChildStatus = -1;
  EXPECT_EQ(ReleaseIPC(), 0);
  // Reaped, with its end looked at: no zombie left for anyone else.
  EXPECT_EQ(ChildStatus(child), -1);
  EXPECT_EQ(errno, ECHILD);
  ASSERT_NE(RingChildStatus, -1);
  EXPECT_TRUE(WIFSIGNALED(RingChildStatus) && WTERMSIG(RingChildStatus) == SIGTERM);
  EXPECT_EQ(didno, -1);
  EXPECT_EQ(shmid, -1);
  EXPECT_EQ(semid, -1);
  EXPECT_EQ(shmbuff, nullptr);
  EXPECT_FALSE(ShmExists(m));
  EXPECT_FALSE(SemExists(s));
  if (have_ipcs) {
    EXPECT_FALSE(IpcsLists("-m", m));
    EXPECT_FALSE(IpcsLists("-s", s));
  }
  char lm[17], ls[17];
  Rec(lm, "#m ", m);
  Rec(ls, "#s ", s);
  EXPECT_EQ(ReadFile(IpcFile()), std::string(lm) + ls);

  EXPECT_EQ(ReleaseIPC(), 0);  // twice is harmless
  EXPECT_EQ(ReadFile(IpcFile()), std::string(lm) + ls);

  // The next ring reuses the cleared lines.
  ASSERT_EQ(SetupShareMemory(home_.path().c_str()), 0);
  Rec(lm, "m  ", shmid);
  Rec(ls, "s  ", semid);
  EXPECT_EQ(ReadFile(IpcFile()), std::string(lm) + ls);
}

// ---- Objects left by agents that are gone ------------------------------------------------

// Makes an object of the ring's shape in a process that then ends (and is
// reaped), as a killed agent leaves it. `mode` 0600 is ours.
int MadeByAnEndedProcess(char kind, int mode) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    int id;
    if (kind == 'm') {
      // The size of a ring with two slots: 4104 + 2 * 16392 = 36888 bytes.
      id = shmget(IPC_PRIVATE, 4104 + 2 * 16392, IPC_CREAT | mode);
    } else {
      id = semget(IPC_PRIVATE, 4, IPC_CREAT | mode);
      // The state of an idle ring with two slots: none published, two free, and the last two
      // semaphores at 1.
      unsigned short init[4] = {0, 2, 1, 1};
      if (id >= 0) semctl(id, 0, SETALL, init);
    }
    (void)!write(fds[1], &id, sizeof id);
    _exit(0);
  }
  int id = -1;
  if (read(fds[0], &id, sizeof id) != sizeof id) id = -1;
  close(fds[0]);
  close(fds[1]);
  // Until it is reaped, a zombie still answers kill(pid, 0) as an existing process, so the wait
  // has to come before the id is handed out.
  ChildStatus(pid);
  return id;
}

void Remove(char kind, int id) {
  // Negative ids come from a failed creation and are skipped.
  if (id < 0) return;
  if (kind == 'm') shmctl(id, IPC_RMID, nullptr);
  else semctl(id, 0, IPC_RMID);
}

bool Exists(char kind, int id) { return kind == 'm' ? ShmExists(id) : SemExists(id); }

TEST_F(Ring, ReclaimRemovesOnlyWhatNobodyCanStillUse) {
  // Set by hand because no SetupShareMemory runs in this test, and the registration calls work on
  // the file named here.
  snprintf(IPCFILE, sizeof IPCFILE, "%s", IpcFile().c_str());
  // A process that stays alive for the whole test, attached where a case says.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  enum Setup { EndedOwner, ForeignMode, LiveAttacher, LiveCreator, RecordOnly };
  struct Case {
    const char* what;
    char kind;
    Setup setup;
    bool removed;
  } cases[] = {
      {"segment of an ended agent", 'm', EndedOwner, true},
      {"semaphore set of an ended agent", 's', EndedOwner, true},
      {"segment that is not of our shape", 'm', ForeignMode, false},
      {"set that is not of our shape", 's', ForeignMode, false},
      {"segment a live process has attached", 'm', LiveAttacher, false},
      {"set a live process last used", 's', LiveAttacher, false},
      {"segment just made by a live agent", 'm', LiveCreator, false},
      {"set just made by a live agent", 's', LiveCreator, false},
      {"record of an object already gone", 'm', RecordOnly, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting without a file means that the single line compared below belongs to this case.
    unlink(IPCFILE);
    int id = -1;
    pid_t live = -1;
    switch (c.setup) {
      case EndedOwner: id = MadeByAnEndedProcess(c.kind, 0600); break;
      case ForeignMode: id = MadeByAnEndedProcess(c.kind, 0644); break;
      case RecordOnly:
        id = MadeByAnEndedProcess(c.kind, 0600);
        // The object is removed before its id is registered, which leaves a record that points at
        // nothing.
        Remove(c.kind, id);
        break;
      case LiveCreator:
        // Made by the test process itself, so the creator is alive although nobody has attached or
        // used the object yet.
        id = c.kind == 'm' ? shmget(IPC_PRIVATE, 4104 + 2 * 16392, IPC_CREAT | 0600)
                           : semget(IPC_PRIVATE, 4, IPC_CREAT | 0600);
        if (c.kind == 's') {
          unsigned short init[4] = {0, 2, 1, 1};
          semctl(id, 0, SETALL, init);
        }
        break;
      case LiveAttacher:
        id = MadeByAnEndedProcess(c.kind, 0600);
        live = fork();
        if (live == 0) {
          if (c.kind == 'm') shmat(id, nullptr, 0);
          else {
            // Taking and returning semaphore 3 leaves its value at 1 but records this process as
            // the last one to operate on it. Both operations carry SEM_UNDO, so their undo amounts
            // cancel out.
            sembuf op{3, -1, SEM_UNDO};
            semop(id, &op, 1);
            op.sem_op = 1;
            semop(id, &op, 1);
          }
          char x = 1;
          (void)!write(go[1], &x, 1);
          pause();
          _exit(0);
        }
        char x;
        // Waits for the child's byte, sent after the attach or the semaphore operations, so that
        // reclaiming cannot run ahead of them.
        ASSERT_EQ(read(go[0], &x, 1), 1);
        break;
    }
    ASSERT_GE(id, 0);
    ASSERT_EQ(RegisterIPC(c.kind, id), 0);
    // The result counts removed objects. The record of an object already gone gives 0, yet its
    // line is still marked as cleared.
    EXPECT_EQ(ReclaimOrphanedIPC(), c.removed ? 1 : 0);
    const bool stillThere = Exists(c.kind, id);
    EXPECT_EQ(stillThere, !c.removed && c.setup != RecordOnly);
    char rec[17];
    // Builds the expected line start: "m  " for an object left in place, "#m " for a cleared
    // record, and likewise with 's'.
    const char head[] = {stillThere ? c.kind : '#', stillThere ? ' ' : c.kind, ' ', 0};
    Rec(rec, head, id);
    EXPECT_EQ(ReadFile(IPCFILE), rec);
    if (live > 0) {
      // The live process has to outlast the checks above; for an attached segment its end also
      // lets the removal below take full effect.
      kill(live, SIGKILL);
      ChildStatus(live);
    }
    Remove(c.kind, id);
  }
  close(go[0]);
  close(go[1]);
}

// ---- Registration file ------------------------------------------------------------------

TEST_F(Ring, RegistrationRecordsAreWrittenAndCleared) {
  // A new record takes the first '#' line or goes at the end. A blank line is too short to hold 16
  // bytes, and writing there would run into the next record. Clearing overwrites the first two
  // bytes in place, so "m 42" becomes "#m42" and the length stays. Both kind and id must match.
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file
    bool reg;
    char kind;
    int id;
    const char* after;  // nullptr: still no file
  } cases[] = {
      {"new file", "", true, 'm', 123, "m       123    \n"},
      {"cleared line reused", "m         1    \n#s        5    \n", true, 's', 77,
       "m         1    \ns        77    \n"},
      {"first free line reused", "#m        2    \n#s        3    \n", true, 'q', 9,
       "q         9    \n#s        3    \n"},
      {"live lines kept", "m         1    \n", true, 's', 2, "m         1    \ns         2    \n"},
      {"short free line not overwritten", "\nm         1    \n", true, 's', 2,
       "\nm         1    \ns         2    \n"},
      {"unterminated last line", "m         1", true, 's', 2, "m         1\ns         2    \n"},
      {"wide identifier keeps 16 bytes", "", true, 'm', 1234567890, "m  1234567890  \n"},
      {"clear", "m         1    \ns         1    \n", false, 's', 1, "m         1    \n#s        1    \n"},
      {"clear wide identifier", "m  1234567890  \n", false, 'm', 1234567890, "#m 1234567890  \n"},
      {"clear foreign shape", "m 42\n", false, 'm', 42, "#m42\n"},
      {"clear unknown id", "m         1    \n", false, 'm', 2, "m         1    \n"},
      {"clear other kind", "m         1    \n", false, 's', 1, "m         1    \n"},
      {"clear without file", nullptr, false, 'm', 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(IpcFile().c_str());
    // An empty string still creates an empty file; nullptr leaves the file absent.
    if (c.before) WriteFile(IpcFile(), c.before);
    snprintf(IPCFILE, sizeof IPCFILE, "%s", IpcFile().c_str());
    EXPECT_EQ(c.reg ? RegisterIPC(c.kind, c.id) : ClearIPCFile(c.kind, c.id), 0);
    if (c.after)
      EXPECT_EQ(ReadFile(IpcFile()), c.after);
    else
      EXPECT_FALSE(dztest::FileExists(IpcFile()));
  }
}

TEST_F(Ring, RegistrationFileThatCannotBeOpened) {
  // The parent directory does not exist, so registering cannot create the file and fails with one
  // message.
  snprintf(IPCFILE, sizeof IPCFILE, "%s", (home_ / "missing/uag.ipc").c_str());
  EXPECT_EQ(RegisterIPC('m', 1), -1);
  EXPECT_EQ(CountMsg(300008), 1);
  EXPECT_EQ(ClearIPCFile('m', 1), 0);  // an absent file has nothing to clear
  snprintf(IPCFILE, sizeof IPCFILE, "%s", (home_ / "logs").c_str());  // a directory
  // A directory exists but cannot be opened for writing, so this is reported as a failure, unlike
  // the absent file above.
  EXPECT_EQ(ClearIPCFile('m', 1), -1);
}

// ---- Segment sizing -------------------------------------------------------------------------

size_t g_limit = 0;      // largest segment the imitated system accepts
int g_other_errno = 0;   // fail every call with this instead
// Calls are counted from 1: a limit of 1 fails the first request, a limit of 2 lets the first
// succeed and fails the next.
int g_fail_from_call = 0, g_calls = 0;
std::vector<int> g_created;

int LimitedShmGet(key_t key, size_t size, int flags) {
  ++g_calls;
  if (g_other_errno && g_calls >= g_fail_from_call) {
    errno = g_other_errno;
    return -1;
  }
  if (size > g_limit) {
    // shmget reports a size above the system's limit with EINVAL, the error that makes the set-up
    // try a smaller ring.
    errno = EINVAL;
    return -1;
  }
  int id = shmget(key, size, flags);
  // Records each segment really made, including those created during sizing, so the test can check
  // afterwards that none remains.
  if (id >= 0) g_created.push_back(id);
  return id;
}

TEST_F(Ring, SegmentSizeIsLoweredToWhatTheSystemAccepts) {
  // The count is first cut to 1024 and then lowered by 2 until a segment fits. With room for 101
  // slots, 1024 comes down to 100; with room for 4, an odd 9 goes 7, 5, 3. Errors other than
  // EINVAL stop at once and leave the count alone. A result of -2 means that sizing worked and the
  // creation after it failed.
  struct Case {
    const char* name;
    uint16_t max_packet;
    int slots_fitting;  // 0: nothing fits
    int other_errno, fail_from_call;
    int setup_result;
    uint16_t final_max;
    int message;
  } cases[] = {
      {"fits at once", 1024, 1024, 0, 0, 0, 1024, 0},
      {"capped at 1024", 2000, 1024, 0, 0, 0, 1024, 0},
      {"lowered in steps of 2", 1024, 101, 0, 0, 0, 100, 0},
      {"odd count", 9, 4, 0, 0, 0, 3, 0},
      {"nothing fits", 1024, 0, 0, 0, -1, 0, 300048},
      {"other error", 128, 128, ENOSPC, 1, -1, 128, 300012},
      {"creation fails after sizing", 128, 128, ENOMEM, 2, -2, 128, 300012},
  };
  ShmGetCall = LimitedShmGet;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_msgs.clear();
    g_created.clear();
    g_calls = 0;
    g_other_errno = c.other_errno;
    g_fail_from_call = c.fail_from_call;
    // Exactly the segment size for the stated number of slots, so one slot more is refused. The
    // 1000 is smaller than the 4104 bytes in front of the slots, so no ring fits.
    g_limit = c.slots_fitting ? SHMSlotStride() * c.slots_fitting + 4104 : 1000;
    Max_Packet = c.max_packet;
    int r = SetupShareMemory(home_.path().c_str());
    EXPECT_EQ(r, c.setup_result);
    // A final count of 0 in the table means that the value is not checked.
    if (c.final_max) {
      EXPECT_EQ(Max_Packet, c.final_max);
    }
    if (r == 0) {
      EXPECT_EQ(WATER_MARK, c.final_max * 9 / 10);
      shmid_ds ds;
      ASSERT_EQ(shmctl(shmid, IPC_STAT, &ds), 0);
      EXPECT_EQ(ds.shm_segsz, SHMSegmentSize());
    }
    if (c.message) {
      EXPECT_EQ(CountMsg(c.message), 1);
    }
    ReleaseIPC();
    for (int id : g_created) EXPECT_FALSE(ShmExists(id)) << "segment " << id << " left behind";
  }
}

// ---- Helpers ----------------------------------------------------------------------------------

TEST_F(Ring, CheckLockAgainstALockHeldElsewhere) {
  std::string path = home_ / "locked";
  WriteFile(path, "data");
  std::string free_path = home_ / "free";
  WriteFile(free_path, "data");

  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  // The lock has to be held by another process, because record locks do not conflict within the
  // process that owns them.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = open(path.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    // Start and length stay 0 from the initialisation, which locks the whole file however long it
    // grows.
    fl.l_whence = SEEK_SET;
    char c = fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    // Blocks until the test writes its byte, which keeps the lock held through the whole table.
    if (read(done[0], &c, 1) < 0) _exit(1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  int fd = open(path.c_str(), O_RDWR);
  int ffd = open(free_path.c_str(), O_RDWR);
  struct Case {
    const char* name;
    // The result is 0 for a free file, -2 for one locked elsewhere and -1 for an error. With three
    // retries a locked file logs message 280281 three times, while a single try logs nothing.
    int fd, type, retries, interval, expect, tries_logged;
  } cases[] = {
      {"single try, locked", fd, F_RDLCK, 0, 0, -2, 0},
      {"retries, locked", fd, F_WRLCK, 3, 0, -2, 3},
      {"single try, free", ffd, F_RDLCK, 0, 0, 0, 0},
      {"retries, free", ffd, F_WRLCK, 3, 0, 0, 0},
      {"bad descriptor", 999, F_RDLCK, 2, 0, -1, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    g_msgs.clear();
    EXPECT_EQ(check_lock(k.fd, k.type, k.retries, k.interval), k.expect);
    EXPECT_EQ(CountMsg(280281), k.tries_logged);
  }
  if (write(done[1], "x", 1) != 1) ADD_FAILURE();
  EXPECT_EQ(ChildStatus(pid), 0);
  // The kernel drops a process's record locks when it ends, so the same descriptor that gave -2
  // now gives 0.
  EXPECT_EQ(check_lock(fd, F_WRLCK, 0, 0), 0);  // released with the holder
  close(fd);
  close(ffd);
  for (int p : {ready[0], ready[1], done[0], done[1]}) close(p);
}

TEST_F(Ring, CreatFileSetsTheSharedModeAndKeepsContent) {
  std::string path = home_ / "logs/new.ipc";
  // The strict mask shows that 0660 is set on the file explicitly; the old mask is put back
  // afterwards.
  mode_t old = umask(077);
  EXPECT_EQ(creat_file(path.c_str()), 0);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  WriteFile(path, "m         1    \n");
  // A second call on an existing file must not truncate it, or the registrations of other agents
  // would be lost.
  EXPECT_EQ(creat_file(path.c_str()), 0);
  EXPECT_EQ(ReadFile(path), "m         1    \n");

  EXPECT_EQ(creat_file((home_ / "missing/x").c_str()), -1);
  EXPECT_EQ(CountMsg(300007), 1);
}

}  // namespace
