#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "net/packet.h"
#include "tools/kvnserver/connection.h"

namespace {

// The payload of packet k: bytes that say which packet and which place.
uint8_t PatternByte(size_t k, size_t i) { return uint8_t(k * 131 + i * 7 + i / 4093); }

std::vector<uint8_t> PacketBytes(size_t k, size_t len) {
  std::vector<uint8_t> out(TLI_HEADER_SIZE + len);
  TLI_HEADER h{};
  h.sequenceNo = uint16_t(k);
  h.command = 50;
  h.status = uint16_t(len >> 16);
  h.blkOffset = uint16_t(len & 0xFFFF);
  PackTliHeader(h, out.data());
  for (size_t i = 0; i < len; ++i) out[TLI_HEADER_SIZE + i] = PatternByte(k, i);
  return out;
}

// A burst of packets, one far longer than the input buffer's usual size, and
// many more than it holds, taken by a reader slower than the agent writes:
// every byte arrives in order, and the buffer is back to its usual size once
// the long packet is gone.
TEST(KvnConnection, ALongBurstToASlowReaderLosesNoByteAndTheBufferShrinksAfter) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::vector<size_t> lengths = {0, 12, 65536, 3u << 20, 5};
  for (int i = 0; i < 120; ++i) lengths.push_back(60000 + size_t(i) * 13);
  lengths.push_back(kvn::kMaxAgentPacket);  // the longest there may be
  lengths.push_back(1);

  std::thread writer([&] {
    for (size_t k = 0; k < lengths.size(); ++k) {
      const std::vector<uint8_t> b = PacketBytes(k, lengths[k]);
      for (size_t at = 0; at < b.size();) {
        ssize_t n = send(sv[1], b.data() + at, b.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;  // the reader gave up
        at += size_t(n);
      }
    }
    close(sv[1]);
  });

  size_t usual = 0, largest = 0, next = 0;
  {
    kvn::Connection c(sv[0]);
    usual = c.inputCapacity();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool more = true;
    while (next < lengths.size() && std::chrono::steady_clock::now() < until && (more || !c.closed())) {
      more = c.Pump(1000);
      largest = std::max(largest, c.inputCapacity());
      kvn::Packet p;
      while (c.Next(&p)) {
        ASSERT_LT(next, lengths.size());
        if (next == 3) {
          EXPECT_GT(c.inputCapacity(), usual) << "the long packet needed more room";
        }
        if (next == 60) {
          EXPECT_EQ(c.inputCapacity(), usual) << "the room went back after the long packet";
        }
        ASSERT_EQ(p.length, lengths[next]) << "packet " << next;
        ASSERT_EQ(p.header.sequenceNo, uint16_t(next));
        for (size_t i = 0; i < p.length; ++i)
          if (p.payload[i] != PatternByte(next, i)) FAIL() << "packet " << next << " byte " << i;
        ++next;
        if (next % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a slow reader
      }
      if (!more) break;
    }
    EXPECT_EQ(next, lengths.size());
    EXPECT_EQ(c.error(), "");
  }  // closes sv[0]: a writer still at work ends
  writer.join();
  EXPECT_GE(largest, kvn::kMaxAgentPacket);
  EXPECT_LT(largest, kvn::kMaxAgentPacket + (2u << 20));
}

}  // namespace
