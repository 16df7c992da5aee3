// The listener's relay between a TLS connection on TCP loopback (the test
// is the server) and the agent's socket pair (the test is the agent), when
// one side ends and the other takes its time to follow: the relay waits for
// it instead of turning round in its loop, and ends as it should.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "tools/tlslink/tls_link.h"

namespace {

using namespace std::chrono_literals;

// A connected TCP pair on the loopback; false when it cannot be made.
bool TcpPair(int* a, int* b) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bool ok = l >= 0 && bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(l, 1) == 0 &&
            getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  *a = ok ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  ok = ok && *a >= 0 && connect(*a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  *b = ok ? accept4(l, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  if (l >= 0) close(l);
  return ok && *b >= 0;
}

void Blocking(int fd, int timeoutSeconds) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval tv{timeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tlslink::PskKey key;
    key.identity = "srv";
    std::string err;
    ASSERT_TRUE(tlslink::NewKey(&key.key, &err)) << err;
    key_ = key;
    keys_ = {key};
    listenerCtx_ = tlslink::ServerContext(&keys_, {}, &err);
    serverCtx_ = tlslink::ClientContext(&key_, {}, &err);
    ASSERT_TRUE(listenerCtx_ && serverCtx_) << err;
    ASSERT_TRUE(TcpPair(&serverFd_, &tlsFd_));
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    plainFd_ = sv[0];
    agentFd_ = sv[1];
    ASSERT_TRUE(tlslink::SetNonBlocking(serverFd_) && tlslink::SetNonBlocking(tlsFd_) &&
                tlslink::SetNonBlocking(plainFd_));
    listener_.reset(SSL_new(listenerCtx_.get()));
    server_.reset(SSL_new(serverCtx_.get()));
    ASSERT_TRUE(listener_ && server_);
    SSL_set_fd(listener_.get(), tlsFd_);
    SSL_set_fd(server_.get(), serverFd_);
    std::string listenerErr;
    bool listenerOk = false;
    std::thread t([&] { listenerOk = tlslink::Handshake(listener_.get(), true, 10000, &listenerErr); });
    bool ok = tlslink::Handshake(server_.get(), false, 10000, &err);
    t.join();
    ASSERT_TRUE(ok) << err;
    ASSERT_TRUE(listenerOk) << listenerErr;
    Blocking(serverFd_, 10);
    Blocking(agentFd_, 10);
  }
  void TearDown() override {
    for (int fd : {serverFd_, tlsFd_, plainFd_, agentFd_})
      if (fd >= 0) close(fd);
  }

  // The relay on a thread of its own; stopped if it has not ended in 20 s.
  tlslink::RelayResult RunRelay(const std::function<void()>& peers) {
    auto relay = std::async(std::launch::async, [this] { return tlslink::Relay(listener_.get(), tlsFd_, plainFd_, &stop_); });
    peers();
    if (relay.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the relay did not end";
      stop_ = true;
    }
    return relay.get();
  }

  // What the server reads until TLS says the stream has ended (at most 10 s).
  std::string ServerReadsToTheEnd() {
    std::string got;
    char buf[4096];
    int n;
    while ((n = SSL_read(server_.get(), buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    EXPECT_EQ(SSL_get_error(server_.get(), n), SSL_ERROR_ZERO_RETURN) << "the relay did not end the stream";
    return got;
  }
  std::string AgentReadsToTheEnd() {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = recv(agentFd_, buf, sizeof buf, 0)) > 0) got.append(buf, size_t(n));
    EXPECT_EQ(n, 0) << "the relay did not end the agent's stream";
    return got;
  }
  void ServerWrites(const std::string& s) { ASSERT_EQ(SSL_write(server_.get(), s.data(), int(s.size())), int(s.size())); }
  void AgentWrites(const std::string& s) { ASSERT_EQ(send(agentFd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  void AgentEnds() {
    close(agentFd_);
    agentFd_ = -1;
  }
  void ServerEnds() {
    SSL_shutdown(server_.get());
    shutdown(serverFd_, SHUT_WR);
  }
  // The server's host is gone: its end of the connection is reset.
  void ServerCutOff() {
    linger l{1, 0};
    setsockopt(serverFd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(serverFd_);
    serverFd_ = -1;
  }

  tlslink::PskKey key_;
  std::vector<tlslink::PskKey> keys_;
  tlslink::Ctx listenerCtx_, serverCtx_;
  tlslink::Ssl listener_, server_;
  int serverFd_ = -1, tlsFd_ = -1, plainFd_ = -1, agentFd_ = -1;
  std::atomic<bool> stop_{false};
};

// While the side that has not ended takes its time, the relay has nothing
// to do: it waits in poll (up to half a second a time), a few times at most,
// however fast the machine is.
constexpr uint64_t kFewWaits = 20;
constexpr auto kDelay = 400ms;

TEST_F(RelayTest, TheAgentEndsFirstAndTheServerAnswersLate) {
  tlslink::RelayResult r = RunRelay([&] {
    AgentWrites("results");
    AgentEnds();
    EXPECT_EQ(ServerReadsToTheEnd(), "results");
    std::this_thread::sleep_for(kDelay);  // the server closes its session first
    ServerEnds();
  });
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.toTls, 7u);
  EXPECT_LE(r.waits, kFewWaits);
}

TEST_F(RelayTest, TheAgentEndsFirstAndTheServerIsCutOffLater) {
  tlslink::RelayResult r = RunRelay([&] {
    AgentEnds();
    EXPECT_EQ(ServerReadsToTheEnd(), "");
    std::this_thread::sleep_for(kDelay);
    ServerCutOff();
  });
  EXPECT_NE(r.error, "");
  EXPECT_LE(r.waits, kFewWaits);
}

TEST_F(RelayTest, TheServerGoesAwayAndTheAgentStillTalksAWhile) {
  tlslink::RelayResult r = RunRelay([&] {
    ServerWrites("job");
    ServerEnds();
    EXPECT_EQ(AgentReadsToTheEnd(), "job");
    ServerCutOff();
    // The agent's keep-alive meets a reset connection; the agent runs its
    // post-job command a while longer before it ends.
    AgentWrites("keep-alive");
    std::this_thread::sleep_for(kDelay);
    AgentEnds();
  });
  EXPECT_NE(r.error, "");
  EXPECT_EQ(r.toPlain, 3u);
  EXPECT_LE(r.waits, kFewWaits);
}

TEST_F(RelayTest, TheServerEndsFirstAndTheAgentFollowsLate) {
  tlslink::RelayResult r = RunRelay([&] {
    ServerWrites("job");
    ServerEnds();
    EXPECT_EQ(AgentReadsToTheEnd(), "job");
    std::this_thread::sleep_for(kDelay);
    AgentWrites("done");
    AgentEnds();
    EXPECT_EQ(ServerReadsToTheEnd(), "done");
  });
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.toPlain, 3u);
  EXPECT_EQ(r.toTls, 4u);
  EXPECT_LE(r.waits, kFewWaits);
}

}  // namespace
