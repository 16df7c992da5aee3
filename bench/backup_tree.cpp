// Backup of whole trees through the stand-in server, against what a user
// would run instead, in one run on the same data:
//
//   (a) many small files:  kvnserver backup  vs  GNU tar -cf into the same file system
//   (b) a few large files: kvnserver backup  vs  tar  vs  cat of the same files (the limit:
//                          cat > /dev/null reads only; cat > file also writes the bytes once)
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
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

using namespace benchutil;

// Runs of each variant; the fastest counts (the machine's noise only slows).
constexpr int kRounds = 5;

// The programs and the work directory of the run.
using Tools = TreeBench;

// Every job backs up into the same store, as a server's jobs do; the media
// of the runs before are removed first (outside the timing) to save space.
RunResult Kvn(const Tools& t, const std::string& tree, int rounds) {
  const std::string data = t.work + "/kvn-data";
  const std::string out = t.work + "/kvn.out";
  return Best(rounds,
              {t.kvn, "--data", data, "--quiet", "backup", "--agent", t.agent, "--agent-home", t.work + "/home",
               "--no-estimate", "--stats", tree},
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

  Run({"/bin/rm", "-rf", work});
  return status;
}
