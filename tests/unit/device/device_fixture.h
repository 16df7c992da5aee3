// A device agent inside the test process: it creates the segment and the
// semaphores as the real one does, consumes committed elements on a thread of
// its own, and answers commands with scripted statuses. The agent's side under
// test attaches to it by id. Every IPC object a test makes is checked gone.
#pragma once
#include <gtest/gtest.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/chunk_ring.h"
#include "device/device_agent.h"
#include "device/segment/dagent_segment.h"
#include "support/test_support.h"
#include "tape/session_api.h"
#include "unit/net/net_fixture.h"

namespace devtest {

using namespace dagent;

inline bool IpcListed(const char* table, int id) {
  std::string all = dztest::ReadFile(std::string("/proc/sysvipc/") + table);
  size_t pos = 0;
  while ((pos = all.find('\n', pos)) != std::string::npos) {
    ++pos;
    int key = 0, ident = -1;
    if (sscanf(all.c_str() + pos, "%d %d", &key, &ident) == 2 && ident == id) return true;
  }
  return false;
}

class DeviceTest : public nettest::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    api_LocalBackupMode = 0;
    SHMModuleError = 0;
    dagent_g_shmid = -1;
    SetDeviceEventHandler(nullptr);
  }
  void TearDown() override {
    StopConsumer();
    DetachLocalSHM();
    int shm = seg_.shmid(), sem = seg_.semid();
    seg_.Remove();  // also wakes an answerer still waiting for a command
    if (answerer_.joinable()) answerer_.join();
    if (shm >= 0) {
      EXPECT_FALSE(IpcListed("shm", shm)) << "segment left behind";
    }
    if (sem >= 0) {
      EXPECT_FALSE(IpcListed("sem", sem)) << "semaphore set left behind";
    }
    shutdown(peer(), SHUT_RDWR);
    shutdown(tcpfd2, SHUT_RDWR);
    if (drain_.joinable()) drain_.join();
    api_LocalBackupMode = 0;
    SHMModuleError = 0;
    dagent_g_shmid = -1;
    SetDeviceEventHandler(nullptr);
    NetTest::TearDown();
  }

  void MakeRing(uint32_t buffers, bool attachForBackup = true, bool drainServer = true) {
    // PAGIncXferSize reports every commit to the server: drain them.
    if (drainServer && !drain_.joinable()) {
      drain_ = std::thread([fd = peer()] {
        char buf[4096];
        while (read(fd, buf, sizeof buf) > 0) {
        }
      });
    }
    ASSERT_EQ(seg_.Create(buffers, kElementSize), 0) << seg_.error();
    dagent_g_shmid = seg_.shmid();
    if (attachForBackup) {
      ASSERT_EQ(initializeLocalSHM(seg_.shmid()), 0);
    }
  }

  void* ctl() const { return seg_.control(); }
  // Element i as the agent's side has it mapped.
  static uint8_t* AgentElement(uint32_t i) { return elementArea_ + size_t(i) * kElementSize; }
  void SetStatus(int s) { SetInt(ctl(), kDaemonStatus, s); }

  // Device side: takes every committed element into consumed_.
  void StartConsumer() {
    run_ = true;
    consumer_ = std::thread([this] {
      while (run_) {
        if (Get(ctl(), kFullCount) == 0) {
          usleep(200);
          continue;
        }
        uint32_t head = Get(ctl(), kHead);
        {
          std::lock_guard<std::mutex> g(mu_);
          consumed_.append(reinterpret_cast<char*>(seg_.element(head)), kElementSize);
        }
        Set(ctl(), kHead, (head + 1) % seg_.buffers());
        SemStep(seg_.semid(), kSemFullCountLock, -1, true);
        Set(ctl(), kFullCount, Get(ctl(), kFullCount) - 1);
        SemStep(seg_.semid(), kSemFullCountLock, 1, true);
      }
    });
  }
  void StopConsumer() {
    run_ = false;
    if (consumer_.joinable()) consumer_.join();
  }
  std::string Consumed() {
    std::lock_guard<std::mutex> g(mu_);
    return consumed_;
  }

  // Device side: commits elements as a restore's producer.
  void Produce(const std::string& bytes) {
    for (size_t off = 0; off < bytes.size(); off += kElementSize) {
      uint32_t tail = Get(ctl(), kTail);
      memset(seg_.element(tail), 0, kElementSize);
      memcpy(seg_.element(tail), bytes.data() + off, std::min<size_t>(kElementSize, bytes.size() - off));
      Set(ctl(), kTail, (tail + 1) % seg_.buffers());
      Set(ctl(), kFullCount, Get(ctl(), kFullCount) + 1);
    }
  }

  // Device side: answers the next commands with these statuses, recording
  // each command and its data.
  struct Seen {
    int cmd;
    std::string data;
  };
  void Answer(std::vector<int32_t> statuses, std::function<void(int, std::string&)> text = nullptr) {
    answerer_ = std::thread([this, statuses, text] {
      for (int32_t st : statuses) {
        int32_t cmd = 0, len = 0;
        char buf[kCmdDataSize];
        if (seg_.SHMReadCmdAndData(&cmd, buf, &len, sizeof buf) != 0) return;
        seen_.push_back({cmd, std::string(buf, size_t(len))});
        std::string t;
        if (text) text(cmd, t);
        seg_.Answer(st, t);
      }
    });
  }
  std::vector<Seen> Commands() {
    if (answerer_.joinable()) answerer_.join();
    return seen_;
  }
  int Posted(int sem) { return semctl(seg_.semid(), sem, GETVAL); }

  Segment seg_;

 private:
  std::thread drain_, consumer_, answerer_;
  std::atomic<bool> run_{false};
  std::mutex mu_;
  std::string consumed_;
  std::vector<Seen> seen_;
};

inline std::string Pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed * 7 + i / 509) & 0xff);
  return s;
}

}  // namespace devtest
