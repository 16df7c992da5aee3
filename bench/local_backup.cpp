// A local backup (the data through the device agent dagent) against the
// network backup of the same large-file tree, and against cat of the same
// files into a file of the same file system, in one run:
//
//   bench_local_backup [large-files] [large-megabytes] [format] [work-dir]
//                      (default 4 256 uff $TMPDIR or /tmp)
//
// The tree is read once before timing so that every variant finds it in the
// page cache. Each variant runs five times and the fastest run counts.
// Printed: throughput of each and the ratios local/network (target >= 1.0)
// and local/(cat > file) (target >= 0.8). Everything made is removed at the
// end.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

using namespace benchutil;

constexpr int kRounds = 5;

}  // namespace

int main(int argc, char** argv) {
  const int large = argc > 1 ? atoi(argv[1]) : 4;
  const size_t largeMb = argc > 2 ? size_t(atol(argv[2])) : 256;
  const std::string format = argc > 3 ? argv[3] : "uff";
  const char* tmp = getenv("TMPDIR");
  const std::string base = argc > 4 ? argv[4] : (tmp && *tmp ? tmp : "/tmp");
  std::string work = base + "/bench_local_backup.XXXXXX";
  if (!mkdtemp(work.data())) {
    perror("mkdtemp");
    return 1;
  }
  const std::string kvn = SelfDir() + "/../bin/kvnserver", agent = SelfDir() + "/../bin/didaziv",
                    dagent = SelfDir() + "/../bin/dagent";
  for (const std::string& p : {kvn, agent, dagent}) {
    if (access(p.c_str(), X_OK) != 0) {
      fprintf(stderr, "needs %s (build the kvnserver, didaziv and dagent targets)\n", p.c_str());
      return 1;
    }
  }
  mkdir((work + "/home").c_str(), 0755);
  if (Run({"/bin/cp", "-r", SelfDir() + "/../share/didaziv/.", work + "/home"}).status != 0) {
    fprintf(stderr, "cannot copy the message directory\n");
    return 1;
  }
  printf("making %d x %zu MiB in %s\n", large, largeMb, work.c_str());
  fflush(stdout);
  MakeLargeTree(work + "/large", large, largeMb);
  WarmTree(work + "/large");

  const std::string data = work + "/kvn-data";
  auto backup = [&](bool local) {
    std::vector<std::string> args = {kvn,           "--data",  data,     "--quiet",      "backup", "--agent",
                                     agent,         "--agent-home", work + "/home", "--no-estimate",
                                     "--format",    format};
    if (local) {
      args.push_back("--local");
      args.push_back("--dagent");
      args.push_back(dagent);
    }
    args.push_back(work + "/large");
    // Each job writes a new media file; those of the runs before go first.
    return Best(kRounds, args, [&] {
      Run({"/bin/rm", "-rf", data + "/media"});
      mkdir((data + "/media").c_str(), 0700);
    });
  };
  backup(false);  // makes the store (not timed)
  RunResult net = backup(false), loc = backup(true);
  std::vector<std::string> catArgs = {"/bin/cat"};
  for (int i = 0; i < large; ++i) catArgs.push_back(work + "/large/large" + std::to_string(i));
  const std::string catOut = work + "/cat.out";
  RunResult catFile = Best(kRounds, catArgs, [&] { unlink(catOut.c_str()); }, catOut.c_str());
  unlink(catOut.c_str());

  int status = 0;
  if (net.status != 0 || loc.status != 0) {
    fprintf(stderr, "a backup failed (network status %d, local status %d)\n", net.status, loc.status);
    status = 1;
  }
  const double mb = double(large) * double(largeMb);
  printf("\n%d x %zu MiB, format %s\n", large, largeMb, format.c_str());
  printf("  kvnserver backup --local  %8.3f s  %8.1f MiB/s\n", loc.seconds, mb / loc.seconds);
  printf("  kvnserver backup          %8.3f s  %8.1f MiB/s\n", net.seconds, mb / net.seconds);
  printf("  cat > file                %8.3f s  %8.1f MiB/s\n", catFile.seconds, mb / catFile.seconds);
  printf("  throughput local/network %.2f (target >= 1.0), local/(cat > file) %.2f (target >= 0.8)\n",
         net.seconds / loc.seconds, catFile.seconds / loc.seconds);
  Run({"/bin/rm", "-rf", work});
  return status;
}
