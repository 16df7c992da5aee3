// Reports and opaque data: agent information, object summaries and restore
// statistics byte for byte, report files on the wire, and the opaque block.
#include "tape/reports.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/un.h>

#include "common/settings.h"
#include "server_fixture.h"

namespace {

using tapetest::Bytes;
using tapetest::BytesAt;
using tapetest::TextAt;
using tapetest::ZeroOutside;

// The empty subclass takes its set-up from ServerTest: before each test api_s points at a zeroed
// stats_ with userLogFd at -1 and local backup mode is off, and the old values come back
// afterwards.
class ReportsTest : public tapetest::ServerTest {};

// ---- Agent information ------------------------------------------------------------------

TEST_F(ReportsTest, AgentInfoCarriesVersionBuildAndVirtualHostOption) {
  // ICA outlives this test, so its values are kept here and put back at the end.
  const INFO_CLIENT_AGENT saved = ICA;
  ICA.VER_MAJ = 3;
  ICA.VER_MIN = 2;
  ICA.BuildNum = 0x1234;
  struct Case {
    const char* env;  // null: unset
    // The option is a yes or no, not the number itself: "12" gives the same single 1 as "1", while
    // zero, a negative number and a word give 0.
    Bytes options;
  } cases[] = {
      {nullptr, {0, 0, 0, 0}}, {"1", {0, 0, 1, 0}}, {"12", {0, 0, 1, 0}},
      {"0", {0, 0, 0, 0}},     {"-3", {0, 0, 0, 0}}, {"yes", {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    if (c.env)
      setenv(AGENT_VIRTUAL_HOST_ENV, c.env, 1);
    else
      unsetenv(AGENT_VIRTUAL_HOST_ENV);
    // The environment changes between calls in one process, so the value must be read on each call
    // and not remembered from the first.
    ASSERT_EQ(PAGSendAgentInfo(), 0);
    nettest::Packet p = ServerReads();
    EXPECT_EQ(p.h.command, TLI_AGENT_INFO);
    EXPECT_EQ(p.h.device, TLI_DEV_NONE);
    ASSERT_EQ(p.payload.size(), AGENTINFO_SIZE);
    auto b = Span(p.payload);
    // The build number travels high byte first, 0x1234 as 12 34, unlike the size after it, where
    // 4096 = 0x1000 becomes 00 10 00 00.
    EXPECT_TRUE(BytesAt(b, 0, {3, 2, 0x12, 0x34}));
    EXPECT_TRUE(BytesAt(b, 4, {0x00, 0x10, 0x00, 0x00})) << "4096, least significant byte first";
    EXPECT_TRUE(BytesAt(b, 12, c.options)) << (c.env ? c.env : "unset");
    // The ranges are half-open, so bytes 8 to 11 and everything from 16 on must be zero.
    EXPECT_TRUE(ZeroOutside(b, {{0, 8}, {12, 16}}));
    AGENTINFO a{};
    ASSERT_EQ(UnpackAgentInfo(b, &a), 0);
    EXPECT_EQ(a.buildNumber_, 0x1234);
    EXPECT_EQ(a.maxTLIdataSize_, 4096u);
  }
  unsetenv(AGENT_VIRTUAL_HOST_ENV);
  ICA = saved;
}

// ---- Object summary ----------------------------------------------------------------------

TEST(RawRsd, SplitsThePathByKind) {
  // Kind 16 keeps the whole path in destPath, trailing slash included, and leaves fileName empty.
  // Kinds 0 and 2 split at the last slash: "/a/b/c.txt" gives "c.txt" and "/a/b", and "/etc" keeps
  // "/" as its parent. A path without a slash leaves both texts empty.
  struct Case {
    int kind;
    const char* path;
    const char* fileName;
    const char* destPath;
    uint8_t type;
  } cases[] = {
      {0, "/etc", "etc", "/", 0},
      {0, "/a/b/c.txt", "c.txt", "/a/b", 0},
      {16, "/etc", "", "/etc", 1},
      {16, "/a/b/", "", "/a/b/", 1},
      {0, "plain", "", "", 0},
      {16, "plain", "", "", 1},
      {2, "/dev/x", "x", "/dev", 2},
  };
  for (const auto& c : cases) {
    RAW_RSD r;
    FillRawRsd(c.kind, 0, 1, 0, c.path, 0, nullptr, &r);
    EXPECT_STREQ(r.fileName, c.fileName) << c.path;
    EXPECT_STREQ(r.destPath, c.destPath) << c.path;
    EXPECT_EQ(r.type, c.type) << c.path;
  }
}

TEST(RawRsd, PacksFieldsAtTheirOffsets) {
  STATISTICS_BLOCK s{};
  s.kBytesFromTarget = 0x01020304;
  s.filesFromTarget = 0x00000506;
  RAW_RSD r;
  // The 64-bit size arrives as two halves, low 0xA1A2A3A4 and then high 2. They are packed apart,
  // the low half at offset 0 and the high half at 20.
  FillRawRsd(0, 0, 0xA1A2A3A4, 0x00000002, "/var/log/messages", 0x11223344, &s, &r);
  uint8_t b[RAW_RSD_SIZE];
  PackRawRsd(r, b);
  EXPECT_TRUE(BytesAt(b, 0, {0xA1, 0xA2, 0xA3, 0xA4, 0, 0, 0, 0}));
  EXPECT_TRUE(BytesAt(b, 8, {0x01, 0x02, 0x03, 0x04, 0, 0, 0x05, 0x06}));
  EXPECT_TRUE(BytesAt(b, 16, {2, 0}));
  EXPECT_TRUE(BytesAt(b, 20, {0, 0, 0, 2, 0, 0, 0, 0}));
  EXPECT_TRUE(TextAt(b, 32, "messages"));
  EXPECT_TRUE(TextAt(b, 288, "/var/log"));
  EXPECT_TRUE(BytesAt(b, 800, {0x11, 0x22, 0x33, 0x44}));
  // The buffer was not cleared beforehand, so PackRawRsd has to write zeros into the gaps and
  // behind the texts itself.
  EXPECT_TRUE(ZeroOutside(b, {{0, 4}, {8, 17}, {20, 24}, {32, 40}, {288, 296}, {800, 804}}));

  RAW_RSD back;
  ASSERT_EQ(UnpackRawRsd(b, &back), 0);
  EXPECT_EQ(back.fileSize, 0xA1A2A3A4u);
  EXPECT_EQ(back.h_fileSize, 2u);
  // The counters change name on the way: what the job holds as kBytesFromTarget and
  // filesFromTarget is reported as kBytesToTarget and filesToTarget.
  EXPECT_EQ(back.kBytesToTarget, 0x01020304u);
  EXPECT_EQ(back.filesToTarget, 0x506u);
  EXPECT_STREQ(back.fileName, "messages");
  EXPECT_STREQ(back.destPath, "/var/log");
  EXPECT_EQ(back.mtime, 0x11223344u);

  // The transfer flag keeps the job's counters out.
  FillRawRsd(0, 1, 1, 0, "/x/y", 0, &s, &r);
  // r still held 0x01020304 from the first call, so the counters have to be overwritten with zero,
  // not just skipped.
  EXPECT_EQ(r.kBytesToTarget, 0u);
  EXPECT_EQ(r.filesToTarget, 0u);
}

TEST(RawRsd, LongNamesAreCutInsideTheirFields) {
  // The directory has 601 characters and the name 300, both longer than their fields of 512 and
  // 256 bytes. Each is cut one byte short of its field, to 511 and 255, which leaves room for the
  // terminator.
  std::string dir = "/" + std::string(600, 'd');
  std::string name(300, 'n');
  RAW_RSD r;
  FillRawRsd(0, 0, 0, 0, (dir + "/" + name).c_str(), 0, nullptr, &r);
  uint8_t b[RAW_RSD_SIZE];
  PackRawRsd(r, b);
  EXPECT_TRUE(BytesAt(b, 32, Bytes(name.begin(), name.begin() + 255)));
  EXPECT_EQ(b[32 + 255], 0);
  EXPECT_TRUE(BytesAt(b, 288, Bytes(dir.begin(), dir.begin() + 511)));
  EXPECT_EQ(b[288 + 511], 0);
  // The time field begins right behind destPath at 800, so a text running over would show up here.
  EXPECT_TRUE(BytesAt(b, 800, {0, 0, 0, 0}));
}

TEST_F(ReportsTest, SummariesGoOutAsRsdRaw) {
  stats_.kBytesFromTarget = 77;
  stats_.filesFromTarget = 5;
  ASSERT_EQ(PAGRsdRaw(16, 0, 0, 0, "/srv/www"), 0);
  // This variant adds a modification time; the plain call above has no such argument and sends 0.
  ASSERT_EQ(PAGRsdRaw_e(0, 0, 42, 0, "/restore/to/file", 0x5F5E0FF1), 0);
  nettest::Packet dir = ServerReads();
  nettest::Packet file = ServerReads();
  for (const auto* p : {&dir, &file}) {
    EXPECT_EQ(p->h.command, TLI_RSD_RAW);
    EXPECT_EQ(p->h.device, TLI_DEV_NONE);
    ASSERT_EQ(p->payload.size(), RAW_RSD_SIZE);
  }
  RAW_RSD r;
  ASSERT_EQ(UnpackRawRsd(Span(dir.payload), &r), 0);
  EXPECT_EQ(r.type, 1);
  EXPECT_STREQ(r.destPath, "/srv/www");
  EXPECT_STREQ(r.fileName, "");
  EXPECT_EQ(r.kBytesToTarget, 77u);
  EXPECT_EQ(r.mtime, 0u);
  ASSERT_EQ(UnpackRawRsd(Span(file.payload), &r), 0);
  EXPECT_EQ(r.fileSize, 42u);
  EXPECT_STREQ(r.fileName, "file");
  EXPECT_STREQ(r.destPath, "/restore/to");
  EXPECT_EQ(r.mtime, 0x5F5E0FF1u);
}

// ---- Restore statistics -------------------------------------------------------------------

TEST_F(ReportsTest, RestoreStatisticsCarryTheBlockWithCutTexts) {
  stats_.fileSize = 0x10;
  stats_.xferSize = 0x20;
  stats_.kBytesToTarget = 0x30;
  stats_.filesToTarget = 0x40;
  std::string dest(79, 'p');
  // The 79 characters and their terminator fill all 80 bytes, the longest text that travels uncut.
  memcpy(stats_.destPath, dest.c_str(), 80);
  memset(stats_.fileName, 'f', sizeof stats_.fileName);  // no terminator in the block
  stats_.nameSpace = 2;
  stats_.nFilesMissed = 0x00012345;
  ASSERT_EQ(PAGLogRsd(), 0);
  nettest::Packet p = ServerReads();
  EXPECT_EQ(p.h.command, TLI_LOG_RSD);
  ASSERT_EQ(p.payload.size(), RESTORE_STATICTICS_SIZE);
  auto b = Span(p.payload);
  EXPECT_TRUE(BytesAt(b, 0, {0, 0, 0, 0x10, 0, 0, 0, 0x20, 0, 0, 0, 0x30, 0, 0, 0, 0x40}));
  EXPECT_TRUE(TextAt(b, 16, dest));
  // The packer may not search for a terminator here. It copies 32 characters and adds its own null
  // at offset 128, just before nameSpace at 129.
  EXPECT_TRUE(TextAt(b, 96, std::string(32, 'f')));
  // Only the low 16 bits of nFilesMissed fit the packet: 0x00012345 goes out as 0x2345.
  EXPECT_TRUE(BytesAt(b, 129, {2, 0x23, 0x45}));
  RESTORE_STATICTICS st{};
  ASSERT_EQ(UnpackRestoreStats(b, &st), 0);
  EXPECT_EQ(std::string(st.destPath), dest);
  EXPECT_EQ(std::string(st.fileName), std::string(32, 'f'));
  EXPECT_EQ(st.nFilesMissed, 0x2345);

  api_s = nullptr;
  EXPECT_EQ(PAGLogRsd(), -1);
  EXPECT_TRUE(ServerHasNothing());
}

// ---- Report files ------------------------------------------------------------------------------

TEST_F(ReportsTest, ReportFileGoesOutIn2048BytePiecesAndIsDeleted) {
  struct Case {
    size_t size;
    // 5000 bytes split into 2048 + 2048 + 904. An empty report has no data packet at all, and one
    // of exactly 2048 bytes is not followed by an empty piece.
    std::vector<size_t> pieces;
  } cases[] = {{5000, {2048, 2048, 904}}, {0, {}}, {2048, {2048}}};
  for (const auto& c : cases) {
    dztest::TempDir dir;
    std::string path = dir / "user.rpt";
    std::string content;
    // The 26-letter cycle does not divide 2048, so pieces that were swapped or repeated would
    // alter the joined text.
    for (size_t i = 0; i < c.size; ++i) content += char('a' + i % 26);
    dztest::WriteFile(path, content);
    ASSERT_EQ(PAGUpdateUserLog(path.c_str()), 0);
    std::string got;
    for (size_t piece : c.pieces) {
      nettest::Packet p = ServerReads();
      EXPECT_EQ(p.h.command, TLI_UPDATE_USER_LOG);
      EXPECT_EQ(p.payload.size(), piece);
      got += p.payload;
    }
    nettest::Packet end = ServerReads();
    EXPECT_EQ(end.h.command, TLI_END_OF_REPORT);
    EXPECT_EQ(end.payload.size(), 0u);
    EXPECT_EQ(got, content);
    EXPECT_FALSE(dztest::FileExists(path)) << "size " << c.size;
    EXPECT_TRUE(ServerHasNothing());
  }
}

TEST_F(ReportsTest, GroomingReportIsSentAndLeftForTheGroomingLog) {
  dztest::TempDir dir;
  std::string path = dir / "groom.tmp";
  dztest::WriteFile(path, "deleted /data/old\n");
  ASSERT_EQ(PAGUpdateGroomLog(path.c_str()), 0);
  nettest::Packet p = ServerReads();
  EXPECT_EQ(p.h.command, TLI_UPDATE_GROOM_LOG);
  EXPECT_EQ(p.payload, "deleted /data/old\n");
  EXPECT_EQ(ServerReads().h.command, TLI_END_OF_REPORT);
  // Unlike PAGUpdateUserLog, this call must not delete the file it sent.
  EXPECT_TRUE(dztest::FileExists(path));
}

TEST_F(ReportsTest, MissingReportIsReportedWithItsPathAndNothingIsSent) {
  EXPECT_EQ(SendRpt("/nonexistent/report.rpt", TLI_UPDATE_USER_LOG), -1);
  EXPECT_TRUE(Logged(300186));
  EXPECT_TRUE(ServerHasNothing());
}

TEST_F(ReportsTest, ReportThatCannotBeOpenedStaysAndNothingIsSent) {
  // A socket has a status but cannot be opened, whoever runs the test.
  dztest::TempDir dir;
  std::string path = dir / "report.sock";
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison is strict because strcpy also writes the terminator.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(SendRpt(path.c_str(), TLI_UPDATE_USER_LOG), -1);
  // Closing a bound socket does not remove its name from the file system, so the existence check
  // below still means something.
  close(s);
  EXPECT_TRUE(Logged(300008));
  EXPECT_FALSE(Logged(300186));
  EXPECT_TRUE(dztest::FileExists(path)) << "a report that was never opened stays";
  EXPECT_TRUE(ServerHasNothing());
}

TEST_F(ReportsTest, UnreadableReportFailsButStillEndsTheReport) {
  dztest::TempDir dir;
  std::string path = dir / "report.d";
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);  // opens, but cannot be read
  EXPECT_EQ(SendRpt(path.c_str(), TLI_UPDATE_USER_LOG), -1);
  // Once the file has been opened the end marker goes out even if reading fails, whereas a report
  // that never opened sends nothing.
  EXPECT_EQ(ServerReads().h.command, TLI_END_OF_REPORT);
  const std::string log = Log();
  EXPECT_NE(log.find("Cannot read the report " + path), std::string::npos) << log;
  EXPECT_NE(log.find(strerror(EISDIR)), std::string::npos);
}

TEST_F(ReportsTest, FailedSendFailsTheReport) {
  dztest::TempDir dir;
  std::string path = dir / "user.rpt";
  dztest::WriteFile(path, std::string(3000, 'r'));
  // With the server's end closed the agent's send fails. The -1 keeps the old number from being
  // used again once the system hands it to another file.
  close(sv_[1]);
  sv_[1] = -1;
  EXPECT_EQ(SendRpt(path.c_str(), TLI_UPDATE_USER_LOG), -1);
  EXPECT_TRUE(Logged(300205));
  // The report is deleted although it did not arrive: having been opened decides this, not having
  // been sent.
  EXPECT_FALSE(dztest::FileExists(path));
}

// ---- Opaque data ---------------------------------------------------------------------------------

TEST_F(ReportsTest, OpaqueDataIsRequestedAndReceived) {
  std::string block(OPAQUE_DATA_SIZE, '\0');
  // Steps of 7 run through all 256 byte values before repeating, and the first is zero, so the
  // block must be copied by length and not as a string.
  for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 7);
  // The answer is queued before the call, because PAGGetOpaqueData sends its request and waits for
  // the reply in this same thread.
  ServerSends(TLI_OPAQUE_DATA, 0, block);
  unsigned char buf[OPAQUE_DATA_SIZE];
  ASSERT_EQ(PAGGetOpaqueData(buf), 0);
  nettest::Packet req = ServerReads();
  EXPECT_EQ(req.h.command, TLI_OPAQUE_DATA);
  EXPECT_EQ(req.payload.size(), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), sizeof buf), block);
}

TEST_F(ReportsTest, OpaqueDataOfADummyJobAndAFailedReceive) {
  unsigned char buf[OPAQUE_DATA_SIZE];
  ServerSends(TLI_ENDF, 0, "");
  EXPECT_EQ(PAGGetOpaqueData(buf), OPAQUE_DUMMY_JOB);
  EXPECT_EQ(ServerReads().h.command, TLI_OPAQUE_DATA);

  // Only the server's sending side is shut, so the request can still leave and it is the receive
  // that fails.
  shutdown(peer(), SHUT_WR);
  EXPECT_EQ(PAGGetOpaqueData(buf), NET_XFER_FAILED);
}

}  // namespace
