/*
 * Drives the writer's end of local mode against the fixture's segment and checks which bytes land
 * in the ring. In the session tests a thread at peer() plays the server that supplies the
 * catalogue, while the fixture's own threads consume elements and answer commands. The object
 * tests connect by segment id and then write a record with its trailer, or a file's data.
 * Positions are process-wide counters, so a case that checks them must begin with a fresh
 * initializeLocalSHM or ring.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include "device/local_session.h"
#include "tape/file_writer.h"
#include "tape/records.h"
#include "unit/device/device_fixture.h"

namespace {

using namespace devtest;

constexpr size_t E = kElementSize;

// Each packet of commit counts has to be taken off the connection before the request behind it can
// be read. The tests that use NextRequest therefore make the ring without the fixture's drain
// thread, which would swallow those requests.
class LocalSession : public DeviceTest {
 protected:
  // The server's next packet other than the byte counts of commits, which
  // are added up in reported_ (and counted in counts_).
  nettest::Packet NextRequest() {
    nettest::Packet p = ServerReads();
    while (p.h.command == TLI_TP_TAPE_DUMMY_WRITE) {
      // The count is a big-endian 32-bit number. A packet of another size still raises counts_ but
      // adds nothing to reported_, so it shows up as a wrong total.
      if (p.payload.size() == 4) reported_ += dz::get_be32(reinterpret_cast<const uint8_t*>(p.payload.data()));
      ++counts_;
      p = ServerReads();
    }
    return p;
  }
  // Both totals are written on the server thread and may be read by the test only after that
  // thread is joined.
  uint64_t reported_ = 0;
  int counts_ = 0;
};

TEST_F(LocalSession, CatalogueThenTrailerThenPaddingAndEndOfSession) {
  MakeRing(16, true, /*drainServer=*/false);
  api_LocalBackupMode = 1;
  dagent_g_pre_backup_ok = 1;
  // The session's 130 elements do not fit in a ring of 16, so a consumer has to free elements
  // while SHMWrite is still running.
  StartConsumer();
  Answer({0, 0}, nullptr);  // CMD_WRITE_CATALOG, CMD_EOS

  constexpr uint32_t kElements = 130;  // more than 2 MiB: counts go out on the way too
  const std::string session = Pattern(kElements * E + 1000);
  const std::string catalogue = Pattern(E + 77, 5);
  std::thread server([&] {
    EXPECT_EQ(NextRequest().h.command, 156);
    // The payload size travels as two 16-bit halves, high half first.
    ServerSendsRaw(1, uint16_t(catalogue.size() >> 16), uint16_t(catalogue.size() & 0xffff), catalogue);
    EXPECT_EQ(NextRequest().h.command, TLI_REQ_OK);
    ServerSendsRaw(5, 0, 0, "");
    EXPECT_EQ(NextRequest().h.command, TLI_REQ_OK);
    // To the end of the connection: the counts that follow.
    for (;;) {
      std::string raw = nettest::ReadExactly(peer(), TLI_HEADER_SIZE);
      if (raw.size() != TLI_HEADER_SIZE) break;
      TLI_HEADER h = UnpackTliHeader(reinterpret_cast<const unsigned char*>(raw.data()));
      std::string payload = nettest::ReadExactly(peer(), h.blkOffset);
      EXPECT_EQ(h.command, TLI_TP_TAPE_DUMMY_WRITE);
      if (payload.size() == 4) reported_ += dz::get_be32(reinterpret_cast<const uint8_t*>(payload.data()));
      ++counts_;
    }
  });
  ASSERT_EQ(SHMWrite(session.data(), session.size()), 0);
  ASSERT_EQ(LocalWriteSessionTrailer(), 0);
  auto seen = Commands();
  // StopConsumer does not empty the ring, so the full count has to reach zero first. The consumer
  // lowers the count after it has stored the bytes, hence zero means that Consumed() has them all.
  // The wait gives up after about five seconds.
  for (int i = 0; i < 5000 && Get(ctl(), kFullCount) != 0; ++i) usleep(1000);
  StopConsumer();
  // The server thread loops until a read comes up short. Without these shutdowns the join below
  // would wait forever.
  shutdown(peer(), SHUT_RDWR);
  shutdown(tcpfd2, SHUT_RDWR);
  server.join();

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].cmd, CMD_WRITE_CATALOG);
  CATALOG_FILE_LOCATION loc{};
  ASSERT_EQ(seen[0].data.size(), sizeof loc);
  memcpy(&loc, seen[0].data.data(), sizeof loc);
  // The ring element that starts the set holding its first byte, and the offset from there.
  EXPECT_EQ(loc.chunk_num, kElements / 4 * 4 % 16);
  // With 130 elements the set starts at element 128, which is ring element 0. The catalogue begins
  // 2 * 16384 + 1000 = 33768 bytes into that set.
  EXPECT_EQ(loc.offset, kElements % 4 * E + 1000);
  EXPECT_EQ(seen[1].cmd, CMD_EOS);

  const std::string media = Consumed();
  ASSERT_EQ(media.size() % (4 * E), 0u) << "the session ends at a 64 KiB boundary";
  EXPECT_TRUE(media.compare(0, session.size(), session) == 0);
  EXPECT_TRUE(media.compare(session.size(), catalogue.size(), catalogue) == 0);
  const size_t at = session.size() + catalogue.size();
  // Here at is 2130920 + 16461 = 2147381, which is chunk 131 and offset 1077.
  EXPECT_EQ(MyChunkNum * E + MyChunkOffset, at) << "the trailer's own position";
  SESSION_TRAILER st{};
  ASSERT_EQ(UnpackSessionTrailer({reinterpret_cast<const uint8_t*>(media.data()) + at, LOCAL_SESSION_TRAILER_SIZE}, &st), 0);
  // The trailer counts elements from the start of the session, so this is 130, whereas the command
  // above gave a position within the ring.
  EXPECT_EQ(st.ulCatalogChunkNum, kElements);
  EXPECT_EQ(st.ulCatalogChunkOffset, 1000u);
  EXPECT_EQ(st.ulBackQFAChunkNum, media.size() / E - kElements) << "elements from the catalogue's to the session end";
  // The server was told every byte handed to the device agent, a megabyte
  // or the session's rest at a time.
  EXPECT_EQ(reported_, media.size());
  // One packet covers up to 64 elements of 16 KiB, rounded up: 132 elements, for example, take
  // three packets of 64, 64 and 4.
  EXPECT_EQ(counts_, int((media.size() / E + 63) / 64));
  EXPECT_EQ(st.fSize, SESSION_TRAILER_SIGNATURE);
  EXPECT_EQ(st.signature, SESSION_TRAILER_SIGNATURE);
  EXPECT_EQ(media.find_first_not_of('\0', at + LOCAL_SESSION_TRAILER_SIZE), std::string::npos) << "zero padding";
  // The fixture's teardown does not reset these globals, and a later test would start from their
  // old values.
  MyChunkNum = MyChunkOffset = 0;
  dagent_g_pre_backup_ok = 0;
}

TEST_F(LocalSession, OversizedCatalogueIsRefused) {
  MakeRing(16, true, false);
  api_LocalBackupMode = 1;
  std::thread server([&] {
    EXPECT_EQ(NextRequest().h.command, 156);
    std::string big(1050625, 'c');
    // 1050625 is 16 * 65536 + 2049, so the halves are 16 and 2049.
    ServerSendsRaw(1, uint16_t(big.size() >> 16), uint16_t(big.size() & 0xffff), big);
    EXPECT_EQ(NextRequest().h.command, TLI_REQ_OK);
  });
  EXPECT_EQ(PAGWriteCatalogFile(), -1);
  server.join();
  EXPECT_EQ(IsWriteCatalogFile(), 0);
  // No answerer runs in this test, so a posted command would still be counted here.
  EXPECT_EQ(Posted(kSemCommandPosted), 0) << "no catalogue location for the device agent";
}

TEST_F(LocalSession, ObjectTrailerFollowsItsRecordPaddedTo512) {
  MakeRing(16);
  setenv("QZ_ENV_DAGENT_SHM_ID", std::to_string(seg_.shmid()).c_str(), 1);
  ASSERT_EQ(ConnectToDeviceAgent(1), 0);
  unsetenv("QZ_ENV_DAGENT_SHM_ID");
  api_LocalBackupMode = 1;
  struct Case {
    size_t record;  // bytes of the object record before its trailer
    size_t trailerAt;
  } cases[] = {{100, 512}, {512, 512}, {513, 1024}, {E + 1, E + 512}};
  // The trailer goes to the next multiple of 512: a record of 513 bytes puts it at 1024, one of
  // exactly 512 leaves no gap, and E + 1 carries it into the second element.
  for (auto c : cases) {
    SCOPED_TRACE(c.record);
    ASSERT_EQ(initializeLocalSHM(seg_.shmid()), 0);
    std::string rec = Pattern(c.record);
    ASSERT_EQ(LocalRingWrite(rec.data(), rec.size()), 0);
    ASSERT_EQ(PAGWriteFileTrailer(), 0);
    EXPECT_EQ(getQFAChunk() * E + getQFAChunkOffset(), c.trailerAt + FILE_TRAILER_SIZE);
    // This counts on the case's bytes being uncommitted, so that the tail still marks the element
    // where they begin.
    const uint8_t* base = AgentElement(Get(ctl(), kTail));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(base + c.record), c.trailerAt - c.record),
              std::string(c.trailerAt - c.record, '\0'));
    EXPECT_EQ(dz::get_le32(base + c.trailerAt), 0xCCCCCCCCu);
  }
  SetLocalLinkOps(nullptr);
}

TEST_F(LocalSession, OldFormatDataAreReadStraightIntoTheRing) {
  MakeRing(8);
  setenv("QZ_ENV_DAGENT_SHM_ID", std::to_string(seg_.shmid()).c_str(), 1);
  ASSERT_EQ(ConnectToDeviceAgent(1), 0);
  unsetenv("QZ_ENV_DAGENT_SHM_ID");
  api_LocalBackupMode = 1;
  StartConsumer();
  dztest::TempDir dir;
  const std::string data = Pattern(5 * E + 7);  // more than a chunk set
  dztest::WriteFile(dir / "f", data);
  struct Case {
    uint64_t announced;
    bool complete;
  } cases[] = {{data.size(), true}, {data.size() + 5000, false}};
  std::string want;
  for (auto c : cases) {
    SCOPED_TRACE(c.announced);
    int fd = open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    SetPAGCurrentFd(fd);
    ClearLog();
    api_f_status = FT_STATUS_COMPLETE;
    ASSERT_EQ(PAGWriteFileData(uint32_t(c.announced), 0, "f", nullptr), 0);
    close(fd);
    EXPECT_EQ(api_f_status == FT_STATUS_COMPLETE, c.complete);
    EXPECT_EQ(Logged(300206), !c.complete);
    // The second file is announced 5000 bytes too long, so 5000 zeros are expected after its data;
    // for the first the padding is empty.
    want += data + std::string(c.announced - data.size(), '\0');
  }
  ASSERT_EQ(SHMFlush(), 0);
  for (int i = 0; i < 5000 && Get(ctl(), kFullCount) != 0; ++i) usleep(1000);
  StopConsumer();
  std::string got = Consumed();
  // The consumer takes whole elements. The two objects make 168854 bytes, a little over ten
  // elements, so what it collected is longer than want.
  ASSERT_GE(got.size(), want.size());
  EXPECT_TRUE(got.compare(0, want.size(), want) == 0) << "the file's bytes, then zeros for what it lacked";
  SetLocalLinkOps(nullptr);
}

}  // namespace
