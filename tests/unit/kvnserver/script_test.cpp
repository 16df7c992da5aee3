// Job scripts as the agent receives them: backup and restore scripts built from
// the command line go through the agent's own receiver, and --job-option
// reaches the fields it names.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "common/byteorder.h"
#include "common/settings.h"
#include "messages/catalog.h"
#include "net/jobscript.h"
#include "net/socket.h"
#include "support/test_support.h"
#include "tape/records.h"
#include "tools/kvnserver/cli.h"
#include "tools/kvnserver/script.h"
#include "transform/password_codec.h"

namespace {

// Fixture for tests that compare what was asked for with what the agent's own receiver makes of
// it. A test builds a descriptor from base_ and a request, passes it to Receive, then reads the
// result from the receiver's globals (qzqj, KVN_s, job), so a field is checked after a full trip
// through encoder and decoder. Those globals are shared by the tests, so read them only after a
// Receive in the same test.
class Script : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QZAGENT_HOME", DZ_SHARE_DIR, 1);
    UagGNLSInitializeSetName(30, DZ_SHARE_DIR);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs its script through
    // the receiver with codec settings that did not load.
    ASSERT_EQ(LoadCodecSettings(DZ_SHARE_DIR "/codec.cfg"), 0) << CodecSettingsError();
    SetSendRecvFunction(1);
    // These values are looked for again on the receiving side: 42 as the session number, "host-a"
    // as the node name and 0x1234 in the volume header.
    base_.session = 42;
    base_.tape = {"KVN-STORE", 0x1234};
    base_.hostName = "host-a";
  }
  // gtest calls this after a failed assertion too, so the job is freed on that path as well.
  void TearDown() override { FreeJobScript(); }

  // The agent's receiver reads the encoded script from a socket pair.
  void Receive(const jse::JobScriptDesc& d) {
    std::vector<uint8_t> bytes;
    std::string why;
    // ASSERT only returns from Receive, not from the test that called it. Callers therefore wrap
    // the call in ASSERT_NO_FATAL_FAILURE; without that they would go on to read globals that were
    // not filled.
    ASSERT_TRUE(jse::EncodeJobScript(d, bytes, &why)) << why;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Writing needs its own thread because a socket buffer is finite: a script larger than the
    // buffer would block write() until somebody reads, and the reader runs on this thread. The
    // lambda holds bytes and sv by reference, so it must be joined before Receive returns.
    std::thread writer([&] {
      // write() may take only part of the data. If 600 of 1000 bytes go out, off becomes 600 and
      // the next call offers the remaining 400. An error or a zero return ends the loop.
      for (size_t off = 0; off < bytes.size();) {
        ssize_t w = write(sv[1], bytes.data() + off, bytes.size() - off);
        if (w <= 0) break;
        off += size_t(w);
      }
      // Closing the write end gives the reader an end of file, so a receiver that expects more
      // bytes than the script holds gets a short read instead of waiting forever.
      close(sv[1]);
    });
    // The receiver takes its socket from the global tcpfd2, so the previous value is kept and put
    // back below.
    int saved = tcpfd2;
    tcpfd2 = sv[0];
    // Taken from the descriptor, so that the receiver's setting agrees with the one the script was
    // encoded under.
    NewENCType = d.newEncType;
    STATISTICS_BLOCK* st = nullptr;
    int rc = PAGGetSTBlock(&st, raw_);
    writer.join();
    close(sv[0]);
    tcpfd2 = saved;
    // Checked only after the join, the close and the restore of tcpfd2. An earlier return would
    // destroy a joinable std::thread, which terminates the whole test program.
    ASSERT_EQ(rc, 0);
    ASSERT_NE(qzqj, nullptr);
  }

  kvn::ScriptBase base_;
  // Buffer handed to PAGGetSTBlock. As a member it outlives Receive, and a second Receive in the
  // same test uses it again.
  unsigned char raw_[516] = {};
};

// An increment: the backup method and the job's own time range, on status
// changes, from the time its base began; the directory lists stay on.
TEST_F(Script, IncrementalScriptCarriesItsMethodAndTimeRange) {
  dztest::TempDir t;
  // Both methods must give the same time range; only the method number in job.apFlag differs
  // between the two rounds.
  for (uint32_t method : {kvn::kMethodIncremental, kvn::kMethodDifferential}) {
    SCOPED_TRACE(method);
    kvn::BackupRequest req;
    req.paths = {t.path()};
    req.method = method;
    req.changedSince = 1700000000u;
    jse::JobScriptDesc d;
    std::string err;
    ASSERT_TRUE(kvn::BuildBackupScript(base_, req, &d, &err)) << err;
    ASSERT_NO_FATAL_FAILURE(Receive(d));
    EXPECT_EQ(job.apFlag, method);
    ASSERT_NE(job.ap_filter, nullptr);
    EXPECT_EQ(job.ap_filter->usFilterType, KVFILTER_TYPE_TIMERANGE);
    EXPECT_EQ(job.ap_filter->nFSFields, 0) << "status change";
    EXPECT_EQ(job.ap_filter->nTRType, 1) << "on or after";
    EXPECT_EQ(job.ap_filter->ulStartTime, 1700000000u);
    ASSERT_NE(job.a, nullptr);
    EXPECT_EQ(job.a->fOptions & kvn::kNodePointInTime, kvn::kNodePointInTime);
  }
}

TEST_F(Script, BackupScriptCarriesPathsOptionsFiltersAndTheDecodedPassword) {
  dztest::TempDir t;
  dztest::WriteFile(t / "f", "x");
  kvn::BackupRequest req;
  // A file and the directory that holds it: both stay separate disk items, in the order given.
  req.paths = {t.path() + "/f", t.path()};
  req.compress = true;
  req.password = "s3cret-pw";
  req.noEstimate = true;
  req.followLinks = true;
  req.oneFileSystem = true;
  req.filters.include = {"*.c", "*.h"};
  req.filters.excludeDir = {"/tmp/*"};
  req.filters.newer = 86400 * 365;
  // Needs more than 32 bits, so it shows that the size is split into two words: 2^32 + 5 arrives
  // as ulHighSize 1 and ulLowSize 5.
  req.filters.minSize = (uint64_t(1) << 32) + 5;
  req.format = "tar";
  jse::JobScriptDesc d;
  std::string err;
  ASSERT_TRUE(kvn::BuildBackupScript(base_, req, &d, &err)) << err;
  ASSERT_NO_FATAL_FAILURE(Receive(d));

  EXPECT_EQ(KVN_s->jobType, kvn::kJobBackup);
  EXPECT_EQ(KVN_s->sessionNumber, 42u);
  EXPECT_EQ(qzqj->usJobType, kvn::kJobBackup);
  ASSERT_NE(qzqj->pKVQJDTEx, nullptr) << "the agent ends a job without its extension";
  EXPECT_EQ(qzqj->pKVQJDTEx->fOptionsEx, 0u) << "not a local backup";
  // The request has no encryption switch of its own; setting a password is what brings in
  // kJobEncrypt.
  EXPECT_EQ(qzqj->fOptions & (kvn::kJobCompress | kvn::kJobEncrypt | kvn::kJobNoEstimate),
            kvn::kJobCompress | kvn::kJobEncrypt | kvn::kJobNoEstimate);
  ASSERT_NE(job.a, nullptr);
  EXPECT_STREQ(job.a->pszNodeName, "host-a");
  // Compared whole, not masked, so an unexpected bit fails too. kNodePointInTime is there although
  // the request did not ask for it.
  EXPECT_EQ(job.a->fOptions, kvn::kNodeFollowLinks | kvn::kNodeOneFileSystem | kvn::kNodePointInTime);
  EXPECT_EQ(job.apFlag, kvn::kMethodFull);
  EXPECT_EQ(job.ap_filter, nullptr) << "a full backup has no time range of its own";
  KVDDISK* disk = KVNodeDisks(job.a);
  ASSERT_NE(disk, nullptr);
  // The disk is the file system that holds the paths, named by its mount point.
  const std::string diskName = disk->pszDiskName;
  const std::vector<std::string> mounts = kvn::ReadMountPoints();
  EXPECT_NE(std::find(mounts.begin(), mounts.end(), diskName), mounts.end()) << diskName << " is not a mount point";
  // The added '/' makes the match end at a component: for "/tmp" the first five characters must be
  // "/tmp/", which "/tmpfoo" does not satisfy. The root needs its own case because "/" + "/" would
  // match no path.
  EXPECT_TRUE(diskName == "/" || t.path().compare(0, diskName.size() + 1, diskName + "/") == 0) << diskName;
  struct stat dst {}, tst {};
  ASSERT_EQ(stat(diskName.c_str(), &dst), 0);
  ASSERT_EQ(stat(t.path().c_str(), &tst), 0);
  // The name check alone would accept "/" for every path. Equal device numbers show that no other
  // file system is mounted between the disk and the path.
  EXPECT_EQ(dst.st_dev, tst.st_dev) << diskName << " holds another file system than " << t.path();
  EXPECT_EQ(disk->fOptions & kvn::kDiskTar, kvn::kDiskTar);
  EXPECT_STREQ(disk->pszDiskPW, "s3cret-pw") << "decoded as the agent decodes it";
  ASSERT_EQ(disk->nDiskItems, 2u);
  EXPECT_EQ(std::string(disk->pKVDiskItemList[0].pszPath), t.path() + "/f");

  // One record for each kind of filter, not for each pattern: two include patterns share the
  // first, then come the excluded directory, the time and the size.
  ASSERT_EQ(job.a->nFilterItems, 4u);
  const KVFILTER* f = job.a->pvFilterList;
  EXPECT_EQ(f[0].usFilterType, KVFILTER_TYPE_FILE);
  EXPECT_EQ(f[0].nInclExcl, 0);
  EXPECT_EQ(f[0].nItems, 2u);
  EXPECT_STREQ(f[0].pszNameList, "*.c");
  // Names lie one after another in a single buffer, each with its terminating null. "*.c" takes 3
  // + 1 = 4 bytes, so the second name starts at offset 4.
  EXPECT_STREQ(f[0].pszNameList + 4, "*.h");
  EXPECT_EQ(f[1].usFilterType, KVFILTER_TYPE_DIR);
  EXPECT_NE(f[1].nInclExcl, 0);
  EXPECT_EQ(f[2].usFilterType, KVFILTER_TYPE_TIMERANGE);
  EXPECT_EQ(f[2].nTRType, 1);  // on or after
  EXPECT_EQ(f[2].ulStartTime, 86400u * 365);
  EXPECT_EQ(f[3].usFilterType, KVFILTER_TYPE_SIZE_AS_SENT);
  EXPECT_EQ(f[3].nSizeType, 2);  // at least
  EXPECT_EQ(f[3].ulHighSize, 1u);
  EXPECT_EQ(f[3].ulLowSize, 5u);
  ASSERT_NE(job.vh, nullptr);
  // The id is stored low byte first: 0x34, then 0x12.
  EXPECT_EQ(dz::get_le16(job.vh->bytes + VH_RANDOMID_OFFSET), 0x1234);
}

TEST(ScriptHelpers, TheDiskOfABackupIsTheDeepestMountPointAboveTheCommonDirectory) {
  const std::vector<std::string> mounts = {"/", "/home", "/home/u/data", "/mnt/a b", "/srv"};
  struct Case {
    const char* dir;
    const char* want;
  } cases[] = {
      {"/home/u/src", "/home"},      {"/home/u/data", "/home/u/data"}, {"/home/u/data/x", "/home/u/data"},
      {"/home/u/database", "/home"},  // a mount point is a whole component, not a prefix
      {"/srvx", "/"},                 {"/", "/"},                      {"/mnt/a b/c", "/mnt/a b"},
  };
  for (const Case& c : cases) EXPECT_EQ(kvn::DeepestMountPoint(mounts, c.dir), c.want) << c.dir;
  // With no mounts to choose from the answer is still "/", so the disk name is never empty.
  EXPECT_EQ(kvn::DeepestMountPoint({}, "/x"), "/");

  // The mount list as the kernel writes it: names escaped, a line that is no
  // mount entry left out, a missing file an empty list.
  dztest::TempDir t;
  // The doubled backslash puts the four characters \040 into the file; octal 040 is 32, a space.
  // The mount point is the fifth field, after the root within the file system, which is "/" in
  // both entries.
  dztest::WriteFile(t / "mountinfo",
                    "22 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
                    "not a mount entry\n"
                    "30 22 0:40 / /mnt/a\\040b rw shared:1 - tmpfs tmpfs rw\n");
  EXPECT_EQ(kvn::ReadMountPoints((t / "mountinfo").c_str()), (std::vector<std::string>{"/", "/mnt/a b"}));
  EXPECT_TRUE(kvn::ReadMountPoints((t / "none").c_str()).empty());

  // A raw-device session takes its root from its items: its disk keeps the
  // common directory of the paths.
  dztest::WriteFile(t / "dev", "x");
  kvn::BackupRequest req;
  req.paths = {t / "dev"};
  req.format = "raw";
  jse::JobScriptDesc d;
  std::string err;
  ASSERT_TRUE(kvn::BuildBackupScript(kvn::ScriptBase{}, req, &d, &err)) << err;
  // The && chain stops at the first missing level, so the indexing in the next check cannot run
  // past an empty list.
  ASSERT_TRUE(d.jobRecord && !d.jobRecord->sources.empty() && !d.jobRecord->sources[0].disks.empty());
  EXPECT_EQ(d.jobRecord->sources[0].disks[0].diskName, t.path());
}

TEST_F(Script, RestoreScriptCarriesTheSessionHeaderTapeItemsAndDestination) {
  SESSION_HEADER sh{};
  sh.signature = SESSION_HEADER_SIGNATURE;
  CopyRecordString(sh.rootDirectory, "/home/u");
  CopyRecordString(sh.password, "pw");
  sh.sessionType = SESSION_TYPE_FS;
  sh.sessionFlags1 = SH_FLAG1_ENCRYPTED;
  sh.tapeNumber = 3;
  // Every byte differs and the top bit is set, so swapped bytes or a sign extension would change
  // the value. parTotal works alike: 0x0102 would come back as 0x0201.
  sh.startTime = 0x89ABCDEF;
  sh.parTotal = 0x0102;
  uint8_t packed[512];
  PackSessionHeader(sh, packed);

  kvn::ReadRequest req;
  req.jobType = kvn::kJobRestore;
  req.session = 42;
  req.destination = "/restore/here";
  req.options = kvn::kRestoreWholePath;
  req.conflict = 4;
  req.password = "pw";
  // Path, chunk number, offset in the chunk and whether the item is a single file. The last
  // becomes kTapeItemFileOnly for the first item and leaves the options of the second at 0.
  req.items = {{"/home/u/a", 2, 512, true}, {"/home/u/d", 9, 1024, false}};
  req.sessionHeader = kvn::SessionHeaderRecord(packed, sizeof packed);
  jse::JobScriptDesc d;
  std::string err;
  ASSERT_TRUE(kvn::BuildReadScript(base_, req, &d, &err)) << err;
  ASSERT_NO_FATAL_FAILURE(Receive(d));

  EXPECT_EQ(qzqj->usJobType, kvn::kJobRestore);
  ASSERT_NE(qzqj->pKVQJDTEx, nullptr);
  EXPECT_EQ(qzqj->OnConflictMethod, 4);
  EXPECT_EQ(qzqj->fOptions, kvn::kRestoreWholePath);
  ASSERT_NE(job.sh, nullptr);
  SESSION_HEADER got{};
  ASSERT_EQ(LoadSessionHeader(job.sh->bytes, &got), 0);
  EXPECT_EQ(got.signature, SESSION_HEADER_SIGNATURE);
  EXPECT_STREQ(got.rootDirectory, "/home/u");
  EXPECT_EQ(got.sessionType, SESSION_TYPE_FS);
  EXPECT_EQ(got.tapeNumber, 3);
  EXPECT_EQ(got.startTime, 0x89ABCDEFu);
  EXPECT_EQ(got.parTotal, 0x0102);
  EXPECT_EQ(got.sessionFlags1, SH_FLAG1_ENCRYPTED);
  ASSERT_NE(job.asdTape, nullptr);
  EXPECT_STREQ(job.asdTape->pszSessionPW, "pw");
  EXPECT_EQ(job.asdTape->usSessionNum, 42);
  ASSERT_EQ(job.asdTape->nTapeItems, 2u);
  const KVTAPEITEM& i0 = job.asdTape->pKVTapeItemList[0];
  EXPECT_EQ(i0.ulQFAChunkNum, 2u);
  EXPECT_EQ(i0.usQFAChunkOffset, 512);
  EXPECT_EQ(i0.fOptions, kvn::kTapeItemFileOnly);
  EXPECT_STREQ(i0.pszFileorDir, "home/u/a") << "the receiver drops the leading '/'";
  EXPECT_EQ(job.asdTape->pKVTapeItemList[1].fOptions, 0u);
  ASSERT_NE(job.a, nullptr);
  KVDDISK* disk = KVNodeDisks(job.a);
  ASSERT_NE(disk, nullptr);
  // The destination travels as the only disk item of the node, while the things to restore are
  // tape items.
  ASSERT_EQ(disk->nDiskItems, 1u);
  EXPECT_STREQ(disk->pKVDiskItemList[0].pszPath, "/restore/here");
}

TEST_F(Script, JobOptionsReachTheirFields) {
  kvn::BackupRequest req;
  req.paths = {"/"};
  jse::JobScriptDesc d;
  std::string err;
  ASSERT_TRUE(kvn::BuildBackupScript(base_, req, &d, &err)) << err;
  dztest::TempDir t;
  // Only the first line of a password file counts, without its newline.
  dztest::WriteFile(t / "pw", "nodepw\nignored\n");
  // Applied in order to one descriptor: '=' replaces the value and '|=' adds bits, so 0x10
  // followed by |= 0x20 leaves 0x30.
  for (const std::string& o : std::vector<std::string>{"common.mode=1", "node.fOptions=0x10", "node.fOptions|=0x20", "disk.usFileSystem=15",
                                "job.OnConflictMethod=2", "jobex.fOptionsEx=0x4000000", "node.pszUserName=bob",
                                "node.pszUserPW=@" + t.path() + "/pw", "item.fOptions=7"})
    ASSERT_TRUE(kvn::ApplyJobOption(o, &d, &err)) << o << ": " << err;
  EXPECT_EQ(d.common.mode, 1u);
  EXPECT_EQ(d.jobRecord->sources[0].rec.fOptions, 0x30u);
  EXPECT_EQ(d.jobRecord->sources[0].disks[0].rec.usFileSystem, 15);
  EXPECT_EQ(d.jobRecord->rec.OnConflictMethod, 2);
  EXPECT_EQ(d.jobRecord->ex->fOptionsEx, 0x4000000u);
  EXPECT_EQ(*d.jobRecord->sources[0].userPW, "nodepw");
  EXPECT_EQ(d.jobRecord->sources[0].disks[0].items[0].rec.fOptions, 7u);

  // Each option must be refused with a message containing the given text. The tape row fails
  // because a backup script has no tape record, and the "plain" row because a password is accepted
  // only from a file.
  struct Bad {
    const char* option;
    const char* why;
  } bad[] = {{"node.nope=1", "unknown key"},
             {"node.fOptions=12abc", "not a number"},
             {"node.pszUserName|=x", "'=' only"},
             {"tape.fOptions=1", "no tape record"},
             {"novalue", "KEY=VALUE"},
             {"disk.pszDiskPW=plain", "@FILE"},
             {"node.pszUserPW=@/no/such/file", "cannot read"}};
  for (const Bad& b : bad) {
    // Cleared for each row, so that a message left by the row before cannot satisfy the search.
    err.clear();
    EXPECT_FALSE(kvn::ApplyJobOption(b.option, &d, &err)) << b.option;
    EXPECT_NE(err.find(b.why), std::string::npos) << b.option << ": " << err;
  }
}

TEST(ScriptHelpers, CommonDirectoryAndDates) {
  dztest::TempDir t;
  // The entries must exist on disk, because the result depends on their type: a directory stands
  // for itself, a file for its parent.
  dztest::WriteFile(t / "f", "x");
  mkdir((t / "a").c_str(), 0755);
  mkdir((t / "ab").c_str(), 0755);
  struct Case {
    std::vector<std::string> paths;
    std::string want;
  } cases[] = {
      {{t.path()}, t.path()},                    // one directory: itself
      {{t / "f"}, t.path()},                      // one file: its directory
      {{t / "a", t / "ab"}, t.path()},           // /x/a and /x/ab share /x, not /x/a
      {{t / "a", t / "a"}, t / "a"},
      {{"/usr/bin", "/etc"}, "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(kvn::CommonDirectory(c.paths), c.want) << c.paths[0];

  EXPECT_EQ(kvn::ParseDate("@1700000000"), 1700000000u);
  auto d = kvn::ParseDate("2024-02-29");
  ASSERT_TRUE(d);
  time_t tt = time_t(*d);
  std::tm tm{};
  // Converted back in local time because a date means local midnight; the check then holds
  // whatever the time zone of the machine.
  localtime_r(&tt, &tm);
  EXPECT_EQ(tm.tm_mday, 29);
  EXPECT_EQ(tm.tm_hour, 0);
  // mktime alone would turn 29 February 2023 into 1 March, so dates that do not exist have to be
  // refused explicitly, as must trailing characters.
  for (const char* badDate : {"2023-02-29", "2024-13-01", "yesterday", "@", "@12x", "2024-01-01x"})
    EXPECT_FALSE(kvn::ParseDate(badDate)) << badDate;
}

TEST(CommandLine, UsageErrorsAndOptionsInAnyOrder) {
  // Taking words by value gives writable strings for argv, but they die when the lambda returns.
  // The tests read cl afterwards, so it must hold its own copies.
  auto parse = [](std::vector<std::string> words, kvn::CommandLine* cl, std::string* err) {
    std::vector<char*> argv{const_cast<char*>("kvnserver")};
    for (auto& w : words) argv.push_back(w.data());
    return kvn::ParseCommandLine(int(argv.size()), argv.data(), cl, err);
  };
  kvn::CommandLine cl;
  std::string err;
  ASSERT_EQ(parse({"--data", "/d", "restore", "3", "--to", "/t", "a/b", "--conflict=keep", "--make-dirs"}, &cl, &err), 0)
      << err;
  EXPECT_EQ(cl.dataDir, "/d");
  EXPECT_EQ(cl.command, "restore");
  EXPECT_EQ(cl.positional, (std::vector<std::string>{"3", "a/b"}));
  EXPECT_EQ(cl.to, "/t");
  EXPECT_EQ(cl.conflict, "keep");
  EXPECT_TRUE(cl.makeDirs);
  // Directories are made by default; --no-make-dirs turns it off.
  kvn::CommandLine plain, off;
  // Without this the makeDirs check above would prove little, since the flag is true even when no
  // option is given.
  ASSERT_EQ(parse({"restore", "3"}, &plain, &err), 0) << err;
  EXPECT_TRUE(plain.makeDirs);
  ASSERT_EQ(parse({"restore", "3", "--no-make-dirs"}, &off, &err), 0) << err;
  EXPECT_FALSE(off.makeDirs);

  // Common options go before the command or among its own; "--" ends the options.
  kvn::CommandLine late;
  ASSERT_EQ(parse({"restore", "--quiet", "1", "--data", "/d", "--", "--to"}, &late, &err), 0) << err;
  EXPECT_TRUE(late.quiet);
  EXPECT_EQ(late.dataDir, "/d");
  // After "--" the word "--to" is an operand like any other, so it lands here and the option's
  // value stays empty.
  EXPECT_EQ(late.positional, (std::vector<std::string>{"1", "--to"}));
  EXPECT_EQ(late.to, "");
  // Help of a command, even with its operands missing.
  for (const char* h : {"-h", "--help"}) {
    kvn::CommandLine help;
    ASSERT_EQ(parse({"restore", h}, &help, &err), 0) << err;
    EXPECT_TRUE(help.help);
    EXPECT_EQ(help.command, "restore");
  }

  // Usage errors return 2 and name the cause. An option of another command gets a different
  // message before the command than after it, and "--comp" is not taken as short for --compress.
  struct Bad {
    std::vector<std::string> words;
    const char* why;
  } bad[] = {{{}, "no command"},
             {{"frobnicate"}, "unknown command"},
             {{"backup", "--format"}, "needs a value"},
             {{"backup", "--bogus", "x"}, "unknown option"},
             {{"backup", "--to", "/t", "/"}, "--to is an option of restore and compare, not of backup"},
             {{"--to", "/t", "restore", "1"}, "--to is an option of restore and compare: give it after"},
             {{"backup", "--comp", "/"}, "unknown option --comp"},
             {{"backup", "-z", "/"}, "unknown option -z"},
             {{"list", "1", "2", "3"}, "at most one SESSION and one PATH"},
             {{"compare", "1", "a/b"}, "compare takes one SESSION"},
             {{"restore", "1", "--conflict", "maybe"}, "keep, rename"},
             {{"restore", "1", "--whole-path", "--base-dir"}, "exclude each other"},
             {{"restore", "1", "--make-dirs", "--no-make-dirs"}, "exclude each other"},
             {{"backup", "--min-size", "ten", "/"}, "not a size"},
             {{"backup", "--newer", "2024-99-01", "/"}, "not a date"},
             {{"backup", "--compress=yes", "/"}, "takes no value"}};
  for (const Bad& b : bad) {
    // A fresh object for each row, so no option set by one row can cause or hide an error in the
    // next.
    kvn::CommandLine c;
    err.clear();
    EXPECT_EQ(parse(b.words, &c, &err), 2) << b.why;
    EXPECT_NE(err.find(b.why), std::string::npos) << err;
  }
}

}  // namespace
