// Shared set-up of the socket and packet tests: a socket pair whose first end is
// the agent's server connection (tcpfd2) and whose second end plays the server,
// a private log, and a message catalogue in which every text is "MSG<number>",
// so that a test can tell from the log which numbered messages were written
// whatever the installed texts say.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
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
#include "net/jobscript.h"
#include "net/local_link.h"
#include "net/packet.h"
#include "net/socket.h"
#include "support/test_support.h"

namespace nettest {

// Writes a catalogue (gencat) and empty severity files for sets 28 and 30
// into a private message directory, once per process.
inline const std::string& FixtureMessageDir() {
  // Forked children that exit() run static destructors too: only the process
  // that made the directory removes it.
  struct Holder {
    pid_t owner = getpid();
    dztest::TempDir* dir = new dztest::TempDir;
    ~Holder() {
      if (getpid() == owner) delete dir;
    }
  };
  static Holder holder;
  dztest::TempDir& dir = *holder.dir;
  static const bool made = [&dir] {
    std::string lang = dir / "nls/C";
    mkdir((dir / "nls").c_str(), 0755);
    mkdir(lang.c_str(), 0755);
    std::string msg;
    std::string common_sev, agent_sev;
    for (int set : {28, 30}) {
      msg += "$set " + std::to_string(set) + "\n";
      int count = set == 28 ? 328 : 308;
      for (int i = 1; i <= count; ++i) {
        msg += std::to_string(i) + " MSG" + std::to_string(set * 10000 + i) + "\n";
        (set == 28 ? agent_sev : common_sev) += "m 0\n";
      }
    }
    dztest::WriteFile(lang + "/agent.msg", msg);
    dztest::WriteFile(lang + "/commonmsg.sev", common_sev);
    dztest::WriteFile(lang + "/davodomsg.sev", agent_sev);
    auto r = dztest::Run({"/bin/sh", "-c", "gencat '" + lang + "/agent.cat' '" + lang + "/agent.msg'"}, {});
    return r.status == 0;
  }();
  EXPECT_TRUE(made) << "gencat failed";
  return dir.path();
}

inline int ChildStatus(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

inline int IgnoreForward(unsigned char, const void*, uint16_t, const void*, uint16_t) { return 0; }

// Reads exactly n bytes (or fewer when the peer closes).
inline std::string ReadExactly(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += size_t(r);
  }
  out.resize(got);
  return out;
}

inline void WriteAll(int fd, const void* data, size_t n) {
  auto p = static_cast<const char*>(data);
  while (n) {
    ssize_t w = write(fd, p, n);
    ASSERT_GT(w, 0) << strerror(errno);
    p += w;
    n -= size_t(w);
  }
}

struct Packet {
  TLI_HEADER h{};
  std::string payload;
};

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    const char* prev = getenv("QZAGENT_HOME");
    prev_home_ = prev ? prev : "";
    const std::string& msgdir = FixtureMessageDir();
    setenv("QZAGENT_HOME", msgdir.c_str(), 1);
    GNLSExit();
    ASSERT_EQ(UagGNLSInitializeSetName(28, msgdir.c_str()), 0);
    ASSERT_STREQ(SGetStr(300204), "MSG300204");

    AgentLogInit(home_.path().c_str(), "uag.log", nullptr);
    ASSERT_NE(LogFileFd, nullptr);
    saved_hook_ = SendToFrontEnd1;
    SendToFrontEnd1 = IgnoreForward;

    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
    saved_fd_ = tcpfd2;
    tcpfd2 = sv_[0];
    saved_kvn_ = KVN_s;
    KVN_s = nullptr;
    job.abortjob = 0;
    TliSequenceNo = 0;
    SetCurMode(0);
    SetShareMemoryMode(0);
    SetSendRecvFunction(1);
    SetLocalLinkOps(nullptr);
    debugLevel = 0;
    DEBUGLOCAL = 0;
    G_SLEEP = 0;
    G_EXPIRE = 0;
  }

  void TearDown() override {
    if (sv_[0] >= 0) close(sv_[0]);
    if (sv_[1] >= 0) close(sv_[1]);
    tcpfd2 = saved_fd_;
    KVN_s = saved_kvn_;
    SendToFrontEnd1 = saved_hook_;
    SetLocalLinkOps(nullptr);
    SetCurMode(0);
    SetShareMemoryMode(0);
    SetSendRecvFunction(1);
    SetStallWatch(180, 5, 259200);
    CloseLogFile();
    GNLSExit();
    if (!prev_home_.empty()) {
      setenv("QZAGENT_HOME", prev_home_.c_str(), 1);
      UagGNLSInitializeSetName(28, prev_home_.c_str());
    }
  }

  int peer() const { return sv_[1]; }

  std::string Log() const { return dztest::ReadFile(home_ / "logs/uag.log"); }
  bool Logged(int msgid) const { return Log().find("MSG" + std::to_string(msgid)) != std::string::npos; }
  void ClearLog() { ASSERT_EQ(ftruncate(fileno(LogFileFd), 0), 0); }

  // The server's side: one framed packet onto the wire.
  void ServerSends(uint8_t cmd, uint16_t status, const std::string& payload, uint16_t seq = 0) {
    std::vector<unsigned char> out;
    TLI_HEADER h{};
    h.sequenceNo = seq;
    h.command = cmd;
    h.status = status;
    ASSERT_TRUE(AppendTliPacket(out, h, payload.data(), payload.size()));
    WriteAll(peer(), out.data(), out.size());
  }
  // A header that announces `length` bytes, followed by `payload` (which may differ).
  void ServerSendsRaw(uint8_t cmd, uint16_t status, uint16_t length, const std::string& payload) {
    unsigned char hdr[TLI_HEADER_SIZE];
    TLI_HEADER h{};
    h.command = cmd;
    h.status = status;
    h.blkOffset = length;
    PackTliHeader(h, hdr);
    WriteAll(peer(), hdr, sizeof hdr);
    if (!payload.empty()) WriteAll(peer(), payload.data(), payload.size());
  }

  // The server reads one packet the agent sent.
  Packet ServerReads() {
    Packet p;
    std::string raw = ReadExactly(peer(), TLI_HEADER_SIZE);
    EXPECT_EQ(raw.size(), TLI_HEADER_SIZE);
    if (raw.size() != TLI_HEADER_SIZE) return p;
    p.h = UnpackTliHeader(reinterpret_cast<const unsigned char*>(raw.data()));
    p.payload = ReadExactly(peer(), p.h.blkOffset);
    return p;
  }

  // True when nothing waits on the server's side of the connection.
  bool ServerHasNothing() const {
    char buf[1];
    return recv(peer(), buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }

  dztest::TempDir home_;
  int sv_[2] = {-1, -1};

 private:
  std::string prev_home_;
  int saved_fd_ = -1;
  STATISTICS_BLOCK* saved_kvn_ = nullptr;
  LogSendHook saved_hook_ = nullptr;
};

}  // namespace nettest
