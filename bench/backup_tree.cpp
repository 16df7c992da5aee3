// Backup of whole trees through the stand-in server, against what a user
// would run instead, in one run on the same data:
//
//   (a) many small files:  kvnserver backup  vs  GNU tar -cf into the same file system
//   (b) a few large files: kvnserver backup  vs  tar  vs  cat of the same files (the limit:
//                          cat > /dev/null reads only; cat > file also writes the bytes once)
//   (c) the small files again, each with two user attributes and (where the
//       file system takes them) an access ACL: kvnserver backup with them vs
//       the same tree without (target: at most 10 % more), and GNU tar
//       --xattrs --acls on the same tree
//
//   bench_backup_tree [small-files] [large-files] [large-megabytes] [work-dir]
//                     (default 20000 4 256 $TMPDIR or /tmp)
//
// The trees are read once before timing so that every variant finds them in
// the page cache. Each variant runs five times and the fastest run counts. Printed:
// time ratios against tar, files per second, throughput against cat, and the
// agent's peak resident size (kvnserver --stats) for the small tree and for a
// tree of a tenth of its files (the agent keeps nothing per file, so the two
// should be close). Everything made is removed at the end.
#include <fcntl.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "platform/xattr.h"

namespace {

using namespace benchutil;

// Runs of each variant; the fastest counts (the machine's noise only slows).
constexpr int kRounds = 5;

// The programs and the work directory of the run.
using Tools = TreeBench;

// Every job backs up into the same store, as a server's jobs do; the media
// of the runs before are removed first (outside the timing) to save space.
RunResult Kvn(const Tools& t, const std::string& tree, int rounds, const std::vector<std::string>& extra = {}) {
  const std::string data = t.work + "/kvn-data";
  const std::string out = t.work + "/kvn.out";
  std::vector<std::string> argv = {t.kvn,   "--data",       data,          "--quiet",       "backup",
                                   "--agent", t.agent,      "--agent-home", t.work + "/home", "--no-estimate",
                                   "--stats"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(tree);
  return Best(rounds, argv,
              [&] {
                Run({"/bin/rm", "-rf", data + "/media"});
                mkdir((data + "/media").c_str(), 0700);
              },
              out.c_str());
}

// Each run writes a new archive, as each backup writes a new media file.
RunResult Tar(const Tools& t, const std::string& tree, int rounds) {
  const std::string out = t.work + "/out.tar";
  return Best(rounds, {"/usr/bin/tar", "-cf", out, "-C", tree, "."}, [&] { unlink(out.c_str()); });
}

// Gives every regular file below root two user attributes and an access ACL
// entry (system.posix_acl_access in the kernel's form: owner, named user 65534,
// group, mask, other). False when the file system refuses user attributes.
bool AddAttributes(const std::string& root) {
  static bool refused;
  refused = false;
  nftw(
      root.c_str(),
      [](const char* path, const struct stat* st, int type, struct FTW*) {
        if (type != FTW_F || !S_ISREG(st->st_mode)) return 0;
        static const char comment[] = "a comment of the kind a desktop puts on a file, 64 bytes long....";
        if (setxattr(path, "user.mime_type", "text/plain", 10, 0) != 0 ||
            setxattr(path, "user.comment", comment, sizeof comment - 1, 0) != 0) {
          refused = true;
          return 1;
        }
        auto entry = [](uint8_t* p, uint16_t tag, uint16_t perm, uint32_t id) {
          memcpy(p, &tag, 2);
          memcpy(p + 2, &perm, 2);
          memcpy(p + 4, &id, 4);
        };
        uint8_t acl[4 + 5 * 8];
        const uint32_t version = 2, any = 0xFFFFFFFFu;
        memcpy(acl, &version, 4);
        entry(acl + 4, 0x01, 6, any);     // owner rw-
        entry(acl + 12, 0x02, 4, 65534);  // user 65534 r--
        entry(acl + 20, 0x04, 4, any);    // group r--
        entry(acl + 28, 0x10, 4, any);    // mask r--
        entry(acl + 36, 0x20, 4, any);    // other r--
        setxattr(path, "system.posix_acl_access", acl, sizeof acl, 0);  // optional
        return 0;
      },
      16, FTW_PHYS);
  return !refused;
}

// What the kernel alone takes to hand over the attributes: every regular
// file below root opened and closed, with (list) or without its attributes
// listed and read the way the agent asks for them. The fastest of kRounds walks, in seconds.
double KernelFloor(const std::string& root, bool list) {
  static bool withList;
  withList = list;
  double best = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = Clock::now();
    nftw(
        root.c_str(),
        [](const char* path, const struct stat* st, int type, struct FTW*) {
          if (type != FTW_F || !S_ISREG(st->st_mode)) return 0;
          static char names[65536], value[65536];
          const int fd = open(path, O_RDONLY | O_CLOEXEC);
          if (fd < 0) return 0;
          if (withList) {
            const long n = XattrList(fd, nullptr, names, sizeof names);
            for (long j = 0; j < n; j += long(strlen(names + j)) + 1) XattrGet(fd, nullptr, names + j, value, sizeof value);
          }
          close(fd);
          return 0;
        },
        16, FTW_PHYS);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

RunResult TarXattrs(const Tools& t, const std::string& tree, int rounds) {
  const std::string out = t.work + "/out.tar";
  return Best(rounds, {"/usr/bin/tar", "--xattrs", "--acls", "-cf", out, "-C", tree, "."},
              [&] { unlink(out.c_str()); });
}

}  // namespace

int main(int argc, char** argv) {
  TreeBench bench;
  if (!SetUpTreeBench("bench_backup_tree", argc, argv, &bench)) return 1;
  const int small = bench.small, large = bench.large;
  const size_t largeMb = bench.largeMb;
  const std::string& work = bench.work;
  const Tools& t = bench;

  int status = 0;
  // The store is made once, by a first job (not timed).
  Kvn(t, work + "/none", 1);
  // What every job costs whatever it backs up (start-up, session set-up, the
  // pause before the ring is removed at the end).
  RunResult kvnNone = Kvn(t, work + "/none", kRounds);
  printf("\nfixed cost of a job (empty tree): %.3f s\n", kvnNone.seconds);
  RunResult kvnSmall = Kvn(t, work + "/small", kRounds);
  RunResult tarSmall = Tar(t, work + "/small", kRounds);
  RunResult kvnTenth = Kvn(t, work + "/tenth", 1);
  if (kvnSmall.status != 0 || kvnTenth.status != 0) {
    fprintf(stderr, "kvnserver backup failed (status %d, %d)\n", kvnSmall.status, kvnTenth.status);
    status = 1;
  }
  printf("\n(a) %d small files\n", small);
  printf("  kvnserver backup  %8.3f s  %9.0f files/s  agent peak RSS %ld KiB (tree of %d files: %ld KiB)\n",
         kvnSmall.seconds, small / kvnSmall.seconds, kvnSmall.agentPeakKb, small / 10, kvnTenth.agentPeakKb);
  printf("                    server peak RSS %ld KiB (tree of %d files: %ld KiB; it keeps the catalogue rows)\n",
         kvnSmall.maxRssKb, small / 10, kvnTenth.maxRssKb);
  printf("  GNU tar -cf       %8.3f s  %9.0f files/s\n", tarSmall.seconds, small / tarSmall.seconds);
  const double smallWork = kvnSmall.seconds - kvnNone.seconds;
  printf("  time ratio backup/tar %.2f (target <= 1.0); without the fixed cost %.2f, %.0f files/s (target >= 20000)\n",
         kvnSmall.seconds / tarSmall.seconds, smallWork / tarSmall.seconds, small / smallWork);
  printf("  agent peak RSS ratio %d files / %d files: %.2f (target ~1)\n", small, small / 10,
         double(kvnSmall.agentPeakKb) / double(kvnTenth.agentPeakKb ? kvnTenth.agentPeakKb : 1));

  std::vector<std::string> catArgs = {"/bin/cat"};
  for (int i = 0; i < large; ++i) catArgs.push_back(work + "/large/large" + std::to_string(i));
  RunResult kvnLarge = Kvn(t, work + "/large", kRounds);
  RunResult tarLarge = Tar(t, work + "/large", kRounds);
  RunResult catLarge = Best(kRounds, catArgs);
  // The same bytes written into a file of the same file system, as the
  // backup's media and tar's archive are.
  const std::string catOut = work + "/cat.out";
  RunResult catFile = Best(kRounds, catArgs, {}, catOut.c_str());
  unlink(catOut.c_str());
  if (kvnLarge.status != 0) {
    fprintf(stderr, "kvnserver backup of the large files failed (status %d)\n", kvnLarge.status);
    status = 1;
  }
  const double mb = double(large) * double(largeMb);
  printf("\n(b) %d x %zu MiB\n", large, largeMb);
  printf("  kvnserver backup  %8.3f s  %8.1f MiB/s  agent peak RSS %ld KiB\n", kvnLarge.seconds,
         mb / kvnLarge.seconds, kvnLarge.agentPeakKb);
  printf("  GNU tar -cf       %8.3f s  %8.1f MiB/s\n", tarLarge.seconds, mb / tarLarge.seconds);
  printf("  cat               %8.3f s  %8.1f MiB/s\n", catLarge.seconds, mb / catLarge.seconds);
  printf("  cat > file        %8.3f s  %8.1f MiB/s\n", catFile.seconds, mb / catFile.seconds);
  printf("  throughput backup/cat %.2f (target >= 0.8), backup/(cat > file) %.2f, backup/tar %.2f\n",
         catLarge.seconds / kvnLarge.seconds, catFile.seconds / kvnLarge.seconds, tarLarge.seconds / kvnLarge.seconds);
  const double largeWork = kvnLarge.seconds - kvnNone.seconds;
  printf("  without the fixed cost: %.1f MiB/s, backup/cat %.2f\n", mb / largeWork, catLarge.seconds / largeWork);

  // (c) Attributes on every small file: the same tree, copied with them.
  const std::string xtree = work + "/xattr";
  MakeSmallTree(xtree, small);
  if (!AddAttributes(xtree)) {
    printf("\n(c) skipped: %s keeps no user attributes\n", work.c_str());
  } else {
    WarmTree(xtree);
    WarmTree(work + "/small");
    // Interleaved so that both see the same state of the machine.
    RunResult plain = Kvn(t, work + "/small", kRounds);
    RunResult with = Kvn(t, xtree, kRounds);
    RunResult plain2 = Kvn(t, work + "/small", kRounds);
    if (plain2.seconds < plain.seconds) plain = plain2;
    RunResult tarWith = TarXattrs(t, xtree, kRounds);
    if (with.status != 0) {
      fprintf(stderr, "kvnserver backup of the tree with attributes failed (status %d)\n", with.status);
      status = 1;
    }
    printf("\n(c) %d small files, each with 2 user attributes and an access ACL\n", small);
    printf("  kvnserver backup, attributes      %8.3f s  %9.0f files/s\n", with.seconds, small / with.seconds);
    printf("  kvnserver backup, none            %8.3f s  %9.0f files/s\n", plain.seconds, small / plain.seconds);
    printf("  GNU tar --xattrs --acls -cf       %8.3f s  %9.0f files/s\n", tarWith.seconds, small / tarWith.seconds);
    printf("  time ratio with/without attributes %.3f (target <= 1.10); backup/tar with attributes %.2f\n",
           with.seconds / plain.seconds, with.seconds / tarWith.seconds);
    // What asking for attributes costs on a tree that has none.
    RunResult bare = Kvn(t, work + "/small", kRounds, {"--no-xattrs"});
    RunResult bare2 = Kvn(t, work + "/small", kRounds, {"--no-xattrs"});
    if (bare2.seconds < bare.seconds) bare = bare2;
    printf("  tree without attributes: backup %.3f s, with --no-xattrs %.3f s, ratio %.3f\n", plain.seconds,
           bare.seconds, plain.seconds / bare.seconds);
    // The part of the difference the kernel itself takes to list and read
    // the attributes (the same system calls, nothing else), and the rest.
    const double floor = KernelFloor(xtree, true) - KernelFloor(xtree, false);
    printf("  the kernel's own cost of listing and reading them: %.3f s (%.0f %% of the plain backup);\n"
           "  the agent's cost beyond it: %.3f s, ratio %.3f\n",
           floor, 100 * floor / plain.seconds, with.seconds - plain.seconds - floor,
           (with.seconds - floor) / plain.seconds);
  }

  Run({"/bin/rm", "-rf", work});
  return status;
}
