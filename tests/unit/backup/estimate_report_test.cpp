#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <ctime>
#include <string>
#include <vector>

#include "backup/estimate.h"
#include "messages/catalog.h"
#include "net/jobscript.h"
#include "tape/db_records.h"
#include "tape/session_api.h"
#include "unit/backup/backup_fixture.h"

namespace {

using backuptest::BackupTest;

class EstimateTest : public BackupTest {
 protected:
  // The estimate packets the server received. They come straight on the
  // connection: none goes through the ring, where it would move the cuts of
  // the session's blocks.
  std::vector<ESTIMATE_STATICTICS> Reports() {
    for (const auto& p : Drain()) EXPECT_NE(p.h.command, TLI_UPDATE_ESTIMATE) << "an estimate in the ring";
    std::vector<ESTIMATE_STATICTICS> out;
    char c;
    while (recv(peer(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1) {
      const auto p = ServerReads();
      if (p.h.command != TLI_UPDATE_ESTIMATE) continue;
      ESTIMATE_STATICTICS e{};
      EXPECT_EQ(UnpackEstimate(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.payload.data()),
                                                        p.payload.size()),
                               &e),
                0);
      out.push_back(e);
    }
    return out;
  }
  // Runs the whole estimate and returns the estimate packets sent.
  std::vector<ESTIMATE_STATICTICS> Estimate(KVDDISK* disk) {
    StartSender();
    EXPECT_EQ(DoEstimate(disk, root_.c_str()), 0);
    return Reports();
  }
  // A tree of dirs directories of files files each, file k of k * 7 bytes;
  // returns the bytes.
  uint64_t Wide(int dirs, int files) {
    uint64_t bytes = 0;
    for (int d = 0; d < dirs; ++d) {
      Dir("d" + std::to_string(d));
      for (int k = 0; k < files; ++k) {
        File("d" + std::to_string(d) + "/f" + std::to_string(k), std::string(size_t(k) * 7, 'x'));
        bytes += uint64_t(k) * 7;
      }
    }
    return bytes;
  }
  static size_t Threads() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
    return n;
  }
  // The threads once an ended one has left the task list (the kernel may
  // list it a moment after it ended): up to 10 s.
  static size_t ThreadsAfterEnd(size_t expected) {
    size_t n = Threads();
    for (int i = 0; i < 1000 && n != expected; ++i) {
      usleep(10000);
      n = Threads();
    }
    return n;
  }
};

TEST_F(EstimateTest, CountsFilesAndTruncatedKilobytes) {
  File("a", std::string(1000, 'a'));
  Dir("sub");
  File("sub/b", std::string(1536, 'b'));
  ASSERT_EQ(mkfifo(P("sub/fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("a", P("link").c_str()), 0);
  auto reports = Estimate(nullptr);
  // a, b, the FIFO (no bytes) and the link (its text length).
  EXPECT_EQ(stats_.estimateFiles, 4u);
  // The bytes are summed first and cut to kilobytes once: 1000 + 1536 + 1 = 2537, and 2537 / 1024
  // gives 2. Cutting each file by itself would give 0 + 1 + 0 = 1.
  EXPECT_EQ(stats_.estimateKBytes, uint32_t((1000 + 1536 + 1) / 1024));
  ASSERT_EQ(reports.size(), 1u) << "one final report for a short walk";
  EXPECT_EQ(reports[0].estimateFiles, 4u);
  EXPECT_EQ(reports[0].estimateKBytes, 2u);
  // srcPath carries at most 79 characters of the root, so a longer scratch path arrives cut.
  EXPECT_EQ(std::string(reports[0].srcPath), root_.substr(0, 79));
  EXPECT_EQ(std::string(fullpath), root_) << "the estimate leaves the path as it found it";
}

TEST_F(EstimateTest, ListedDirectoryIsWalkedAndFiltersApply) {
  File("top", "t");
  Dir("listed");
  File("listed/x", "xx");
  File("listed/y.o", "yy");
  Dir("other");
  File("other/z", "z");
  ASSERT_EQ(StorePattern(FILTER_NODE, 0, 0, "*.o", 0), 0);  // relative file exclusion
  // The names lie one after another in a single buffer, each closed by a zero byte, and nFiles
  // tells how many there are. The item holds bare pointers into names and pathBuf, so both strings
  // have to outlive the estimate.
  std::string names = std::string("listed") + '\0' + "top" + '\0';
  std::string pathBuf = root_;
  KVDISKITEM item{};
  item.pszPath = pathBuf.data();
  item.nFiles = 2;
  item.pszFileList = names.data();
  KVDDISK disk{};
  disk.nDiskItems = 1;
  disk.pKVDiskItemList = &item;
  Estimate(&disk);
  // Of the four files, listed/y.o falls to the *.o pattern and other/z lies under a directory that
  // is not in the list.
  EXPECT_EQ(stats_.estimateFiles, 2u) << "top and listed/x";
  EXPECT_EQ(flist.nFiles, 0u) << "the estimate leaves no name list behind";
}

// What the job may not read is left out of the count, and what could not be
// read is named in the log (by the walk's thread, from the count's queue).
TEST_F(EstimateTest, UnreadableEntriesAreLeftOutAndNamed) {
  UseInstalledCatalogue();
  File("secret", std::string(4096, 's'));
  ASSERT_EQ(chmod(P("secret").c_str(), 0), 0);
  ASSERT_EQ(symlink("secret", P("link").c_str()), 0);
  Dir("closed");
  File("closed/inside", std::string(2048, 'i'));
  ASSERT_EQ(chmod(P("closed").c_str(), 0), 0);
  ASSERT_EQ(chmod(tree_.path().c_str(), 0755), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (getuid() == 0 && setuid(65534) != 0) _exit(100);
    stats_.estimateFiles = 0;
    SetShareMemoryMode(0);  // the child sends nothing
    api_tcpfd2 = tcpfd2 = -1;
    if (DoEstimate(nullptr, root_.c_str()) != 0) _exit(101);
    _exit(int(stats_.estimateFiles));
  }
  EXPECT_EQ(nettest::ChildStatus(pid), 1) << "only the link";
  chmod(P("closed").c_str(), 0755);
  EXPECT_NE(Log().find(P("closed")), std::string::npos) << Log();
}

// The count runs while the walk's thread goes on: it leaves the walk's path
// and working directory alone, and its final figure goes out from the cancel
// watch between objects, once.
TEST_F(EstimateTest, RunsBesideTheWalkAndItsFigureGoesOutBetweenObjects) {
  const uint64_t bytes = Wide(30, 20);
  File("top", std::string(5000, 't'));
  StartSender();
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  snprintf(fullpath, sizeof fullpath, "%s", "/elsewhere");
  stats_.estimateFiles = 0;
  ASSERT_EQ(BeginEstimate(nullptr, root_.c_str()), 0);
  EXPECT_EQ(std::string(fullpath), root_) << "as the estimate leaves it";
  const uint32_t files = 30 * 20 + 1;
  for (int i = 0; i < 20000 && stats_.estimateFiles != files; ++i) {
    PAGWatchAbortEvery(1);
    usleep(500);
  }
  EXPECT_EQ(stats_.estimateFiles, files) << "the final figure was sent between objects";
  EndEstimate(true);
  char after[4096];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(before, after);
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].estimateFiles, files);
  EXPECT_EQ(reports[0].estimateKBytes, uint32_t((bytes + 5000) / 1024));
}

// An abort (or the common exit) stops the count: its thread is gone and
// nothing more goes to the server.
TEST_F(EstimateTest, AnAbortStopsTheCount) {
  Wide(100, 10);
  StartSender();
  const size_t threads = Threads();
  ASSERT_EQ(BeginEstimate(nullptr, root_.c_str()), 0);
  job.abortjob = -1;
  EndEstimate(true);
  job.abortjob = 0;
  EXPECT_EQ(ThreadsAfterEnd(threads), threads);
  EXPECT_LE(stats_.estimateFiles, 1000u);

  ASSERT_EQ(BeginEstimate(nullptr, root_.c_str()), 0);
  StopEstimate();
  EXPECT_EQ(ThreadsAfterEnd(threads), threads);
  EndEstimate(false);
  EXPECT_TRUE(Reports().empty());
}

// ---- Job report -------------------------------------------------------------------------------

class ReportTest : public BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    UseInstalledCatalogue();
    report_ = home_ / "report.txt";
    stats_.userLogFd = open(report_.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    ASSERT_GE(stats_.userLogFd, 0);
    snprintf(stats_.nodeName, sizeof stats_.nodeName, "host1");
    // A start time of now leaves almost no elapsed time, so a rate is shown as a dash unless a
    // test moves the start back.
    stats_.dataXferStartTime = uint32_t(time(nullptr));
    TotalCompressedKBytes = 0;
    // qzqj points into the fixture itself, so TearDown clears it before the object goes away.
    qzqj = &rec_;
    rec_.fOptions = 0x10;
  }
  void TearDown() override {
    close(stats_.userLogFd);
    stats_.userLogFd = -1;
    ZipLevel = 0;
    qzqj = nullptr;
    BackupTest::TearDown();
  }
  std::string Report() const { return dztest::ReadFile(report_); }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  // The installed catalogue text of a message filled with the arguments.
  template <typename... A>
  static std::string FormatOf(int number, A... args) {
    // Expected lines are built from the installed text, so a change of wording does not break the
    // tests. The arguments must fit the conversions of that text in number and type, which the
    // compiler cannot check here.
    char buf[1024];
    snprintf(buf, sizeof buf, SGetStr(number), args...);
    return buf;
  }
#pragma GCC diagnostic pop
  std::string report_;
  KVQJDATATRANSFER rec_{};
};

TEST_F(ReportTest, EndOfBackupShowsCountsAndDashesForShortJobs) {
  stats_.filesFromTarget = 1234567;
  stats_.nFilesMissed = 3;
  stats_.kBytesFromTarget = 0;
  nDirs = 12;
  TotalKBytes = 0;
  ReportEndBackUp();
  const std::string log = Log();
  // The log groups the digits of the count, while the report file writes them plain.
  EXPECT_NE(log.find("1,234,567"), std::string::npos) << log;
  const std::string rep = Report();
  EXPECT_NE(rep.find("12"), std::string::npos);
  EXPECT_NE(rep.find("1234567"), std::string::npos);
  const std::string throughput = FormatOf(300114, "-", "");
  EXPECT_NE(rep.find(throughput), std::string::npos) << rep;
  EXPECT_NE(rep.find(FormatOf(300113, "", "-", "")), std::string::npos) << rep;
}

TEST_F(ReportTest, CompressedSessionShowsTheSavingAndZeroForNothing) {
  ZipLevel = 1;
  TotalKBytes = 0;
  ReportEndBackUp();
  // With no data there is nothing to divide by, and the saving is given as 0.0.
  EXPECT_NE(Log().find(FormatOf(300276, "0.00", 0.0, 0.0)), std::string::npos) << Log();
  ClearLog();
  TotalKBytes = 1000;
  TotalCompressedKBytes = 250;
  stats_.dataXferStartTime = uint32_t(time(nullptr) - 60);
  ReportEndBackUp();
  // 250 KB out of 1000 KB is a saving of 100 - 250 * 100 / 1000 = 75.0.
  EXPECT_NE(Log().find(FormatOf(300276, "1000.00", 250.0, 75.0)), std::string::npos) << Log();
  EXPECT_NE(Log().find("1000.00 KB"), std::string::npos);
}

TEST_F(ReportTest, ListingPutsFilesUnderTheirDirectory) {
  Dir("d");
  File("d/f", std::string(12345, 'x'));
  StartSender();
  snprintf(fullpath, sizeof fullpath, "%s", root_.c_str());
  ASSERT_EQ(chdir(root_.c_str()), 0);
  struct stat st;
  ASSERT_EQ(lstat(root_.c_str(), &st), 0);
  PreferFS = st.st_dev;
  ASSERT_EQ(push_ws_backup(&st, 0), 0);
  Drain();
  const std::string rep = Report();
  size_t dir = rep.find(P("d") + "\n");
  size_t file = rep.find("  f ");
  ASSERT_NE(dir, std::string::npos) << rep;
  ASSERT_NE(file, std::string::npos) << rep;
  EXPECT_LT(dir, file);
  EXPECT_NE(rep.find("12,345"), std::string::npos);
  EXPECT_NE(rep.find(SGetStr(280118)), std::string::npos);
  EXPECT_EQ(rep.find(P("d/f")), std::string::npos) << "a file line carries its name only";
}

TEST_F(ReportTest, NothingIsWrittenWithoutAReportFile) {
  close(stats_.userLogFd);
  stats_.userLogFd = -1;
  ReportBeginBackup();
  report("/x/y", 1, 0, 0, 0100644, 0);
  ReportEndBackUp();
  EXPECT_EQ(Report(), "");
  EXPECT_NE(Log().find(FormatOf(280131, "0", "0.00", "", "-")), std::string::npos)
      << "the end-of-job line still goes to the log";
  // TearDown closes this descriptor, so it has to be a real one again.
  stats_.userLogFd = open(report_.c_str(), O_RDWR);
}

}  // namespace
