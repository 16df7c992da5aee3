// Shared set-up of the tests that send catalogue and report packets: the
// socket-pair server of the packet tests, with a statistics block registered
// for the session layer, and a byte comparison for packed fields.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "tape/session_api.h"
#include "unit/net/net_fixture.h"

namespace tapetest {

using Bytes = std::vector<uint8_t>;

inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Byte-exact comparison of a packed field.
inline ::testing::AssertionResult BytesAt(std::span<const uint8_t> buf, std::size_t off, const Bytes& want) {
  if (off + want.size() > buf.size()) return ::testing::AssertionFailure() << "field past the end";
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (buf[off + i] != want[i])
      return ::testing::AssertionFailure() << "byte " << off + i << " is 0x" << std::hex << int(buf[off + i])
                                           << ", want 0x" << int(want[i]);
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult TextAt(std::span<const uint8_t> buf, std::size_t off, const std::string& s) {
  Bytes want(s.begin(), s.end());
  want.push_back(0);
  return BytesAt(buf, off, want);
}

// True when every byte outside the listed [begin, end) ranges is zero.
inline bool ZeroOutside(std::span<const uint8_t> buf, std::initializer_list<std::pair<size_t, size_t>> used) {
  for (std::size_t i = 0; i < buf.size(); ++i) {
    bool in = false;
    for (auto [b, e] : used) in = in || (i >= b && i < e);
    if (!in && buf[i] != 0) return false;
  }
  return true;
}

class ServerTest : public nettest::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    saved_s_ = api_s;
    saved_local_ = api_LocalBackupMode;
    stats_ = STATISTICS_BLOCK{};
    stats_.userLogFd = -1;
    api_s = &stats_;
    api_LocalBackupMode = 0;
  }
  void TearDown() override {
    api_s = saved_s_;
    api_LocalBackupMode = saved_local_;
    NetTest::TearDown();
  }

  static std::span<const uint8_t> Span(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }

  STATISTICS_BLOCK stats_{};

 private:
  STATISTICS_BLOCK* saved_s_ = nullptr;
  int saved_local_ = 0;
};

}  // namespace tapetest
