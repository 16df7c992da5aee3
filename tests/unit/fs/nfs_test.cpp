/*
 * Checks that nfsStat gives up on a server that does not answer, and that the mount table keeps
 * such mounts apart. The tests swap the global nfsStatProbe for a probe defined here and set the
 * timeout through the environment, so both must be in place before nfsStat or GetMountFSInfo runs.
 * Made-up mount lines then go through GetMountFSInfo, which sorts them into stale_nfs_list and
 * mnt_fs_list, and the path queries are checked against the result.
 */
#include "fs/nfs.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "fs/mount_table.h"
#include "unit/fs/fs_fixture.h"

namespace {

using fstest::FsTest;

// Probes standing in for NFS servers: one that answers with a recognisable
// device, one that never answers, one that fails at once. ServerProbe hangs
// for /mnt/nfs and /mnt/hang2 and answers for everything else.
int AnsweringProbe(const char*, struct stat* st) {
  memset(st, 0, sizeof *st);
  st->st_dev = 0x4242;
  st->st_mode = S_IFDIR | 0755;
  return 0;
}
int HangingProbe(const char*, struct stat*) {
  // pause returns once a handler has run, so the loop goes back to sleep: a caught signal does not
  // end this probe, one that kills the process does.
  for (;;) pause();
}
int FailingProbe(const char*, struct stat*) {
  errno = EIO;
  return -1;
}
int ServerProbe(const char* path, struct stat* st) {
  if (strcmp(path, "/mnt/nfs") == 0 || strcmp(path, "/mnt/hang2") == 0) HangingProbe(path, st);
  return AnsweringProbe(path, st);
}

volatile sig_atomic_t chldSeen = 0;
void OnChld(int) { chldSeen = 1; }
void OnTerm(int) {}

// waitpid gives 0 while a child still runs and a process id for one that has ended, so -1 with
// ECHILD is the proof that none is left. An ended child is reaped by this very call, so asking
// twice could hide it.
bool NoChildLeft() {
  errno = 0;
  return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Text after the digits spoils the whole value: "7x" gives 5, not 7. A number too large for an int
// also falls back to 5.
TEST(NfsTimeout, PositiveIntegersOnly) {
  struct Case {
    const char* value;  // null: unset
    int want;
  } cases[] = {{nullptr, 5}, {"0", 5}, {"text", 5}, {"-3", 5}, {"7x", 5}, {"", 5}, {"1", 1}, {"30", 30},
               {"99999999999", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      setenv("QZ_ENV_NFS_TIMEOUT", c.value, 1);
    else
      unsetenv("QZ_ENV_NFS_TIMEOUT");
    EXPECT_EQ(NfsTimeoutSeconds(), c.want);
  }
  unsetenv("QZ_ENV_NFS_TIMEOUT");
}

TEST_F(FsTest, WatchdogAnswersTimesOutAndLeavesNothingBehind) {
  setenv("QZ_ENV_NFS_TIMEOUT", "1", 1);
  void (*prevChld)(int) = signal(SIGCHLD, OnChld);
  void (*prevTerm)(int) = signal(SIGTERM, OnTerm);
  chldSeen = 0;

  struct Case {
    NfsProbe probe;
    int want;
  } cases[] = {{AnsweringProbe, 0}, {HangingProbe, -1}, {FailingProbe, -1}};
  for (const Case& c : cases) {
    nfsStatProbe = c.probe;
    struct stat st{};
    EXPECT_EQ(nfsStat("/mnt/nfs", &st), c.want);
    if (c.want == 0) {
      EXPECT_EQ(st.st_dev, dev_t(0x4242)) << "the answer comes from the probe";
    }
    EXPECT_TRUE(NoChildLeft());
  }
  EXPECT_EQ(chldSeen, 0) << "the probe's end must not reach the agent's SIGCHLD handler";
  // signal returns the handler it replaces, so one call both restores the old handler and shows
  // which one was installed.
  EXPECT_EQ(signal(SIGCHLD, prevChld), OnChld) << "SIGCHLD handler restored";
  EXPECT_EQ(signal(SIGTERM, prevTerm), OnTerm) << "SIGTERM handler left alone";
  EXPECT_TRUE(Logged("<nfsStat> Forked child ")) << Log();
}

TEST_F(FsTest, StaleMountsAreListedApartAndAvoided) {
  setenv("QZ_ENV_NFS_TIMEOUT", "1", 1);
  nfsStatProbe = ServerProbe;
  UseMountInfo({
      Line(1, "/", "ext4", "/dev/vda"),
      Line(2, "/mnt/nfs", "nfs4", "srv:/a"),        // the server does not answer
      Line(3, "/mnt/hang2", "nfs", "srv:/b"),
      Line(4, "/mnt/nfsok", "nfs", "srv:/ok"),
      Line(5, "/mnt/afp", "afpfs", "afp://x"),
  });
  ASSERT_EQ(GetMountFSInfo(home_.path().c_str()), 0);

  // Both lists run in reverse mount order, the latest mount first.
  std::vector<std::string> stale = {"/mnt/hang2", "/mnt/nfs"};
  EXPECT_EQ(MountPoints(stale_nfs_list), stale);
  std::vector<std::string> live = {"/mnt/afp", "/mnt/nfsok", "/"};
  EXPECT_EQ(MountPoints(mnt_fs_list), live);
  EXPECT_EQ(Find("/mnt/nfsok")->isnfsstatic, 1);
  EXPECT_EQ(Find("/mnt/afp")->isnfsstatic, 1);
  EXPECT_EQ(Find("/mnt/nfsok")->st_dev, dev_t(0x4242));
  EXPECT_TRUE(Logged("(AddToStaleFS) /mnt/nfs is stale")) << Log();
  EXPECT_TRUE(NoChildLeft());

  struct Case {
    const char* path;
    // stale is 1 at or below a stale mount, matched by whole path components, so /mnt/nfs2 is 0.
    // part is 1 when the path is a plain string prefix of a stale mount point, so /mnt/n counts
    // although it names no parent directory.
    int stale, part;
  } cases[] = {
      {"/mnt/nfs", 1, 1},     {"/mnt/nfs/x", 1, 0}, {"/mnt/nfs2", 0, 0}, {"/mnt", 0, 1},
      {"/mnt/n", 0, 1},       {"/", 0, 1},          {"/mnt/nfsok", 0, 0}, {"/mnt/hang2/deep/er", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsStaleNFS(c.path), c.stale);
    EXPECT_EQ(IsPartStaleNFS(c.path), c.part);
  }

  // The root itself is never stale, even when it is on the list.
  MNT_FS root{};
  strcpy(root.mountPoint, "/");
  ASSERT_EQ(AddToStaleNFS(&root), 0);
  EXPECT_EQ(IsStaleNFS("/"), 0);

  // A new picture forgets mounts that answer again.
  nfsStatProbe = AnsweringProbe;
  ASSERT_EQ(GetMountFSInfo(home_.path().c_str()), 0);
  EXPECT_EQ(stale_nfs_list, nullptr);
  EXPECT_NE(Find("/mnt/nfs"), nullptr);
}

}  // namespace
