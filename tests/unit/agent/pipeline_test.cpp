/*
 * Exercises the agent's send path and whole jobs, with the test holding the server's end of the
 * connection. Packets go into a shared-memory ring that a forked sender child empties onto the
 * socket, and the received bytes are split back into packets by their headers. Whole jobs run in
 * another forked child: the script and the server's answers are written first, and the exit
 * status, packets and log are collected once that child has ended. The ring ids and the sender's
 * pid are globals, so what a job child sets in them stays in that child.
 */
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "agent/dispatcher.h"
#include "agent/pipelines.h"
#include "agent/startup.h"
#include "backup/job_state.h"
#include "common/byteorder.h"
#include "common/settings.h"
#include "net/jobscript_encode.h"
#include "net/packet.h"
#include "net/shm_ring.h"
#include "support/test_support.h"
#include "unit/backup_driver/walk_doubles.h"
#include "unit/net/net_fixture.h"

namespace {

using nettest::Packet;

// Every packet waiting on the server's side, without blocking.
std::vector<Packet> Drain(int fd) {
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // Zero (closed) and an error (nothing waiting) both end the read, so a packet sent later is
    // missed: wait for the sending process first.
    if (n <= 0) break;
    bytes.append(buf, size_t(n));
  }
  std::vector<Packet> out;
  size_t at = 0;
  while (at + TLI_HEADER_SIZE <= bytes.size()) {
    Packet p;
    p.h = UnpackTliHeader(reinterpret_cast<const unsigned char*>(bytes.data() + at));
    // Stream data carries a 32-bit length with its upper half in status: status 1 and blkOffset 16
    // give 65552 bytes. For other commands status is no part of the length.
    uint32_t len = uint32_t(p.h.status) << 16 | p.h.blkOffset;
    if (p.h.command != TLI_WRITE_STREAM_DATA) len = p.h.blkOffset;
    at += TLI_HEADER_SIZE;
    p.payload = bytes.substr(at, len);
    at += len;
    out.push_back(p);
  }
  return out;
}

// Asks the kernel by id, so it works on ids created by another process. A negative id counts as
// gone, so a caller must check separately that the object was ever created.
bool IpcGone(int shm, int sem) {
  struct shmid_ds ds;
  bool shmGone = shm < 0 || shmctl(shm, IPC_STAT, &ds) != 0;
  bool semGone = sem < 0 || semctl(sem, 0, GETVAL) == -1;
  return shmGone && semGone;
}

class Pipeline : public nettest::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    snprintf(PKGDIR, sizeof PKGDIR, "%s", home_.path().c_str());
    mkdir((home_ / "logs").c_str(), 0755);
    ReleaseIPCPauseMs = 50;
    Max_Packet = 8;
    SHMSlotSize = 65536;
    g_walk = WalkRecord{};
  }
  void TearDown() override {
    // The shortened pause is a global, so it is put back for tests that run later in the same
    // process.
    ReleaseIPCPauseMs = 3000;
    NetTest::TearDown();
  }
};

TEST_F(Pipeline, TheSenderChildForwardsEveryPackedPacketInOrder) {
  ASSERT_EQ(SetupShareMemory(home_.path().c_str()), 0) << Log();
  const int shm = shmid, sem = semid;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With the default action SIGTERM kills the sender outright, which the WTERMSIG check at the
    // end depends on.
    signal(SIGTERM, SIG_DFL);
    _exit(paraSendDaemon(tcpfd2) != 0 ? 255 : 1);
  }
  didno = child;

  STATISTICS_BLOCK stats{};
  KVN_s = &stats;
  SetCurMode(CUR_MODE_BACKUP);
  SetShareMemoryMode(1);
  shmbuff->e.BKStartAccumulate = 1;
  // Packets of different sizes, enough to fill several slots.
  std::vector<std::string> payloads;
  // Sizes run from 1000 to 57000 bytes, 261000 in all, or nearly four slots of 65536. Each payload
  // has its own letter, so swapped packets show up, and each length fits in blkOffset alone.
  for (int i = 0; i < 9; ++i) payloads.push_back(std::string(size_t(1000 + i * 7000), char('a' + i)));
  for (auto& p : payloads) ASSERT_EQ(cmd_and_data(TLI_MOF, p.data(), p.size(), TLI_DEV_DATA), 0);
  ASSERT_EQ(countup(), 0);
  SetShareMemoryMode(0);
  size_t total = 0;
  for (auto& p : payloads) total += TLI_HEADER_SIZE + p.size();
  std::string stream = nettest::ReadExactly(peer(), total);
  ASSERT_EQ(stream.size(), total);
  while (shmbuff->count > 0) usleep(10000);
  EXPECT_TRUE(Drain(peer()).empty()) << "nothing beyond the packets";

  std::vector<Packet> got;
  for (size_t at = 0; at < stream.size();) {
    Packet p;
    p.h = UnpackTliHeader(reinterpret_cast<const unsigned char*>(stream.data() + at));
    p.payload = stream.substr(at + TLI_HEADER_SIZE, p.h.blkOffset);
    at += TLI_HEADER_SIZE + p.h.blkOffset;
    got.push_back(p);
  }
  ASSERT_EQ(got.size(), payloads.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].h.command, TLI_MOF);
    EXPECT_EQ(got[i].payload, payloads[i]) << "packet " << i;
    if (i) {
      // The cast keeps the difference right when the 16-bit number wraps: 0 after 65535 still
      // gives 1.
      EXPECT_EQ(uint16_t(got[i].h.sequenceNo - got[i - 1].h.sequenceNo), 1);
    }
  }

  // The statistics block is a local of this test, so the global must not keep pointing at it.
  KVN_s = nullptr;
  SetCurMode(0);
  // Preset to -1 so that a release which never stores a status fails the check below.
  RingChildStatus = -1;
  ASSERT_EQ(ReleaseIPC(), 0);
  const int st = RingChildStatus;
  EXPECT_TRUE(st != -1 && WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << "the release ends and reaps the sender";
  // An error here means no such child is left; 0 would mean it still runs, and its pid that nobody
  // had reaped it.
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1) << "left unreaped";
  EXPECT_TRUE(IpcGone(shm, sem));
}

TEST(DispUPath, ShortensTheDirectoryForTheReportFields) {
  std::string longDir = "/" + std::string(100, 'd') + "/tail";
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/file", "/"},
      {"/usr/lib/x.so", "/usr/lib"},
      {longDir + "/name", std::string("/") + std::string(29, 'd') + "...." + std::string(40, 'd') + "/tail"},
  };
  for (const Case& c : cases) {
    char dst[80] = "unchanged";
    disp_u_path(dst, c.path.c_str());
    EXPECT_EQ(std::string(dst), c.want) << c.path;
  }
  char dst[80] = "unchanged";
  disp_u_path(dst, "noslash");
  EXPECT_STREQ(dst, "unchanged");
}

// ---- Whole jobs in a child process that plays the agent -----------------------------------

struct JobOutcome {
  int status = -1;
  std::vector<Packet> packets;
  std::string log;
};

class Dispatch : public Pipeline {
 protected:
  // The script of a backup job of one disk (a temporary directory).
  jse::JobScriptDesc BackupJob(uint16_t jobType, uint32_t mode, uint32_t diskOptions) {
    jse::JobScriptDesc d;
    d.common.jobType = jobType;
    d.common.mode = mode;
    jse::JobRecordDesc j;
    j.rec.usJobType = jobType;
    jse::NodeDesc n;
    n.nodeName = "node1";
    n.rec.usDeviceType = 0;
    jse::DiskDesc disk;
    disk.diskName = src_.path();
    disk.rec.fOptions = diskOptions;
    n.disks = {disk};
    j.sources = {n};
    j.ex = KVQJDTEX{};
    d.jobRecord = j;
    return d;
  }

  // Sends the script and the server's later answers, then runs the agent as
  // main does in a child and collects what the server received.
  JobOutcome Run(const jse::JobScriptDesc& d, const std::vector<uint8_t>& answers, void (*before)() = nullptr) {
    std::vector<uint8_t> out;
    std::string why;
    EXPECT_TRUE(jse::EncodeJobScript(d, out, &why)) << why;
    out.insert(out.end(), answers.begin(), answers.end());
    nettest::WriteAll(peer(), out.data(), out.size());
    // Only the sending direction is closed, so the agent meets end of input after the answers
    // while its own packets can still be read.
    shutdown(peer(), SHUT_WR);  // the server closes after its answers
    pid_t p = fork();
    if (p == 0) {
      signal(SIGTERM, cleanup);
      // Runs after the fork, so globals set by the hook need no reset in the test process.
      if (before) before();
      pushAgent();
      // No _exit follows, so cleanup has to end the process; otherwise the child would run on into
      // the parent's code.
      cleanup(0);
    }
    JobOutcome o;
    // Waiting comes before Drain, which does not block and would miss packets still to be sent.
    o.status = nettest::ChildStatus(p);
    o.packets = Drain(peer());
    o.log = Log();
    return o;
  }

  static std::vector<uint8_t> AckEoj() {
    std::vector<uint8_t> a;
    TLI_HEADER h{};
    h.command = TLI_ACK_EOJ;
    AppendTliPacket(a, h, nullptr, 0);
    return a;
  }

  static bool Sent(const JobOutcome& o, uint8_t cmd) {
    for (auto& p : o.packets)
      if (p.h.command == cmd) return true;
    return false;
  }

  dztest::TempDir src_;
};

TEST_F(Dispatch, AJobOfANonWorkingTypeSendsNothing) {
  jse::JobScriptDesc d = BackupJob(4, 0, 0);
  JobOutcome o = Run(d, {});
  EXPECT_EQ(o.status, EXIT_AGENT_DONE);
  EXPECT_TRUE(o.packets.empty());
}

TEST_F(Dispatch, AnUnknownBackupModeIsReportedAndNothingIsBackedUp) {
  JobOutcome o = Run(BackupJob(1, 2, 0), {});
  EXPECT_EQ(o.status, EXIT_AGENT_DONE);
  EXPECT_NE(o.log.find("MSG280186"), std::string::npos);
  EXPECT_TRUE(o.packets.empty());
}

TEST_F(Dispatch, ARefusedDatabaseBackupAbandonsTheJob) {
  JobOutcome o = Run(BackupJob(1, 0, 0), AckEoj(), [] { doing_db_backup = 53; });
  EXPECT_EQ(o.status, EXIT_AGENT_DONE);
  EXPECT_NE(o.log.find("MSG280240"), std::string::npos);
  EXPECT_TRUE(Sent(o, TLI_KVN_ABORT));
  EXPECT_FALSE(Sent(o, TLI_EOJ));
}

TEST_F(Dispatch, ASuspendedDiskEndsTheJobNormallyThroughThePipeline) {
  JobOutcome o = Run(BackupJob(1, 0, 0x1), AckEoj());
  EXPECT_EQ(o.status, EXIT_AGENT_DONE);
  EXPECT_NE(o.log.find("MSG280140"), std::string::npos) << o.log;
  ASSERT_TRUE(Sent(o, TLI_EOJ));
  for (auto& p : o.packets)
    if (p.h.command == TLI_EOJ) {
      // The count is a big-endian 32-bit value at offset 8, so bytes 8 to 11 must exist.
      ASSERT_GE(p.payload.size(), 12u);
      EXPECT_EQ(dz::get_be32(reinterpret_cast<const uint8_t*>(p.payload.data()) + 8), 1u) << "one suspended disk";
    }
  EXPECT_NE(o.log.find("MSG280001"), std::string::npos) << "the common exit ran";
}

// The estimate stand-in plays the disturbance: the sender dies, or the agent
// is told to stop, while a session is being prepared.
void KillSenderDuringEstimate() {
  g_walk.estimateHook = [] {
    kill(didno, SIGKILL);
    // Waits up to 5 seconds in short naps, so a handled signal cuts one nap short and not the
    // whole wait.
    for (int i = 0; i < 50; ++i) usleep(100000);
  };
}
void TerminateDuringEstimate() {
  g_walk.estimateHook = [] {
    // The ids exist only in the job's process, so they are left in a file for the test, and before
    // the signal, as nothing after it is sure to run.
    FILE* f = fopen((std::string(PKGDIR) + "/ids").c_str(), "w");
    if (f) {
      fprintf(f, "%d %d\n", shmid, semid);
      fclose(f);
    }
    kill(getpid(), SIGTERM);
    for (int i = 0; i < 50; ++i) usleep(100000);
  };
}

TEST_F(Dispatch, TheDeathOfTheSenderEndsTheAgent) {
  JobOutcome o = Run(BackupJob(1, 0, 0), AckEoj(), KillSenderDuringEstimate);
  EXPECT_EQ(o.status, EXIT_AGENT_DONE);
  EXPECT_NE(o.log.find("MSG300137"), std::string::npos) << o.log;
  EXPECT_FALSE(Sent(o, TLI_EOJ));
}

TEST_F(Dispatch, SigtermEndsTheJobAndLeavesNoIpcObject) {
  JobOutcome o = Run(BackupJob(1, 0, 0), AckEoj(), TerminateDuringEstimate);
  EXPECT_EQ(o.status, EXIT_AGENT_DONE);
  int shm = -1, sem = -1;
  FILE* f = fopen((home_ / "ids").c_str(), "r");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fscanf(f, "%d %d", &shm, &sem), 2);
  fclose(f);
  // IpcGone accepts a negative id, so this shows that a segment really existed before it was
  // removed.
  EXPECT_GE(shm, 0);
  EXPECT_TRUE(IpcGone(shm, sem));
  EXPECT_FALSE(Sent(o, TLI_EOJ));
}

}  // namespace
