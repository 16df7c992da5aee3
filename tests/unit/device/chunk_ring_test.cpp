#include <gtest/gtest.h>

#include "unit/device/device_fixture.h"

namespace {

using namespace devtest;

constexpr size_t E = kElementSize;

TEST(SegmentLayout, ControlBlockAndElementArea) {
  EXPECT_EQ(ElementAreaOffset(4096), 12288u);
  EXPECT_EQ(ElementAreaOffset(8192), 16384u);
  EXPECT_EQ(ElementAreaOffset(65536), 65536u);
  Segment seg;
  ASSERT_EQ(seg.Create(8, E), 0) << seg.error();
  EXPECT_EQ(GetInt(seg.control(), kShmId), seg.shmid());
  EXPECT_EQ(GetInt(seg.control(), kSemId), seg.semid());
  EXPECT_EQ(Get(seg.control(), kIoBuffers), 8u);
  EXPECT_EQ(Get(seg.control(), kIoBufferSize), E);
  EXPECT_EQ(seg.element(0) - static_cast<uint8_t*>(seg.control()), 12288);
  EXPECT_EQ(semctl(seg.semid(), kSemFullCountLock, GETVAL), 1);
  EXPECT_EQ(semctl(seg.semid(), kSemCommandPosted, GETVAL), 0);
  int shm = seg.shmid(), sem = seg.semid();
  seg.Remove();
  EXPECT_FALSE(IpcListed("shm", shm));
  EXPECT_FALSE(IpcListed("sem", sem));
}

using ChunkRing = DeviceTest;

TEST_F(ChunkRing, AttachFailureIsStickyAndNamed) {
  EXPECT_EQ(initializeLocalSHM(0x7ffffff0), -1);
  EXPECT_EQ(SHMModuleError, SHM_ERR_ATTACH);
  EXPECT_TRUE(Logged(300013));
  EXPECT_EQ(SHMWrite("x", 1), SHM_ERR_ATTACH);
}

TEST_F(ChunkRing, BytesArriveInOrderAcrossManySets) {
  MakeRing(6);  // sets of 4 elements wrap around a 6-element ring
  EXPECT_EQ(chunkRatio_, 1);
  EXPECT_EQ(numChunks_, 4);
  StartConsumer();
  std::string data = Pattern(20 * E + 777);
  const size_t pieces[] = {1, 511, 16384, 70000, 3, 40000};
  size_t off = 0;
  for (int i = 0; off < data.size(); ++i) {
    size_t n = std::min(pieces[i % 6], data.size() - off);
    ASSERT_EQ(SHMWrite(data.data() + off, n), 0);
    off += n;
  }
  ASSERT_EQ(off, data.size());
  EXPECT_EQ(getQFAChunk(), 20u);
  EXPECT_EQ(getQFAChunkOffset(), 777u);
  ASSERT_EQ(SHMFlush(), 0);
  for (int i = 0; i < 5000 && Get(ctl(), kFullCount) != 0; ++i) usleep(1000);
  StopConsumer();
  std::string got = Consumed();
  ASSERT_EQ(got.size(), 21 * E);
  EXPECT_TRUE(got.compare(0, data.size(), data) == 0);
  EXPECT_EQ(got.substr(data.size()), std::string(E - 777, '\x7e'));
}

TEST_F(ChunkRing, WriteEndingAtSetEndCommitsAndTakesTheNextSet) {
  MakeRing(16);
  std::string set = Pattern(4 * E);
  ASSERT_EQ(SHMWrite(set.data(), set.size()), 0);
  EXPECT_EQ(Get(ctl(), kFullCount), 4u);
  EXPECT_EQ(Get(ctl(), kTail), 4u);
  EXPECT_EQ(filledChunks_, 0);
  EXPECT_EQ(ioVec[0].iov_base, AgentElement(4));
  EXPECT_EQ(getRemainingSize(), 4 * E);
  EXPECT_EQ(getQFAChunk(), 4u);
  // The commit is counted in the fill statistics.
  EXPECT_EQ(Get(ctl(), kBufferStatistics + 4 * 4), 1u);
}

TEST_F(ChunkRing, PaddingTo512AndToTheSessionEnd) {
  MakeRing(16);
  ASSERT_EQ(SHMPad(0), 0);  // at a multiple of 512 nothing is written
  EXPECT_EQ(getRemainingSize(), 4 * E);
  std::string some = Pattern(100);
  ASSERT_EQ(SHMWrite(some.data(), some.size()), 0);
  ASSERT_EQ(SHMPad(0), 0);
  EXPECT_EQ(getQFAChunkOffset(), 512u);

  // Six elements committed: two more make the session end at 64 KiB.
  std::string rest = Pattern(6 * E - 512);
  ASSERT_EQ(SHMWrite(rest.data(), rest.size()), 0);
  EXPECT_EQ(qfaChunk_, 4u);
  EXPECT_EQ(getRemainingSize(), 2 * E);
  EXPECT_EQ(getRemainingSizeForSessionEnd(), 0u);  // nothing of the set is committed yet
  ASSERT_EQ(SHMPadChunks(nullptr, getRemainingSize()), 0);
  EXPECT_EQ(qfaChunk_, 8u);
  EXPECT_EQ(getRemainingSizeForSessionEnd(), 0u);

  // Sets that began after a partly used chunk leave the count at six
  // elements: two more make the session end at 64 KiB.
  StartConsumer();
  ASSERT_EQ(initializeLocalSHM(seg_.shmid()), 0);
  ASSERT_EQ(SHMWrite(rest.data(), E), 0);
  ASSERT_EQ(getNextIoVecAfterPartialWrite(), &ioVec[0]);
  ASSERT_EQ(SHMWrite(rest.data(), 5 * E), 0);
  ASSERT_EQ(getNextIoVecAfterPartialWrite(), &ioVec[0]);
  EXPECT_EQ(qfaChunk_, 6u);
  EXPECT_EQ(getRemainingSizeForSessionEnd(), 2 * E);
  ASSERT_EQ(SHMPadChunks(nullptr, getRemainingSizeForSessionEnd()), 0);
  EXPECT_EQ(qfaChunk_, 8u) << "the padding is handed over although the set is not full";
}

TEST_F(ChunkRing, PartialWriteKeepsTheChunkTailForTheNextSet) {
  MakeRing(16);
  std::string data = Pattern(3 * E + 100);
  ASSERT_EQ(SHMWrite(data.data(), data.size()), 0);
  iovec* v = getNextIoVecAfterPartialWrite();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(Get(ctl(), kFullCount), 3u);
  EXPECT_EQ(v->iov_base, AgentElement(3) + 100);
  EXPECT_EQ(v->iov_len, E - 100);
  EXPECT_EQ(getQFAChunk(), 3u);
  EXPECT_EQ(getQFAChunkOffset(), 100u);

  // Direct reads move the entries; moving back over a chunk boundary un-counts it.
  SHMMoveForwardWithCare(v, E - 100 + 10);
  EXPECT_EQ(filledChunks_, 1);
  EXPECT_EQ(getQFAChunk(), 4u);
  EXPECT_EQ(getQFAChunkOffset(), 10u);
  SHMMoveBackwardWithCare(&ioVec[1], 20);
  EXPECT_EQ(filledChunks_, 0);
  EXPECT_EQ(getQFAChunk(), 3u);
  EXPECT_EQ(getQFAChunkOffset(), E - 10);
}

TEST_F(ChunkRing, CatalogueLocationIsItsFirstByte) {
  MakeRing(6);
  StartConsumer();
  api_LocalBackupMode = 1;
  std::string lead = Pattern(10 * E);
  // The second set, elements 4, 5, 0, 1, takes the catalogue in its second element.
  ASSERT_EQ(SHMWrite(lead.data(), 5 * E + 300), 0);
  SetWriteCatalogFileFlag();
  std::string cat = Pattern(3 * E, 9);
  ASSERT_EQ(SHMWrite(cat.data(), cat.size()), 0);
  CleanWriteCatalogFileFlag();
  EXPECT_EQ(GetCatalogFileWrittenAddr()->chunk_num, 4u);
  EXPECT_EQ(GetCatalogFileWrittenAddr()->offset, E + 300);

  // Starting in a wrapped part of a set, the location counts from the ring's start.
  ASSERT_EQ(SHMWrite(lead.data(), 10 * E - 300), 0);  // the set 4, 5, 0, 1 again, at its third element
  ASSERT_EQ(Get(ctl(), kTail), 4u);
  ASSERT_EQ(ioVec[filledChunks_].iov_base, AgentElement(0));
  SetWriteCatalogFileFlag();
  ASSERT_EQ(SHMWrite(cat.data(), 10), 0);
  EXPECT_EQ(GetCatalogFileWrittenAddr()->chunk_num, 0u);
  EXPECT_EQ(GetCatalogFileWrittenAddr()->offset, 0u);
}

TEST_F(ChunkRing, BackQfaChunkRoundsTheSessionEndTo64K) {
  struct Case {
    uint32_t chunk, offset, catalogue, want;
  } cases[] = {
      {10, 0, 8, 4},           // trailer ends in element 10: session ends at 12
      {10, E - 347, 8, 4},     // ends exactly at the element's end
      {10, E - 346, 8, 4},     // runs one byte into element 11: still ends at 12
      {11, E - 100, 11, 5},    // runs into element 12: the session ends at 16
  };
  for (auto c : cases) {
    MyChunkNum = c.chunk;
    MyChunkOffset = c.offset;
    EXPECT_EQ(getBackQFAChunk(c.catalogue), c.want) << c.chunk << "+" << c.offset;
  }
  MyChunkNum = MyChunkOffset = 0;
}

int eventsHandled = 0;
void* eventCtl = nullptr;
int ResetAfterEvent(int) {
  ++eventsHandled;
  SetInt(eventCtl, kDaemonStatus, 0);
  return 0;
}
int KeepStatus(int) {
  ++eventsHandled;
  return 0;
}
int FailEvent(int) { return -1; }

TEST_F(ChunkRing, StatusWordWhileWaitingForRoom) {
  struct Case {
    int status;
    DeviceEventHandler handler;
    int want;
    int error;
    int msgid;
  } cases[] = {
      {CMD_STATUS_TAPE_SPAN, ResetAfterEvent, 0, 0, 0},
      {CMD_STATUS_FSD_PURGE, ResetAfterEvent, 0, 0, 0},
      {CMD_STATUS_CLEAN_DRIVE, ResetAfterEvent, 0, 0, 0},
      {CMD_STATUS_TAPE_SPAN, KeepStatus, -1, SHM_ERR_SECOND_SPAN, 0},
      {CMD_STATUS_FSD_PURGE, FailEvent, 100, 0, 0},
      {CMD_STATUS_TP_EOM, nullptr, 2, SHM_ERR_DEVICE_STATUS, 0},
      {CMD_STATUS_OTHER_ERROR, nullptr, 100, SHM_ERR_DEVICE_STATUS, 300292},
      {kDaemonFinished, nullptr, kDaemonFinished, SHM_ERR_DEVICE_STATUS, 300292},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_EQ(seg_.Create(8, E), 0);
    dagent_g_shmid = seg_.shmid();
    SHMModuleError = 0;
    ASSERT_EQ(initializeLocalSHM(seg_.shmid()), 0);
    ClearLog();
    eventCtl = ctl();
    eventsHandled = 0;
    SetDeviceEventHandler(c.handler);
    SetInt(ctl(), kDaemonAbort, 77);
    SetStatus(c.status);
    std::string set = Pattern(4 * E);
    int r = SHMWrite(set.data(), set.size());  // commits, then waits for the next set
    EXPECT_EQ(r, c.want);
    EXPECT_EQ(SHMModuleError, c.error);
    if (c.handler == ResetAfterEvent) {
      EXPECT_EQ(eventsHandled, 1);
    }
    if (c.msgid) {
      EXPECT_TRUE(Logged(c.msgid));
    }
    if (c.error) {
      EXPECT_EQ(SHMWrite("x", 1), c.error) << "the error is sticky";
    }
    DetachLocalSHM();
    seg_.Remove();
  }
}

TEST_F(ChunkRing, DeviceAgentThatDetachesEndsTheWait) {
  MakeRing(4);
  std::string set = Pattern(4 * E);
  // The ring is full and nobody consumes: the wait must end once the device
  // agent's side goes away.
  std::thread gone([this] {
    usleep(100000);
    shmdt(seg_.control());
  });
  int r = SHMWrite(set.data(), set.size());
  gone.join();
  EXPECT_EQ(r, 100);
  EXPECT_EQ(SHMModuleError, SHM_ERR_DEVICE_STATUS);
}

using RingRead = DeviceTest;

TEST_F(RingRead, ElementsUpToTheEndOfData) {
  MakeRing(4, false);
  ASSERT_EQ(initializeLocalSHM_restore(seg_.shmid()), 0);
  EXPECT_EQ(api_LocalBackupMode, 1);
  // Three elements at the end of the ring and two wrapped to its start.
  Set(ctl(), kHead, 1);
  Set(ctl(), kTail, 1);
  std::string data = Pattern(5 * E);
  std::thread producer([&] {
    Produce(data.substr(0, 3 * E));
    while (Get(ctl(), kFullCount) != 0) usleep(100);
    Produce(data.substr(3 * E));
    SetStatus(CMD_STATUS_TP_EOM);
  });
  std::string got;
  std::vector<char> buf(8 * E);
  size_t n = 0;
  int r = LocalReadTapeDataBulk(buf.data(), 3 * E, &n);
  ASSERT_EQ(r, 0);
  got.append(buf.data(), n);
  // Asking for more than is left: the end of data is reported only when all of
  // it has been handed out.
  for (int i = 0; i < 10 && r == 0; ++i) {
    r = LocalReadTapeDataBulk(buf.data(), 4 * E, &n);
    got.append(buf.data(), n);
  }
  producer.join();
  EXPECT_EQ(r, 162);
  EXPECT_EQ(got, data);
  EXPECT_EQ(Get(ctl(), kFullCount), 0u);
}

TEST_F(RingRead, HardwareErrorAndUnknownStatus) {
  MakeRing(4, false);
  ASSERT_EQ(initializeLocalSHM_restore(seg_.shmid()), 0);
  uint8_t* at = nullptr;
  int got = 0;
  SetStatus(CMD_STATUS_OTHER_ERROR);
  EXPECT_EQ(SHMread(&at, 1, &got), 100);
  EXPECT_TRUE(Logged(300292));
  SetStatus(CMD_STATUS_UNKNOWN_ERROR);
  EXPECT_EQ(SHMread(&at, 1, &got), -1);
  EXPECT_NE(Log().find("getFromHead() failed.(status=7)"), std::string::npos);
}

}  // namespace
