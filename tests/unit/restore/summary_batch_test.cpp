// Summary packets held by the writer: they reach the server unchanged, in
// order, before any other packet of the process, and all of them by the end.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/byteorder.h"
#include "common/settings.h"
#include "messages/agent_log.h"
#include "net/packet.h"
#include "net/shm_ring.h"
#include "restore/summary_batch.h"
#include "tape/reports.h"
#include "tape/session_api.h"

namespace {

struct Wire {
  TLI_HEADER h{};
  std::vector<unsigned char> payload;
};

// Every whole packet waiting on the socket, without blocking.
std::vector<Wire> Drain(int fd) {
  // The socket is a byte stream, so recv keeps no packet boundaries. The bytes are gathered first
  // and then cut using each header's blkOffset, which holds the payload length here.
  std::vector<unsigned char> bytes;
  unsigned char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  std::vector<Wire> out;
  size_t at = 0;
  while (bytes.size() - at >= TLI_HEADER_SIZE) {
    Wire w;
    w.h = UnpackTliHeader(bytes.data() + at);
    const size_t len = w.h.blkOffset;
    // A payload that runs past the gathered bytes must not be copied, so the loop stops after the
    // failure. The offset then stays in front of the partial packet, and the final size check
    // fails too.
    EXPECT_LE(at + TLI_HEADER_SIZE + len, bytes.size()) << "a packet was cut";
    if (at + TLI_HEADER_SIZE + len > bytes.size()) break;
    w.payload.assign(bytes.begin() + long(at + TLI_HEADER_SIZE), bytes.begin() + long(at + TLI_HEADER_SIZE + len));
    out.push_back(std::move(w));
    at += TLI_HEADER_SIZE + len;
  }
  EXPECT_EQ(at, bytes.size());
  return out;
}

int g_peer = -1;
std::vector<size_t> g_waitingAtMessage;  // summaries already on the socket when a message was forwarded
std::vector<Wire> g_seen;

// Emptying the socket inside the hook proves the order: whatever is counted here had been sent
// before the log forwarded its message. The packets join g_seen so the test can later check one
// unbroken sequence.
int RecordForward(unsigned char, const void*, uint16_t, const void*, uint16_t) {
  auto w = Drain(g_peer);
  g_waitingAtMessage.push_back(w.size());
  g_seen.insert(g_seen.end(), w.begin(), w.end());
  return 0;
}

// Builds its record from the same arguments as Add, so file 7 has the value 107 and the path
// /dest/dir/file7 in both. Change the two together.
std::vector<unsigned char> ExpectedRsd(int i) {
  RAW_RSD rsd;
  const std::string path = "/dest/dir/file" + std::to_string(i);
  FillRawRsd(0, 0, uint32_t(100 + i), 0, path.c_str(), uint32_t(i), api_s, &rsd);
  std::vector<unsigned char> b(RAW_RSD_SIZE);
  PackRawRsd(rsd, std::span<uint8_t, RAW_RSD_SIZE>(b.data(), RAW_RSD_SIZE));
  return b;
}

class SummaryBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    // One thread both writes and reads this pair. A send that filled the buffer would block with
    // nobody left to drain it, hence the large size.
    int big = 1 << 20;
    setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    savedFd_ = tcpfd2;
    savedHook_ = SendToFrontEnd1;
    savedLevel_ = debugLevel;
    tcpfd2 = fds_[0];
    g_peer = fds_[1];
    SendToFrontEnd1 = RecordForward;
    g_waitingAtMessage.clear();
    g_seen.clear();
    debugLevel = 1;
  }
  void TearDown() override {
    // Ends the batch while the test socket and hook are still installed, so packets left by an
    // aborted test do not go to the restored descriptor.
    EndSummaryBatch();
    tcpfd2 = savedFd_;
    SendToFrontEnd1 = savedHook_;
    debugLevel = savedLevel_;
    close(fds_[0]);
    close(fds_[1]);
  }
  int Add(int i) {
    const std::string path = "/dest/dir/file" + std::to_string(i);
    return SummaryRsdRaw(0, 0, uint32_t(100 + i), 0, path.c_str(), uint32_t(i));
  }
  int fds_[2] = {-1, -1};
  int savedFd_ = -1;
  LogSendHook savedHook_ = nullptr;
  int savedLevel_ = 0;
};

TEST_F(SummaryBatch, HeldPacketsGoOutInOrderBeforeMessagesAndAtTheEnd) {
  BeginSummaryBatch();
  // Taken before the first Add, so packet i must carry firstSeq + i. The later cast to 16 bits
  // follows the wrap: with 65530 as the first number, packet 10 has number 4.
  const uint16_t firstSeq = TliSequenceNo;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Add(i), 0);
  EXPECT_TRUE(Drain(g_peer).empty()) << "summaries went out one by one";
  EXPECT_EQ(SummaryBatchHeldBytes(), 3 * (TLI_HEADER_SIZE + RAW_RSD_SIZE));

  // A message for the server finds the summaries made before it already sent.
  PAGLogMsg(2, 0, 0, "a message after three files");
  ASSERT_EQ(g_waitingAtMessage, std::vector<size_t>{3});
  EXPECT_EQ(SummaryBatchHeldBytes(), 0u);

  // Many more: the batch goes out whenever it is full, and the rest at the end.
  for (int i = 3; i < 100; ++i) ASSERT_EQ(Add(i), 0);
  EXPECT_LT(SummaryBatchHeldBytes(), 32u * 1024);
  auto sent = Drain(g_peer);
  // Of the 97 packets added since the message, at most 37 may still be held here.
  EXPECT_GE(sent.size(), 60u) << "full batches are sent while the job goes on";
  g_seen.insert(g_seen.end(), sent.begin(), sent.end());
  ASSERT_EQ(EndSummaryBatch(), 0);
  sent = Drain(g_peer);
  g_seen.insert(g_seen.end(), sent.begin(), sent.end());
  EXPECT_EQ(SendToFrontEnd1, RecordForward) << "the log's hook is put back";

  ASSERT_EQ(g_seen.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(g_seen[i].h.command, TLI_RSD_RAW);
    EXPECT_EQ(g_seen[i].h.sequenceNo, uint16_t(firstSeq + i)) << "the packets keep their order and numbers";
    EXPECT_EQ(g_seen[i].h.status, 0);
    EXPECT_EQ(g_seen[i].payload, ExpectedRsd(i));
  }
}

TEST_F(SummaryBatch, WaitingWriterAndOldPacketsFlush) {
  BeginSummaryBatch();
  ASSERT_EQ(Add(0), 0);
  SummaryBatchTick(false);
  EXPECT_EQ(SummaryBatchHeldBytes(), TLI_HEADER_SIZE + RAW_RSD_SIZE) << "a fresh packet may wait";
  SummaryBatchTick(true);
  EXPECT_EQ(Drain(g_peer).size(), 1u) << "the writer is about to wait: nothing stays held";
  ASSERT_EQ(Add(1), 0);
  // Waits 100 ms beyond the half-second limit, so that the tick finds the packet old enough even
  // though the writer is not about to wait.
  usleep(600 * 1000);
  SummaryBatchTick(false);
  EXPECT_EQ(Drain(g_peer).size(), 1u) << "a packet held for half a second goes out";
}

TEST_F(SummaryBatch, DebugSettingsThatWatchEachPacketSendAtOnce) {
  // The level also serves as the file index, which gives the two rounds different payloads.
  for (int level : {6, 9}) {
    SCOPED_TRACE(level);
    debugLevel = level;
    BeginSummaryBatch();
    ASSERT_EQ(Add(level), 0);
    EXPECT_EQ(SummaryBatchHeldBytes(), 0u);
    auto sent = Drain(g_peer);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload, ExpectedRsd(level));
    EXPECT_EQ(SendToFrontEnd1, RecordForward);
    EndSummaryBatch();
  }
}

}  // namespace
