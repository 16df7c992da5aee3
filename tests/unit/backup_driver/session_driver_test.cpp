/*
 * Checks the session driver from small lookups up to the walk of a whole disk, with the real walk
 * replaced by a recorder. The path tests turn disk records into a common source directory, the
 * header tests turn that directory and the job's records into a session header, and the last group
 * hands disk items to the recorder and compares what it saw. The driver keeps its state in
 * process-wide variables, so each fixture resets those its tests depend on before every test. Disk
 * and node records only borrow their strings, which must therefore outlive the calls.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "backup/job_state.h"
#include "backup/session_driver.h"
#include "backup/source_path.h"
#include "common/settings.h"
#include "net/jobscript.h"
#include "support/test_support.h"
#include "unit/backup_driver/walk_doubles.h"
#include "unit/net/net_fixture.h"

namespace {

using dztest::TempDir;

// A disk record over owned strings.
struct DiskFixture {
  // The disk record at the end points into the members before it, so a fixture must stay where it
  // was built: the pointers in a copy would still lead to the original's buffers.
  std::string name;
  std::vector<std::string> paths;
  std::vector<std::vector<char>> pathBufs;
  std::vector<std::vector<char>> fileLists;
  std::vector<KVDISKITEM> items;
  KVDDISK disk{};

  DiskFixture(std::string diskName, std::vector<std::string> itemPaths, uint16_t fs,
              std::vector<std::vector<std::string>> files = {})
      : name(std::move(diskName)), paths(std::move(itemPaths)) {
    for (size_t i = 0; i < paths.size(); ++i) {
      std::vector<char> b(paths[i].begin(), paths[i].end());
      // The characters are copied without a terminator, so the zero padding is what ends the path.
      // The buffer is writable because item paths get normalised in place.
      b.resize(b.size() + 8, '\0');
      pathBufs.push_back(std::move(b));
      std::vector<char> list;
      if (i < files.size())
        for (auto& f : files[i]) {
          list.insert(list.end(), f.begin(), f.end());
          list.push_back('\0');
        }
      // Names are packed one after another, each with its own zero: "sub" and "one.txt" become 4 +
      // 8 bytes, followed by 8 zeros. An item without names still gets a non-empty buffer.
      list.resize(list.size() + 8, '\0');
      fileLists.push_back(std::move(list));
    }
    // Item pointers are taken in a second pass, once both buffer lists have stopped growing.
    for (size_t i = 0; i < paths.size(); ++i) {
      KVDISKITEM it{};
      it.pszPath = pathBufs[i].data();
      it.nFiles = i < files.size() ? uint32_t(files[i].size()) : 0;
      // An item beyond the given file lists, or with an empty one, gets a count of zero and a null
      // list. With two items and one list of two names, the counts are 2 and 0.
      it.pszFileList = it.nFiles ? fileLists[i].data() : nullptr;
      items.push_back(it);
    }
    disk.pszDiskName = name.data();
    disk.usFileSystem = fs;
    disk.nDiskItems = uint32_t(items.size());
    disk.pKVDiskItemList = items.empty() ? nullptr : items.data();
  }
};

// A null disk yields a node with no device items, which the header tests use for a whole-node
// session. The node owns neither pointer.
KVNODE NodeWith(KVDDISK* disk, char* name) {
  KVNODE n{};
  n.pszNodeName = name;
  n.usDeviceType = 0;
  n.nDeviceItems = disk ? 1 : 0;
  n.pvDeviceList = disk;
  return n;
}

// A failed ASSERT returns only from this helper. The test is marked as failed, but the caller
// carries on.
void MakeDirs(const std::string& p) { ASSERT_EQ(dztest::Run({"/bin/mkdir", "-p", p}, {}).status, 0); }

TEST(SessionMethod, FollowsBackupMethodAndJobType) {
  // Flag 0 gives 10 for all three job types tried. With other flags, job types 1, 20 and 21 land
  // 20 above the plain method: flag 7 gives 5 for type 5 but 25 for type 20, and flag 9 gives 1
  // for type 5 but 21 for type 1.
  struct Case {
    uint32_t apFlag;
    uint16_t jobType;
    uint8_t method;
  } cases[] = {{0, 1, 10}, {0, 20, 10}, {0, 3, 10}, {2, 3, 2}, {3, 1, 23}, {4, 21, 24},
               {7, 20, 25}, {7, 5, 5}, {1, 3, 1}, {9, 1, 21}, {9, 5, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(SessionMethodFor(c.apFlag, c.jobType), c.method) << c.apFlag << "/" << c.jobType;
}

TEST(SessionType, SpecialDescriptionsAreExact) {
  EXPECT_EQ(SpecialSessionType("INGRES_DB"), 75);
  EXPECT_EQ(SpecialSessionType("INGRES_DUMP"), 76);
  EXPECT_EQ(SpecialSessionType("Disaster Recovery Info"), 78);
  EXPECT_EQ(SpecialSessionType("PXR_BACKUP"), 87);
  // A trailing space or a change of case is enough to get 0, the result for an ordinary
  // description, so neither a prefix match nor a case-blind one would pass.
  EXPECT_EQ(SpecialSessionType("INGRES_DB "), 0);
  EXPECT_EQ(SpecialSessionType("ingres_db"), 0);
  EXPECT_EQ(SpecialSessionType(""), 0);
}

TEST(NormPath, CollapsesRunsOfSlashes) {
  const std::pair<const char*, const char*> cases[] = {
      {"//a///b/", "/a/b/"}, {"/", "/"}, {"////", "/"}, {"a//b", "a/b"}, {"", ""}, {"/x/y", "/x/y"}};
  for (auto [in, want] : cases) {
    // NormPath edits its argument in place, so the literal is first copied to a writable buffer. A
    // slash at the end is reduced to one but not removed.
    char buf[64];
    strcpy(buf, in);
    NormPath(buf);
    EXPECT_STREQ(buf, want) << in;
  }
}

class CommonPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // "home/a" and "home/ab" share the text "home/a", so comparing characters alone would give a
    // directory that does not hold the second item. The answer has to fall back to the last whole
    // component, "home".
    MakeDirs(dir_ / "home/a/x");
    MakeDirs(dir_ / "home/ab/y");
    dztest::WriteFile(dir_ / "home/a/file.txt", "data");
    uagFlg[0] = uagFlg[1] = 0;
  }
  TempDir dir_;
  char out_[4096];
};

TEST_F(CommonPath, RawDiskItemsShareTheirLongestWholeDirectory) {
  DiskFixture d(dir_.path(), {dir_ / "home/a/x", dir_ / "home/ab/y"}, DISK_FS_RAW);
  KVNODE node = NodeWith(&d.disk, nullptr);
  ASSERT_EQ(GetCommonPath(out_, &node, 0), 0);
  EXPECT_EQ(std::string(out_), dir_ / "home");
}

TEST_F(CommonPath, DirectoryItemsOfAFileSystemDiskStartAtTheDisk) {
  DiskFixture d(dir_ / "home", {dir_ / "home/a/x", dir_ / "home/ab//y"}, 0);
  KVNODE node = NodeWith(&d.disk, nullptr);
  ASSERT_EQ(GetCommonPath(out_, &node, 0), 0);
  EXPECT_EQ(std::string(out_), dir_ / "home");
  EXPECT_EQ(std::string(d.items[1].pszPath), dir_ / "home/ab/y") << "item paths are normalised";
  EXPECT_EQ(IsCmdSingleBk, 0);
}

TEST_F(CommonPath, ASingleFileItemBacksUpItsDirectory) {
  DiskFixture d(dir_ / "home", {dir_ / "home/a/file.txt"}, 0);
  KVNODE node = NodeWith(&d.disk, nullptr);
  ASSERT_EQ(GetCommonPath(out_, &node, 0), 0);
  // The result goes below the disk's own directory: "home/a/file.txt" is split into the directory
  // "home/a" and the name "file.txt", and the flag tells later steps that one file is meant.
  EXPECT_EQ(std::string(out_), dir_ / "home/a");
  EXPECT_EQ(IsCmdSingleBk, 1);
  EXPECT_STREQ(CmsSingleFile, "file.txt");
}

TEST_F(CommonPath, MissingOrRelativeSourcesFail) {
  // With no items, the disk name itself is the source that gets checked.
  DiskFixture missing(dir_ / "nothing/here", {}, 0);
  KVNODE node = NodeWith(&missing.disk, nullptr);
  EXPECT_EQ(GetCommonPath(out_, &node, 0), -1);
  DiskFixture relative("relative/path", {}, 0);
  node = NodeWith(&relative.disk, nullptr);
  EXPECT_EQ(GetCommonPath(out_, &node, 0), -1);
  DiskFixture other("relative/path", {}, 23);
  node = NodeWith(&other.disk, nullptr);
  EXPECT_EQ(GetCommonPath(out_, &node, 0), 0) << "not a file-system path: taken as it is";
}

TEST(GetDBDir, TakesTheStringBehindTheNodeName) {
  // The directory starts right after the first terminator: "host" fills bytes 0 to 3, its zero is
  // byte 4, and the path begins at byte 5. A node name passed here needs readable memory beyond
  // its own end.
  char name[32] = "host\0/db/home\0\0\0\0\0\0\0";
  KVNODE n{};
  n.pszNodeName = name;
  char out[1024];
  GetDBDir(out, &n);
  EXPECT_STREQ(out, "/db/home");
  // The array's zero fill puts an empty string at byte 5, which is how a missing directory looks.
  char plain[16] = "host";
  n.pszNodeName = plain;
  GetDBDir(out, &n);
  EXPECT_STREQ(out, "");
}

class SessionHeader : public ::testing::Test {
 protected:
  void SetUp() override {
    // The driver reaches these records through global pointers, which are about to point into the
    // fixture. They must be put back before it is destroyed.
    saved_qzqj_ = qzqj;
    saved_kvn_ = KVN_s;
    rec_ = KVQJDATATRANSFER{};
    rec_.usJobType = 1;
    qzqj = &rec_;
    stats_ = STATISTICS_BLOCK{};
    strcpy(stats_.clientName, "owner");
    // The number exceeds one byte on purpose: the header holds only the low byte, 0x34, while the
    // database record holds all of 0x1234.
    stats_.sessionNumber = 0x1234;
    KVN_s = &stats_;
    job = TAPE_JOB_INFO{};
    memset(&sh, 0, sizeof sh);
    CurrentTapeFormat = 1;
    RawDevice = 0;
    CRYPTFlag = 0;
    ZipType = ZipLevel = 0;
    doing_db_backup = 0;
    strcpy(CommonSrcDir, "/data/src");
    strcpy(SnapFSBase, "/data");
  }
  void TearDown() override {
    qzqj = saved_qzqj_;
    KVN_s = saved_kvn_;
    // The ProcWs fixture does not set this flag itself, so a raw device left on here would carry
    // over into its tests.
    RawDevice = 0;
  }
  KVQJDATATRANSFER rec_{};
  STATISTICS_BLOCK stats_{};
  KVQJDATATRANSFER* saved_qzqj_ = nullptr;
  STATISTICS_BLOCK* saved_kvn_ = nullptr;
  char nodeName_[80] = "workstation-1";
};

TEST_F(SessionHeader, ANodeWithoutDisksIsAWholeNodeSession) {
  KVNODE node = NodeWith(nullptr, nodeName_);
  CurrentTapeFormat = TAPE_FORMAT_IMAGE;
  PrepareSessionHeader(CommonSrcDir, KVN_s, nullptr, &node);
  EXPECT_EQ(sh.signature, SESSION_HEADER_SIGNATURE);
  EXPECT_EQ(sh.sessionFlags, 0x82);
  EXPECT_STREQ(sh.wsAddress, "workstation-1");
  EXPECT_EQ(sh.sessionType, SESSION_TYPE_IMAGE);
  EXPECT_STREQ(sh.rootDirectory, "/data/src");
  EXPECT_STREQ(sh.ownerName, "owner");
  EXPECT_EQ(sh.sessionNum_1_to_255, 0x34);
  EXPECT_EQ(sh.iswsbackup, 3);
  // The length is that of the file system base, 5 for "/data", and not the 9 of the root
  // directory.
  EXPECT_EQ(sh.fsNameLength, strlen("/data"));
  EXPECT_NE(sh.startTime, 0u);
}

TEST_F(SessionHeader, FlagsPasswordAndCompressionOfADisk) {
  DiskFixture d("/data", {"/data/src"}, 0);
  std::string pw = "a-very-long-session-password-here";
  d.disk.pszDiskPW = pw.data();
  KVNODE node = NodeWith(&d.disk, nodeName_);
  node.nFilterItems = 1;
  CRYPTFlag = 1;
  ZipType = 2;
  ZipLevel = 1;
  PrepareSessionHeader(CommonSrcDir, KVN_s, &d.disk, &node);
  EXPECT_EQ(sh.sessionFlags, 0x80 | 0x04);
  EXPECT_EQ(sh.sessionFlags1, 0x08 | 0x04);
  EXPECT_EQ(sh.compressionType, 2);
  EXPECT_EQ(sh.compressionLevel, 1);
  // The password has 33 characters and the header keeps the first 23. Reading it back as a string
  // also requires a terminator after them.
  EXPECT_EQ(std::string(sh.password), pw.substr(0, 23));
  EXPECT_EQ(sh.sessionType, SESSION_TYPE_FS);
}

TEST_F(SessionHeader, RawDeviceRootUnlessTheDescriptionIsSpecial) {
  DiskFixture d("/dev/loop0", {}, DISK_FS_RAW);
  KVNODE node = NodeWith(&d.disk, nodeName_);
  RawDevice = 1;
  CurrentTapeFormat = TAPE_FORMAT_RAW;
  strcpy(SnapFSBase, "/dev/loop0");
  PrepareSessionHeader(CommonSrcDir, KVN_s, &d.disk, &node);
  EXPECT_STREQ(sh.rootDirectory, "/dev/loop0");
  EXPECT_EQ(sh.sessionType, SESSION_TYPE_RAW);

  // Only the description changes before the second call, yet the root moves from the device to the
  // common source directory, and the name length follows it from 10 to 9.
  std::string desc = "INGRES_DB";
  rec_.pszComments = desc.data();
  PrepareSessionHeader(CommonSrcDir, KVN_s, &d.disk, &node);
  EXPECT_STREQ(sh.rootDirectory, "/data/src");
  EXPECT_EQ(sh.sessionType, SESSION_TYPE_INGRES_DB);
  EXPECT_EQ(sh.fsNameLength, strlen("/data/src"));
}

TEST_F(SessionHeader, TheDatabaseRecordStartsFailed) {
  KVNODE node = NodeWith(nullptr, nodeName_);
  job.a = &node;
  job.block_num = 77;
  stats_.tapeID = 0xBEEF;
  // The header has to be built first, because the flags, directory and host name expected in the
  // database record are those of the header.
  PrepareSessionHeader(CommonSrcDir, KVN_s, nullptr, &node);
  TAPEBACKUPDATA data{};
  dbData = &data;
  InitDBfield();
  dbData = nullptr;
  // The record says failed from the start, so a session that stops before updating it does not
  // read as a success.
  EXPECT_EQ(data.sessRec.sessStatus, SESSION_STATUS_FAILED);
  EXPECT_EQ(data.sessRec.tapeID, 0xBEEF);
  EXPECT_EQ(data.sessRec.sessionNo, 0x1234);
  EXPECT_EQ(data.sessRec.qfaBlockNo, 77u);
  EXPECT_EQ(data.sessRec.sessFlags, 0x82u);
  EXPECT_STREQ(data.sessRec.srcDirectory, "/data/src");
  EXPECT_STREQ(data.sessRec.hostName, "workstation-1");
}

// The walk of a disk's items over the stand-in walk. The packet layer's
// cancel poll needs a server socket: the net fixture provides one.
class ProcWs : public nettest::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    g_walk = WalkRecord{};
    stats_ = STATISTICS_BLOCK{};
    KVN_s = &stats_;
    job = TAPE_JOB_INFO{};
    SessionStatus = SESSION_STATUS_NORMAL;
    IsRetryAtEOS = 0;
    SnapShotLevel = 0;
    CurrentTapeFormat = 1;
    IsCmdSingleBk = 0;
    char cwd[4096];
    // proc_ws changes the working directory of the whole process and leaves it at "/", so the old
    // one is saved here for TearDown.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
    MakeDirs(dir_ / "src/sub");
    dztest::WriteFile(dir_ / "src/one.txt", "1");
  }
  void TearDown() override {
    ASSERT_EQ(chdir(cwd_.c_str()), 0);
    NetTest::TearDown();
  }
  TempDir dir_;
  std::string cwd_;
  STATISTICS_BLOCK stats_{};
  ROOT root_{};
};

TEST_F(ProcWs, WalksEveryItemWithItsNamesFromItsDirectory) {
  // The second item lies inside the first and is still walked separately. It has no name list, so
  // its own file name is used.
  DiskFixture d(dir_.path(), {dir_ / "src", dir_ / "src/one.txt"}, 0, {{"sub", "one.txt"}});
  KVNODE node = NodeWith(&d.disk, nullptr);
  strcpy(CommonSrcDir, dir_.path().c_str());
  ASSERT_EQ(proc_ws(&d.disk, &node, &root_), 0);
  ASSERT_EQ(g_walk.calls.size(), 2u);
  EXPECT_EQ(g_walk.calls[0].fullpath, dir_ / "src/");
  EXPECT_EQ(g_walk.calls[0].names, (std::vector<std::string>{"sub", "one.txt"}));
  EXPECT_EQ(g_walk.calls[0].parseIt, 1);
  // A file item: its own directory, its own name.
  EXPECT_EQ(g_walk.calls[1].fullpath, dir_ / "src/");
  EXPECT_EQ(g_walk.calls[1].names, (std::vector<std::string>{"one.txt"}));
  EXPECT_EQ(job.nsessions, 2);
  EXPECT_EQ(SessionStatus, SESSION_STATUS_NORMAL);
  EXPECT_EQ(flist_tbl, nullptr) << "the name list does not outlive the walk";
  char cwd[4096];
  EXPECT_STREQ(getcwd(cwd, sizeof cwd), "/");
}

TEST_F(ProcWs, OutcomeOfAFailingWalkSetsTheSessionStatus) {
  struct Case {
    int result;
    unsigned kb;
    uint16_t status;
  } cases[] = {{100, 0, SESSION_STATUS_FAILED}, {100, 12, SESSION_STATUS_CANCELLED}, {-1, 12, SESSION_STATUS_NORMAL}};
  for (const Case& c : cases) {
    g_walk = WalkRecord{};
    g_walk.results = {c.result};
    g_walk.sentKb = {c.kb};
    // The status depends on how much was sent, so the count must start from zero in each case.
    stats_.kBytesFromTarget = 0;
    job.nsessions = 0;
    SessionStatus = SESSION_STATUS_NORMAL;
    DiskFixture d(dir_.path(), {dir_ / "src", dir_ / "src/sub"}, 0);
    KVNODE node = NodeWith(&d.disk, nullptr);
    EXPECT_EQ(proc_ws(&d.disk, &node, &root_), -1);
    EXPECT_EQ(g_walk.calls.size(), 1u) << "the other items are not walked";
    EXPECT_EQ(SessionStatus, c.status) << c.result << "/" << c.kb;
  }
}

TEST_F(ProcWs, MissingItemsAreCountedAndSkipped) {
  DiskFixture d(dir_.path(), {dir_ / "gone", dir_ / "src"}, 0);
  KVNODE node = NodeWith(&d.disk, nullptr);
  // Unlike a failing walk, a missing item neither stops the loop nor changes the result: it is
  // reported with code 101 and the next item is walked.
  ASSERT_EQ(proc_ws(&d.disk, &node, &root_), 0);
  ASSERT_EQ(g_walk.failures.size(), 1u);
  EXPECT_EQ(g_walk.failures[0].first, 101);
  EXPECT_EQ(g_walk.failures[0].second, dir_ / "gone");
  EXPECT_EQ(g_walk.calls.size(), 1u);
}

TEST_F(ProcWs, ASingleFileDiskWalksItsDirectoryWithOneName) {
  DiskFixture d(dir_ / "src/one.txt", {}, 0);
  KVNODE node = NodeWith(&d.disk, nullptr);
  // This call must come first, since it sets the single-file state that SetUp cleared and fills in
  // the directory to walk.
  ASSERT_EQ(GetCommonPath(CommonSrcDir, &node, 0), 0);
  ASSERT_EQ(proc_ws(&d.disk, &node, &root_), 0);
  ASSERT_EQ(g_walk.calls.size(), 1u);
  EXPECT_EQ(g_walk.calls[0].fullpath, dir_ / "src");
  EXPECT_EQ(g_walk.calls[0].cwd, dir_ / "src");
  EXPECT_EQ(g_walk.calls[0].names, (std::vector<std::string>{"one.txt"}));
}

TEST_F(ProcWs, ACancelSignalCancelsTheSessionAndAServerAbortEndsTheProcess) {
  DiskFixture d(dir_.path(), {dir_ / "src"}, 0);
  KVNODE node = NodeWith(&d.disk, nullptr);
  job.abortjob = 1;
  // The call returns 0 even when cancelled, so a caller has to look at SessionStatus as well.
  ASSERT_EQ(proc_ws(&d.disk, &node, &root_), 0);
  EXPECT_EQ(SessionStatus, SESSION_STATUS_CANCELLED);

  // With the signal cleared, only the server's message can end the run. It is sent beforehand so
  // that the poll finds it, and EXPECT_EXIT makes the call in a child process, so the test program
  // survives the exit.
  job.abortjob = 0;
  ServerSends(TLI_KVN_ABORT, 0, "");
  EXPECT_EXIT(proc_ws(&d.disk, &node, &root_), ::testing::ExitedWithCode(1), "");
}

}  // namespace
