// The server's connection over TLS, against an agent side made of a plain
// OpenSSL connection whose records the test puts on the socket itself: a
// long stream of packets arrives whole and in order through the receiving
// and decrypting threads, what the server queues is counted until it is on
// the socket, a record damaged on the way ends the connection with a
// reason instead of handing out its bytes, and what an agent sent before it
// closed arrives whole after the socket has hung up.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "net/packet.h"
#include "tools/kvnserver/connection.h"
#include "tools/tlslink/tls_link.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One packet of the agent's: header (length's high half in status) and a
// payload every byte of which tells its packet and place.
Bytes AgentPacket(int i, size_t n) {
  Bytes p(TLI_HEADER_SIZE + n);
  TLI_HEADER h{};
  h.command = uint8_t(i);
  h.status = uint16_t(n >> 16);
  h.blkOffset = uint16_t(n);
  PackTliHeader(h, p.data());
  for (size_t k = 0; k < n; ++k) p[TLI_HEADER_SIZE + k] = uint8_t(k * 7 + size_t(i) * 13);
  return p;
}

size_t PacketSize(int i) { return size_t(i) * 37813 % 700000 + size_t(i % 3); }  // up to ~700 KB, some tiny

// All of p through TLS (the link writes a record a call).
bool WriteAll(SSL* ssl, const Bytes& p) {
  for (size_t off = 0; off < p.size();) {
    int n = SSL_write(ssl, p.data() + off, int(p.size() - off));
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

bool Blocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0;
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

class TlsConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    key_.identity = "srv";
    std::string err;
    ASSERT_TRUE(tlslink::NewKey(&key_.key, &err)) << err;
    keys_ = {key_};
    listenerCtx_ = tlslink::ServerContext(&keys_, {}, &err);
    ASSERT_TRUE(listenerCtx_) << err;
    serverCtx_ = tlslink::ClientContext(&key_, {}, &err);
    ASSERT_TRUE(serverCtx_) << err;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    serverFd_ = sv[0];
    agentFd_ = sv[1];
    ASSERT_TRUE(tlslink::SetNonBlocking(serverFd_) && tlslink::SetNonBlocking(agentFd_));
    agent_.reset(SSL_new(listenerCtx_.get()));
    server_.reset(SSL_new(serverCtx_.get()));
    ASSERT_TRUE(agent_ && server_);
    SSL_set_fd(agent_.get(), agentFd_);
    SSL_set_fd(server_.get(), serverFd_);
    std::string agentErr;
    bool agentOk = false;
    std::thread t([&] { agentOk = tlslink::Handshake(agent_.get(), true, 10000, &agentErr); });
    bool ok = tlslink::Handshake(server_.get(), false, 10000, &err);
    t.join();
    ASSERT_TRUE(ok) << err;
    ASSERT_TRUE(agentOk) << agentErr;
    // From here the agent's records go to memory; the test sends them.
    records_ = BIO_new(BIO_s_mem());
    ASSERT_TRUE(records_);
    SSL_set0_wbio(agent_.get(), records_);
    ASSERT_TRUE(Blocking(agentFd_));
  }
  void TearDown() override {
    if (agentFd_ >= 0) close(agentFd_);
  }

  // The agent's records written so far, taken out of memory.
  std::string TakeRecords() {
    char* p = nullptr;
    long n = BIO_get_mem_data(records_, &p);
    std::string s(p, size_t(n > 0 ? n : 0));
    (void)BIO_reset(records_);
    return s;
  }

  // Collects the server's packets until the connection ends (or 30 s pass).
  std::vector<Bytes> Receive(kvn::Connection& c) {
    std::vector<Bytes> got;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool open = true;
    while (open && std::chrono::steady_clock::now() < until) {
      open = c.Pump(100);
      kvn::Packet p;
      while (c.Next(&p)) {
        Bytes b(TLI_HEADER_SIZE + p.payload.size());
        TLI_HEADER h = p.header;
        PackTliHeader(h, b.data());
        std::copy(p.payload.begin(), p.payload.end(), b.begin() + TLI_HEADER_SIZE);
        got.push_back(std::move(b));
      }
    }
    EXPECT_FALSE(open) << "the connection did not end";
    return got;
  }

  tlslink::PskKey key_;
  std::vector<tlslink::PskKey> keys_;
  tlslink::Ctx listenerCtx_, serverCtx_;
  tlslink::Ssl agent_, server_;
  BIO* records_ = nullptr;  // owned by agent_
  int serverFd_ = -1, agentFd_ = -1;
};

TEST_F(TlsConnection, PacketsArriveWholeBothWaysAndQueuedRecordsAreCounted) {
  constexpr int kPackets = 40;
  kvn::Connection c(serverFd_);
  c.UseTls(server_.get());
  // The server's side first: its records are counted until they are sent.
  const Bytes script(300 * 1024, 0x5A);
  c.SendRaw(script);
  c.SendWord(9, 0x01020304);
  EXPECT_GT(c.pending(), script.size());
  std::string agentErr;
  std::thread agent([&] {
    // Read what the server sent, then send the packets and the end.
    std::string in;
    char buf[65536];
    while (in.size() < script.size() + TLI_HEADER_SIZE + 4) {
      int n = SSL_read(agent_.get(), buf, sizeof buf);
      if (n <= 0) {
        agentErr = "the agent's read failed: " + tlslink::SslErrors();
        return;
      }
      in.append(buf, size_t(n));
    }
    if (in.compare(0, script.size(), std::string(script.begin(), script.end())) != 0)
      agentErr = "the script arrived changed";
    for (int i = 0; i < kPackets; ++i) {
      Bytes p = AgentPacket(i, PacketSize(i));
      std::string r = WriteAll(agent_.get(), p) ? TakeRecords() : "";
      if (r.empty() || !SendAll(agentFd_, r.data(), r.size())) {
        agentErr = "the agent's write failed";
        return;
      }
    }
    SSL_shutdown(agent_.get());
    std::string r = TakeRecords();
    SendAll(agentFd_, r.data(), r.size());
    shutdown(agentFd_, SHUT_WR);
  });
  EXPECT_TRUE(c.Flush(20000)) << c.error();
  EXPECT_EQ(c.pending(), 0u);
  std::vector<Bytes> got = Receive(c);
  shutdown(agentFd_, SHUT_RDWR);  // an agent still sending stops
  agent.join();
  EXPECT_EQ(agentErr, "");
  EXPECT_EQ(c.error(), "");
  ASSERT_EQ(got.size(), size_t(kPackets));
  for (int i = 0; i < kPackets; ++i) EXPECT_TRUE(got[size_t(i)] == AgentPacket(i, PacketSize(i))) << "packet " << i;
}

TEST_F(TlsConnection, ADamagedRecordEndsTheConnectionWithAReasonAndNoneOfItsBytes) {
  kvn::Connection c(serverFd_);
  c.UseTls(server_.get());
  constexpr int kPackets = 12;
  std::string stream;
  for (int i = 0; i < kPackets; ++i) {
    Bytes p = AgentPacket(i, 100000);
    ASSERT_TRUE(WriteAll(agent_.get(), p));
  }
  stream = TakeRecords();
  // One bit in the middle of the stream: TLS finds the record damaged.
  const size_t at = stream.size() / 2;
  stream[at] = char(stream[at] ^ 0x10);
  std::thread agent([&] {
    SendAll(agentFd_, stream.data(), stream.size());
    shutdown(agentFd_, SHUT_WR);
  });
  std::vector<Bytes> got = Receive(c);
  shutdown(agentFd_, SHUT_RDWR);
  agent.join();
  EXPECT_NE(c.error().find("the TLS connection failed: "), std::string::npos) << c.error();
  // What came before the damaged record is whole; nothing after it came.
  EXPECT_LT(got.size(), size_t(kPackets));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == AgentPacket(int(i), 100000)) << "packet " << i;
}

TEST_F(TlsConnection, EverythingSentBeforeThePeerClosedArrives) {
  // The server has ended its side (the job is done); the agent sends more
  // than the threads read ahead, then its end, and closes: the socket polls
  // as hung up while the rest is still being decrypted, and none of it is
  // lost.
  kvn::Connection c(serverFd_);
  c.UseTls(server_.get());
  c.ShutdownWrite();
  constexpr int kPackets = 120;
  std::thread agent([&] {
    bool sent = true;
    for (int i = 0; i < kPackets && sent; ++i) {
      std::string r = WriteAll(agent_.get(), AgentPacket(i, 100000)) ? TakeRecords() : "";
      sent = !r.empty() && SendAll(agentFd_, r.data(), r.size());
    }
    if (sent) {
      SSL_shutdown(agent_.get());
      std::string r = TakeRecords();
      SendAll(agentFd_, r.data(), r.size());
    }
    close(agentFd_);
    agentFd_ = -1;
  });
  std::vector<Bytes> got = Receive(c);
  agent.join();
  EXPECT_EQ(c.error(), "");
  ASSERT_EQ(got.size(), size_t(kPackets));
  for (int i = 0; i < kPackets; ++i) EXPECT_TRUE(got[size_t(i)] == AgentPacket(i, 100000)) << "packet " << i;
}

}  // namespace

