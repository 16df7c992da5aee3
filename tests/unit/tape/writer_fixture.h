// Shared set-up of the session and file-writer tests: the socket-pair server
// of the packet tests, the session layer's state reset, and, for the writers, a
// packet ring with a forked sender child that drains every published slot to
// a socket pair of its own, as the backup pipeline's sender does. The test
// reads that socket back and parses the packets.
#pragma once
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/byteorder.h"
#include "common/settings.h"
#include "net/packet.h"
#include "net/shm_ring.h"
#include "net/socket.h"
#include "tape/file_writer.h"
#include "tape/records.h"
#include "tape/session_api.h"
#include "transform/cipher.h"
#include "transform/compress.h"
#include "unit/net/net_fixture.h"

namespace tapetest {

// A packet as the server reads it; `length` is the 32-bit length of a data
// packet (status high, blkOffset low).
struct WirePacket {
  TLI_HEADER h{};
  uint32_t length = 0;
  std::string payload;
};

inline std::vector<WirePacket> ParsePackets(const std::string& stream, std::string* error) {
  std::vector<WirePacket> out;
  size_t at = 0;
  while (at < stream.size()) {
    if (stream.size() - at < TLI_HEADER_SIZE) {
      *error = "truncated header at " + std::to_string(at);
      return out;
    }
    WirePacket p;
    p.h = UnpackTliHeader(reinterpret_cast<const unsigned char*>(stream.data() + at));
    p.length = uint32_t(p.h.status) << 16 | p.h.blkOffset;
    at += TLI_HEADER_SIZE;
    if (stream.size() - at < p.length) {
      *error = "truncated payload at " + std::to_string(at);
      return out;
    }
    p.payload = stream.substr(at, p.length);
    at += p.length;
    out.push_back(std::move(p));
  }
  return out;
}

// One data block: its stream header, the data it declares, and whether the
// padding behind the data was zeros of the right length.
struct Block {
  STREAM_HEADER sh{};
  std::string headerBytes;  // the 32 bytes as sent
  std::string data;
  bool paddingOk = false;
};

// The blocks among the packets: every WRITE_STREAM_HEADER followed by a
// WRITE_STREAM_DATA. Reports framing faults through gtest.
inline std::vector<Block> DataBlocks(const std::vector<WirePacket>& pkts) {
  std::vector<Block> blocks;
  for (size_t i = 0; i < pkts.size(); ++i) {
    if (pkts[i].h.command != TLI_WRITE_STREAM_HEADER) continue;
    EXPECT_EQ(pkts[i].length, STREAM_HEADER_SIZE);
    EXPECT_EQ(pkts[i].h.device, TLI_DEV_DATA);
    Block b;
    b.headerBytes = pkts[i].payload;
    SwapStreamHeader(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.headerBytes.data()),
                                              b.headerBytes.size()),
                     &b.sh);
    if (i + 1 >= pkts.size() || pkts[i + 1].h.command != TLI_WRITE_STREAM_DATA) continue;
    const WirePacket& d = pkts[++i];
    EXPECT_EQ(d.h.device, TLI_DEV_DATA);
    const uint32_t n = b.sh.dwStreamSizeLow;
    EXPECT_EQ(d.length, (n + 3) & ~3u) << "data packet length is the data rounded up to 4";
    b.data = d.payload.substr(0, n);
    b.paddingOk =
        d.length == ((n + 3) & ~3u) &&
        d.payload.find_first_not_of('\0', std::min<size_t>(n, d.payload.size())) == std::string::npos;
    blocks.push_back(std::move(b));
  }
  return blocks;
}

inline std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = char(x >> 23);
  }
  return s;
}

inline std::string Text(size_t n) {
  static const char* words[] = {"backup ", "session ", "tape ", "header ", "stream\n", "0x1f ", "the "};
  std::string s;
  for (unsigned i = 0; s.size() < n; ++i) s += words[(i * 7 + i / 3) % 7];
  s.resize(n);
  return s;
}

// ---- The read callback's source -------------------------------------------------------------
// What the callback delivers: `data` in pieces of at most the asked length, with
// optional faults.
struct Source {
  std::string data;
  size_t pos = 0;
  size_t calls = 0;
  long failAt = -1;  // -1: never; else the read that would pass this offset fails
  int failErrno = EIO;
  int interruptFirst = 0;       // this many first calls fail with EINTR
  size_t cancelAfterCalls = 0;  // set the job's abortjob to cancelValue on this call (0: never)
  int cancelValue = 1;
  size_t maxPiece = 0;  // deliver at most this much per call (0: as asked)
};
inline Source g_src;

inline int SourceRead(char* buffer, int length) {
  Source& s = g_src;
  ++s.calls;
  if (s.cancelAfterCalls && s.calls == s.cancelAfterCalls) job.abortjob = s.cancelValue;
  if (s.interruptFirst > 0) {
    --s.interruptFirst;
    errno = EINTR;
    return -1;
  }
  size_t n = std::min<size_t>(size_t(length), s.data.size() - s.pos);
  if (s.maxPiece) n = std::min(n, s.maxPiece);
  if (s.failAt >= 0 && s.pos + n > size_t(s.failAt)) {
    errno = s.failErrno;
    return -1;
  }
  memcpy(buffer, s.data.data() + s.pos, n);
  s.pos += n;
  return int(n);
}

inline void ResetSessionState() {
  api_TapeFormat = TAPE_FORMAT_UFF;
  api_FTCRCFlag = 0;
  api_CRYPTFlag = 0;
  api_LocalBackupMode = 0;
  api_f_status = 0;
  api_NetIOBufSize = 0;
  api_tcpfd2 = tcpfd2;
  api_s = nullptr;
  api_job = &job;
  SetCompressionVar(0, 0);
  UagFlagClear(AsyncAbortFlag);
  file_crc = 0;
  g_src = Source{};
}

// ---- Session tests: the server is the fixture's socket peer ---------------------------------
class SessionTest : public nettest::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    ClearLog();  // tests that run a table of cases set up again per case
    ResetSessionState();
    stats_ = STATISTICS_BLOCK{};
    api_s = &stats_;
  }
  void TearDown() override {
    ResetSessionState();
    api_tcpfd2 = -1;
    NetTest::TearDown();
  }

  // The installed catalogue instead of the numbered stand-in texts, for tests
  // that look at a message's arguments.
  void UseInstalledCatalogue() {
    GNLSExit();
    setenv("QZAGENT_HOME", DZ_SHARE_DIR, 1);
    ASSERT_EQ(UagGNLSInitializeSetName(28, DZ_SHARE_DIR), 0);
  }
  // The first log line that contains every needle, in order; empty when none.
  std::string LogLine(const std::vector<std::string>& needles) const {
    const std::string log = Log();
    size_t start = 0;
    while (start < log.size()) {
      size_t end = log.find('\n', start);
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(start, end - start);
      size_t at = 0;
      bool all = true;
      for (const std::string& n : needles) {
        at = line.find(n, at);
        if (at == std::string::npos) {
          all = false;
          break;
        }
        at += n.size();
      }
      if (all) return line;
      start = end + 1;
    }
    return "";
  }
  STATISTICS_BLOCK stats_{};
};

// ---- Writer tests: a packing ring and its sender child --------------------------------------
class WriterTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    wire_.clear();
    slotSizes_.clear();
    saved_max_ = Max_Packet;
    saved_slot_ = SHMSlotSize;
    Max_Packet = 8;
    SHMSlotSize = kSlot;
    ReleaseIPCPauseMs = 0;
    ICA.ProgGid = getgid();
    ASSERT_EQ(SetupShareMemory(home_.path().c_str()), 0);
    shmbuff->e.BKStartAccumulate = 1;
    KVN_s = &stats_;
    SetCurMode(CUR_MODE_BACKUP);
    SetShareMemoryMode(1);
    api_NetIOBufSize = kSlot;
  }
  void TearDown() override {
    if (sender_ > 0) {
      kill(sender_, SIGKILL);
      waitpid(sender_, nullptr, 0);
      sender_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) close(out_);
    didno = -1;
    ReleaseIPC();
    ReleaseIPCPauseMs = 3000;
    Max_Packet = saved_max_;
    SHMSlotSize = saved_slot_;
    SessionTest::TearDown();
  }

  // Forks the sender: every published slot's fill goes out in one send, and its
  // size is reported on a pipe; an empty slot ends it.
  void StartSender() {
    int sv[2], sizes[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(pipe(sizes), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(sv[1]);
      close(sizes[0]);
      for (;;) {
        if (CheckAnyInShm() != 0) _exit(2);
        uint32_t fill = SHMGetSlotFill(SHMHeadSlot());
        if (fill == 0) _exit(countdown() == 0 ? 0 : 5);
        if (Send(sv[0], SHMHeadSlotData(), fill) != 0) _exit(3);
        if (write(sizes[1], &fill, sizeof fill) != sizeof fill) _exit(4);
        if (countdown() != 0) _exit(5);
      }
    }
    close(sv[0]);
    close(sizes[1]);
    sender_ = pid;
    didno = pid;
    out_ = sv[1];
    sizes_ = sizes[0];
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) break;
        wire_.append(buf, size_t(n));
      }
    });
  }

  // Publishes the current slot and an empty one, waits for the sender, and
  // returns the packets it sent.
  std::vector<WirePacket> Drain() {
    EXPECT_GT(sender_, 0);
    if (shmbuff->e.BKStartAccumulate != 1) {
      EXPECT_EQ(countup(), 0);
    }
    EXPECT_EQ(getshmbuf(), 0);
    EXPECT_EQ(countup(), 0);
    reader_.join();
    EXPECT_EQ(nettest::ChildStatus(sender_), 0);
    sender_ = -1;
    didno = -1;
    uint32_t s;
    while (read(sizes_, &s, sizeof s) == sizeof s) slotSizes_.push_back(s);
    close(sizes_);
    std::string error;
    auto pkts = ParsePackets(wire_, &error);
    EXPECT_EQ(error, "");
    return pkts;
  }

  static FILE_HEADER Header(uint64_t size) {
    FILE_HEADER fh{};
    fh.signature = UFF_FILE_HEADER_SIGNATURE;
    CopyRecordString(fh.longName, "file");
    SetFileHeaderSize(&fh, size);
    return fh;
  }

  static constexpr int kSlot = 16384;
  // Space for data in a slot that holds one 347-byte header packet, and in an empty slot.
  static constexpr size_t kRestAfterHeader = kSlot - (8 + 347) - 52;
  static constexpr size_t kFreshSpace = kSlot - 52;

  std::string wire_;
  std::vector<uint32_t> slotSizes_;

 private:
  pid_t sender_ = -1;
  int out_ = -1;
  int sizes_ = -1;
  std::thread reader_;
  uint16_t saved_max_ = 0;
  int saved_slot_ = 0;
};

}  // namespace tapetest
