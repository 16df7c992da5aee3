// Exact-length transfers, failures, the stall watch and its SIGUSR1 notices,
// poll back-off and socket buffer sizing.
#include "net/socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "net_fixture.h"

namespace {

using nettest::ChildStatus;
using nettest::NetTest;
using nettest::ReadExactly;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // The first term alone repeats after 256 bytes. Adding i / 977 shifts the sequence every 977
  // bytes, so a block that arrives displaced by a multiple of 256 does not go unnoticed.
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + i / 977) & 0xFF);
  return s;
}

struct Flavour {
  const char* name;
  int mode;  // for SetSendRecvFunction
  SendFunction send;
  RecvFunction recv;
};
const Flavour kFlavours[] = {
    {"blocking", 1, blockSend, blockRecv},
    {"nonblocking", 0, nonblockSend, nonblockRecv},
};

int ProcInt(const char* path) {
  std::ifstream in(path);
  // Stays -1 if the file cannot be opened, which the callers' size checks treat as a limit that is
  // too small.
  int v = -1;
  in >> v;
  return v;
}

using SocketLayer = NetTest;

TEST_F(SocketLayer, SetSendRecvFunctionSelectsThePair) {
  struct Case {
    int mode;
    SendFunction send;
    RecvFunction recv;
  };
  // Start from the non-blocking pair so that "changes nothing" is visible.
  const Case cases[] = {{1, blockSend, blockRecv},       {0, nonblockSend, nonblockRecv},
                        {7, nonblockSend, nonblockRecv}, {2, blockSend, blockRecv},
                        {-1, blockSend, blockRecv},      {0, nonblockSend, nonblockRecv},
                        {3, blockSend, blockRecv}};
  SetSendRecvFunction(0);
  for (const Case& c : cases) {
    SetSendRecvFunction(c.mode);
    EXPECT_EQ(Send, c.send) << "mode " << c.mode;
    EXPECT_EQ(Receive, c.recv) << "mode " << c.mode;
  }
}

// A megabyte through a reader in another process, in both flavours: every byte
// arrives in order although both sides move it in many partial transfers.
TEST_F(SocketLayer, LargeTransferArrivesWholeInBothFlavours) {
  const std::string data = Pattern(1 << 20);
  for (const Flavour& f : kFlavours) {
    SCOPED_TRACE(f.name);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The reader is filled with bytes unlike the pattern. Its exit status separates a failed
      // receive (2) from wrong content (3).
      std::string got(data.size(), 'x');
      int rc = f.recv(sv_[1], got.data(), got.size());
      _exit(rc != 0 ? 2 : got == data ? 0 : 3);
    }
    // The child has to read at the same time, because a megabyte does not fit into the socket's
    // buffers and the send would not finish alone.
    EXPECT_EQ(f.send(sv_[0], data.data(), data.size()), 0);
    EXPECT_EQ(ChildStatus(pid), 0);
  }
}

TEST_F(SocketLayer, PeerThatClosesFailsEitherReceive) {
  for (const Flavour& f : kFlavours) {
    SCOPED_TRACE(f.name);
    ClearLog();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Three of the eight requested bytes arrive and then end of file, so the exact-length receive
    // cannot be satisfied and returns 100.
    ASSERT_EQ(write(sv[1], "abc", 3), 3);
    close(sv[1]);
    char buf[8];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(f.recv(sv[0], buf, sizeof buf), 100);
    // The fourth byte was 'x' before the call. Finding NUL there shows that the buffer was
    // cleared, and the three bytes received before the failure are kept.
    EXPECT_EQ(std::string(buf, 4), std::string("abc\0", 4)) << "the buffer is cleared before reading";
    EXPECT_TRUE(Logged(300204)) << Log();
    close(sv[0]);
  }
}

TEST_F(SocketLayer, SendToAClosedPeerFails) {
  for (const Flavour& f : kFlavours) {
    SCOPED_TRACE(f.name);
    ClearLog();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    EXPECT_EQ(f.send(sv[0], "hello", 5), 100);
    EXPECT_TRUE(Logged(300026)) << Log();
    close(sv[0]);
  }
}

// A failed transfer of a job that writes through a local device agent also
// tells the device agent to abort.
int g_device_cmd = -1;
std::string g_device_data;
TEST_F(SocketLayer, FailedTransferOfALocalJobAbortsTheDeviceAgent) {
  // Lambdas without captures convert to plain function pointers, so what they see is passed out
  // through the two globals above.
  LocalLinkOps ops{};
  ops.is_local_job = [] { return 1; };
  ops.cmd_and_data = [](int cmd, void* data, int len) {
    g_device_cmd = cmd;
    g_device_data.assign(static_cast<char*>(data), size_t(len));
    return 0;
  };
  SetLocalLinkOps(&ops);
  close(sv_[1]);
  sv_[1] = -1;
  char buf[4];
  EXPECT_EQ(blockRecv(sv_[0], buf, sizeof buf), 100);
  EXPECT_EQ(g_device_cmd, 6);
  EXPECT_EQ(g_device_data, "  ");
  // Reset so that the check after the send cannot pass on the command left by the receive.
  g_device_cmd = -1;
  EXPECT_EQ(blockSend(sv_[0], "x", 1), 100);
  EXPECT_EQ(g_device_cmd, 6);
}

// ---- Stall watch -------------------------------------------------------------

std::atomic<int> g_usr1{0};
void CountUsr1(int sig) {
  // Counts first and then hands the signal on to the handler under test, which toggles G_SLEEP.
  // The counter is atomic because the handler can interrupt the test at any point.
  g_usr1.fetch_add(1);
  StallNoticeHandler(sig);
}

bool WaitFor(const std::function<bool()>& done, int seconds = 30) {
  // The steady clock keeps the limit right when the system time is changed.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class StallWatch : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    g_usr1 = 0;
    struct sigaction sa {};
    sa.sa_handler = CountUsr1;
    sigemptyset(&sa.sa_mask);
    // Lets system calls such as the waitpid in ChildStatus resume after the notice, where they
    // could otherwise fail with EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, &previous_);
    // Small socket buffers, so that a megabyte cannot be parked in them.
    int small = 4096;
    for (int fd : sv_) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
  }
  void TearDown() override {
    sigaction(SIGUSR1, &previous_, nullptr);
    NetTest::TearDown();
  }
  struct sigaction previous_ {};
};

TEST_F(StallWatch, BlockedSenderTellsItsParentAndAgainWhenDataFlows) {
  const std::string data = Pattern(1 << 20);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The third argument is the long limit; 3600 seconds keeps it out of reach here, while the
    // next test passes 1 and sees the send fail.
    SetStallWatch(1, 0, 3600);
    _exit(blockSend(sv_[0], data.data(), data.size()));
  }
  // The server takes nothing until the sender has reported the stall.
  ASSERT_TRUE(WaitFor([] { return g_usr1 >= 1; })) << "no stall notice";
  // One stall gives one notice, however long the sender stays blocked.
  EXPECT_EQ(g_usr1, 1);
  EXPECT_EQ(G_SLEEP, 1);
  // Draining the socket lets the sender go on, which produces the second notice.
  EXPECT_EQ(ReadExactly(sv_[1], data.size()), data);
  EXPECT_EQ(ChildStatus(pid), 0);
  ASSERT_TRUE(WaitFor([] { return g_usr1 >= 2; })) << "no notice that data flows again" << Log();
  EXPECT_EQ(g_usr1, 2);
  // The second notice toggles the flag back, so the parent no longer regards its child as stalled.
  EXPECT_EQ(G_SLEEP, 0);
  EXPECT_TRUE(Logged(300035)) << Log();
  EXPECT_TRUE(Logged(300202)) << Log();
  EXPECT_TRUE(Logged(300036)) << Log();
}

TEST_F(StallWatch, SendFailsWhenTheLongStallExpires) {
  const std::string data = Pattern(1 << 20);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SetStallWatch(1, 0, 1);
    _exit(blockSend(sv_[0], data.data(), data.size()));
  }
  // The child exits with blockSend's own result, so 100 here is the failed send.
  EXPECT_EQ(ChildStatus(pid), 100);
  EXPECT_EQ(g_usr1, 1);
  EXPECT_TRUE(Logged(300030)) << Log();
  // The data did not start to flow again, so the "moving again" message must be absent, just as
  // there was no second notice.
  EXPECT_FALSE(Logged(300036));
}

// A process whose child reported a stall (G_SLEEP toggled by the notice) does
// not pass a "moving again" notice on to its own parent when it sends.
TEST_F(StallWatch, ChildsStallIsNotRelayedToTheGrandparent) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Imitates the state that a child's stall notice leaves behind, without a real stall in this
    // process.
    G_SLEEP = 1;
    int rc = blockSend(sv_[0], "abc", 3) | nonblockSend(sv_[0], "def", 3);
    _exit(rc != 0 ? 2 : G_SLEEP == 1 ? 0 : 3);
  }
  EXPECT_EQ(ChildStatus(pid), 0);
  EXPECT_EQ(ReadExactly(sv_[1], 6), "abcdef");
  // The sends must neither signal the parent nor, as the exit status showed, clear the flag.
  EXPECT_EQ(g_usr1, 0);
}

// ---- Poll back-off ------------------------------------------------------------

TEST(SocketPoll, TimeOutBacksOffFromTenMillisecondsToSeconds) {
  // The pause is 10 ms up to count 299999, then one second, growing by another after counts
  // 300099, 300199 and 300299. The steps come one count earlier than round hundreds because the
  // count is taken before it is raised.
  struct Case {
    int count;
    long delay_ms;
  };
  const Case cases[] = {{0, 10},        {299998, 10},   {299999, 10},   {300000, 1000},
                        {300098, 1000}, {300099, 2000}, {300199, 3000}, {300299, 4000}};
  for (const Case& c : cases) EXPECT_EQ(timeOutDelayMs(c.count), c.delay_ms) << "count " << c.count;

  // Returns the count raised by one while it is below the limit, and -1 once the limit is reached,
  // so a polling loop can store the result and test its sign.
  EXPECT_EQ(timeOut(299999, 300300), 300000);
  EXPECT_EQ(timeOut(4, 5), 5);
  EXPECT_EQ(timeOut(5, 5), -1);
  EXPECT_EQ(timeOut(300300, 300300), -1);
}

// ---- Buffer sizes, close, release ------------------------------------------------

TEST(SocketBuffers, SizeRulesOnATcpSocket) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int before = getSockBufSize(fd, SO_SNDBUF);
  ASSERT_GT(before, 0);

  int size = 0;
  EXPECT_EQ(setSockBufSize(fd, SO_SNDBUF, &size), 0);
  EXPECT_EQ(getSockBufSize(fd, SO_SNDBUF), before) << "size 0 leaves the socket alone";

  size = 2000;
  EXPECT_EQ(setSockBufSize(fd, SO_SNDBUF, &size), 0);
  // Requests below 4096 are raised to it, and the size used is written back through the pointer.
  EXPECT_EQ(size, 4096);
  // Linux keeps twice the requested size for its own bookkeeping.
  EXPECT_EQ(getSockBufSize(fd, SO_SNDBUF), 2 * 4096);

  // The kernel silently cuts a request to this limit, so the comparison below would fail on a
  // machine with a smaller one.
  if (ProcInt("/proc/sys/net/core/rmem_max") >= 60000) {
    size = 60000;
    EXPECT_EQ(setSockBufSize(fd, SO_RCVBUF, &size), 0);
    EXPECT_EQ(getSockBufSize(fd, SO_RCVBUF), 2 * 60000);
  }

  EXPECT_EQ(getSockBufSize(-1, SO_SNDBUF), -1);
  size = 8192;
  EXPECT_EQ(setSockBufSize(-1, SO_SNDBUF, &size), -1);
  NetClose(&fd);
  EXPECT_EQ(fd, -1);
  // After the first call the descriptor is -1, and a second call has to leave it so.
  NetClose(&fd);
  EXPECT_EQ(fd, -1);
}

TEST(SocketBuffers, OnlyAConfiguredSizeIsApplied) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int before = getSockBufSize(fd, SO_SNDBUF);
  // Both settings are process-wide, so they are kept and put back for the tests that follow.
  const int savedSize = Socket_BufSize;
  const bool savedFlag = UagFlagIsSet(SockBufSizeFlag);
  Socket_BufSize = 16384;
  UagFlagClear(SockBufSizeFlag);
  EXPECT_EQ(SetConfiguredSockBufSize(fd, SO_SNDBUF), 0);
  EXPECT_EQ(getSockBufSize(fd, SO_SNDBUF), before) << "the default size leaves the system's size alone";
  Socket_BufSize = 8192;
  // The flag decides, not the value: 16384 was ignored while it was clear, and 8192 is applied now
  // that it is set.
  UagFlagSet(SockBufSizeFlag);
  EXPECT_EQ(SetConfiguredSockBufSize(fd, SO_SNDBUF), 0);
  EXPECT_EQ(getSockBufSize(fd, SO_SNDBUF), 2 * 8192);
  Socket_BufSize = savedSize;
  if (!savedFlag) UagFlagClear(SockBufSizeFlag);
  close(fd);
}

TEST(SocketBuffers, ProbeEndsOneStepPastTheLastSizeThatWorked) {
  struct Case {
    int option;
    const char* limit;
  };
  for (const Case& c :
       {Case{SO_SNDBUF, "/proc/sys/net/core/wmem_max"}, Case{SO_RCVBUF, "/proc/sys/net/core/rmem_max"}}) {
    if (ProcInt(c.limit) < 65535) GTEST_SKIP() << c.limit << " is below 65535 on this machine";
    int initial = 0, max = 0;
    ASSERT_EQ(probeMaxSockBufSize(c.option, &initial, &max), 0);
    EXPECT_GT(initial, 0);
    // The probe moves in steps of 1024 and the last size that worked is 65535, so the reported
    // maximum is 66559.
    EXPECT_EQ(max, 65535 + 1024);
  }
}

TEST(SocketBuffers, NegativeSizeUsesTheProbedMaximum) {
  // This is 65535 + 1024. With a lower limit the kernel would cut the request, and the socket
  // would hold less than twice the size reported.
  if (ProcInt("/proc/sys/net/core/wmem_max") < 66559) GTEST_SKIP() << "wmem_max too small";
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int size = -1;
  EXPECT_EQ(setSockBufSize(fd, SO_SNDBUF, &size), 0);
  EXPECT_EQ(size, 65535 + 1024);
  EXPECT_EQ(getSockBufSize(fd, SO_SNDBUF), 2 * size);
  close(fd);
}

TEST_F(SocketLayer, ConnreleaseOnSigpipeLogsAndExits) {
  // connrelease ends the process when it is given SIGPIPE, so it runs in a child; exit status 42
  // would mean that it came back.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    connrelease(SIGPIPE);
    _exit(42);  // not reached
  }
  EXPECT_EQ(ChildStatus(pid), 1);
  EXPECT_TRUE(Logged(300024)) << Log();

  // A plain release only notes the server at debug levels above 1.
  ClearLog();
  connrelease(0);
  EXPECT_FALSE(Logged(300001));
  debugLevel = 2;
  connrelease(0);
  EXPECT_TRUE(Logged(300001));
  debugLevel = 0;
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace
