// An incremental backup of a tree with 1 % of its files changed, against
// the second level of GNU tar --listed-incremental after the same change, in
// one run on the same data:
//
//   bench_incremental_tree [files] [work-dir]      (default 200000, $TMPDIR or /tmp)
//
// Both first make their full backup (kvnserver backup; tar level 0 with a
// snapshot file). Then every hundredth file is rewritten, and each variant
// runs three times (the fastest counts): kvnserver backup --incremental (the
// increment is deleted again after each run, outside the timing, so that each
// run builds on the full one) and tar -g on a copy of the level-0 snapshot.
// Printed: times, their ratio (target: the incremental faster than tar), the
// files and bytes each increment holds against the full backup's. restic is
// not in Debian's package registry here and is not measured. Everything made
// is removed at the end.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"

namespace {

using namespace benchutil;

constexpr int kRounds = 3;

uint64_t FileSize(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

std::string Slurp(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "session N: ok, F files, ..." of a backup's output.
bool SessionLine(const std::string& out, long* session, long* files) {
  std::smatch m;
  static const std::regex re("session ([0-9]+): [a-z]+, ([0-9]+) files");
  if (!std::regex_search(out, m, re)) return false;
  *session = std::stol(m[1]);
  *files = std::stol(m[2]);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? atoi(argv[1]) : 200000;
  const char* tmp = getenv("TMPDIR");
  std::string work = std::string(argc > 2 ? argv[2] : (tmp && *tmp ? tmp : "/tmp")) + "/bench_incremental.XXXXXX";
  if (files < 100 || !mkdtemp(work.data())) {
    fprintf(stderr, "usage: bench_incremental_tree [files (at least 100)] [work-dir]\n");
    return 1;
  }
  const std::string kvn = SelfDir() + "/../bin/kvnserver", agent = SelfDir() + "/../bin/didaziv";
  const std::string home = work + "/home", data = work + "/kvn-data", tree = work + "/tree";
  mkdir(home.c_str(), 0755);
  if (Run({"/bin/cp", "-r", SelfDir() + "/../share/didaziv/.", home}).status != 0) {
    fprintf(stderr, "cannot copy the message directory\n");
    return 1;
  }
  printf("making a tree of %d files in %s\n", files, tree.c_str());
  fflush(stdout);
  MakeSmallTree(tree, files);
  WarmTree(tree);
  // Status changes are compared in whole seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  const std::vector<std::string> kvnBackup = {kvn,           "--data", data, "--quiet", "backup", "--agent", agent,
                                              "--agent-home", home,    "--no-estimate"};
  const std::string out = work + "/kvn.out";
  auto args = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = kvnBackup;
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(tree);
    return a;
  };
  int status = 0;
  RunResult kvnFull = Run(args({}), out.c_str());
  long fullSession = 0, fullFiles = 0;
  if (kvnFull.status != 0 || !SessionLine(Slurp(out), &fullSession, &fullFiles)) {
    fprintf(stderr, "kvnserver full backup failed (status %d)\n", kvnFull.status);
    return 1;
  }
  const uint64_t fullBytes = FileSize(data + "/media/session-" + std::string(6 - std::to_string(fullSession).size(), '0') +
                                      std::to_string(fullSession) + ".kvn");
  const std::string snap0 = work + "/level0.snar", snap = work + "/level1.snar";
  RunResult tarFull = Run({"/usr/bin/tar", "--listed-incremental=" + snap0, "-cf", work + "/level0.tar", "-C", tree, "."});
  if (tarFull.status != 0) {
    fprintf(stderr, "GNU tar level 0 failed (status %d)\n", tarFull.status);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  // 1 % of the files change.
  std::vector<char> fresh = Content(16384, 7);
  int changed = 0;
  for (int i = 0; i < files; i += 100, ++changed)
    WriteFile(tree + "/d" + std::to_string(i / 200) + "/f" + std::to_string(i), fresh, 512 + size_t(i % 8192));
  WarmTree(tree);

  RunResult kvnInc, tarInc;
  long incFiles = 0;
  uint64_t incBytes = 0, tarBytes = 0;
  for (int round = 0; round < kRounds; ++round) {
    RunResult r = Run(args({"--incremental"}), out.c_str());
    long session = 0, n = 0;
    if (r.status != 0 || !SessionLine(Slurp(out), &session, &n)) {
      fprintf(stderr, "kvnserver incremental backup failed (status %d)\n", r.status);
      status = 1;
      break;
    }
    if (round == 0 || r.seconds < kvnInc.seconds) kvnInc = r;
    incFiles = n;
    incBytes = FileSize(data + "/media/session-" + std::string(6 - std::to_string(session).size(), '0') +
                        std::to_string(session) + ".kvn");
    Run({kvn, "--data", data, "--quiet", "delete", std::to_string(session)});

    Run({"/bin/cp", snap0, snap});
    const std::string level1 = work + "/level1.tar";
    unlink(level1.c_str());
    RunResult t = Run({"/usr/bin/tar", "--listed-incremental=" + snap, "-cf", level1, "-C", tree, "."});
    if (t.status != 0) {
      fprintf(stderr, "GNU tar level 1 failed (status %d)\n", t.status);
      status = 1;
      break;
    }
    if (round == 0 || t.seconds < tarInc.seconds) tarInc = t;
    tarBytes = FileSize(level1);
  }

  printf("\n%d files, %d changed (1 %%)\n", files, changed);
  printf("  full:        kvnserver backup %8.3f s (%ld files, %llu bytes)   GNU tar level 0 %8.3f s (%llu bytes)\n",
         kvnFull.seconds, fullFiles, (unsigned long long)fullBytes, tarFull.seconds,
         (unsigned long long)FileSize(work + "/level0.tar"));
  printf("  incremental: kvnserver backup --incremental %8.3f s (%ld files, %llu bytes)\n", kvnInc.seconds, incFiles,
         (unsigned long long)incBytes);
  printf("               GNU tar --listed-incremental level 1 %8.3f s (%llu bytes)\n", tarInc.seconds,
         (unsigned long long)tarBytes);
  printf("  time ratio incremental/tar %.2f (target < 1.0); increment/full bytes %.3f\n",
         kvnInc.seconds / tarInc.seconds, fullBytes ? double(incBytes) / double(fullBytes) : 0.0);
  printf("  restic: not measured (not in Debian's package registry here)\n");
  Run({"/bin/rm", "-rf", work});
  return status;
}
