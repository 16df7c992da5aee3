// Backup and restore of the large-file tree into a sealed store (media sealed
// chunk by chunk, catalogue encrypted) against a plain store, in one run on
// the same data:
//
//   bench_sealed_store [large-files] [large-megabytes] [work-dir]
//                      (default 4 256 $TMPDIR or /tmp)
//
// Each backup runs five times into a freshly made store (made outside the
// timing), the two stores taking turns, and the fastest run counts; then each
// store's session is restored five times into an emptied directory. Printed: the sealed store's speed as a
// fraction of the plain store's (target >= 0.8), and MB/s. Everything made
// is removed at the end.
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

struct Setup {
  std::string work, kvn, agent, key;
};

std::vector<std::string> Kvn(const Setup& s, const std::string& data, bool sealed, std::vector<std::string> rest) {
  std::vector<std::string> a = {s.kvn, "--data", data, "--quiet"};
  if (sealed) a.insert(a.end(), {"--key-file", s.key});
  a.insert(a.end(), rest.begin(), rest.end());
  return a;
}

struct Timings {
  RunResult backup, restore;
};

void Keep(RunResult* best, const RunResult& r, int round) {
  if (round == 0 || r.seconds < best->seconds || r.status != 0) *best = r;
}

// The two stores take turns, round by round, so that both meet the same
// load of a shared machine.
void Measure(const Setup& s, Timings* plain, Timings* sealed) {
  const std::string job = s.work + "/home", into = s.work + "/out";
  for (int round = 0; round < kRounds; ++round) {
    for (bool isSealed : {false, true}) {
      const std::string data = s.work + (isSealed ? "/sealed" : "/plain");
      Run({"/bin/rm", "-rf", data});
      Run(isSealed ? Kvn(s, data, false, {"init", "--encrypt", "--key-file", s.key}) : Kvn(s, data, false, {"init"}));
      Keep(isSealed ? &sealed->backup : &plain->backup,
           Run(Kvn(s, data, isSealed,
                   {"backup", "--agent", s.agent, "--agent-home", job, "--no-estimate", s.work + "/large"})),
           round);
    }
  }
  for (int round = 0; round < kRounds; ++round) {
    for (bool isSealed : {false, true}) {
      const std::string data = s.work + (isSealed ? "/sealed" : "/plain");
      Run({"/bin/rm", "-rf", into});
      mkdir(into.c_str(), 0755);
      Keep(isSealed ? &sealed->restore : &plain->restore,
           Run(Kvn(s, data, isSealed, {"restore", "1", "--to", into, "--agent", s.agent, "--agent-home", job})),
           round);
    }
  }
  Run({"/bin/rm", "-rf", into});
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? atoi(argv[1]) : 4;
  const size_t mb = argc > 2 ? size_t(atol(argv[2])) : 256;
  const char* tmp = getenv("TMPDIR");
  Setup s;
  s.work = std::string(argc > 3 ? argv[3] : (tmp && *tmp ? tmp : "/tmp")) + "/bench_sealed_store.XXXXXX";
  if (!mkdtemp(s.work.data())) {
    perror("mkdtemp");
    return 1;
  }
  s.kvn = SelfDir() + "/../bin/kvnserver";
  s.agent = SelfDir() + "/../bin/didaziv";
  s.key = s.work + "/store.key";
  mkdir((s.work + "/home").c_str(), 0755);
  if (Run({"/bin/cp", "-r", SelfDir() + "/../share/didaziv/.", s.work + "/home"}).status != 0) {
    fprintf(stderr, "cannot copy the message directory\n");
    return 1;
  }
  printf("large-file tree in %s: %d x %zu MiB\n", s.work.c_str(), files, mb);
  fflush(stdout);
  MakeLargeTree(s.work + "/large", files, mb);
  WarmTree(s.work + "/large");
  Timings plain, sealed;
  Measure(s, &plain, &sealed);
  const double total = double(files) * double(mb);
  int status = 0;
  for (const RunResult* r : {&plain.backup, &plain.restore, &sealed.backup, &sealed.restore})
    if (r->status != 0) status = 1;
  if (status) fprintf(stderr, "a job failed\n");
  printf("\n%-8s %12s %12s %12s\n", "", "plain MB/s", "sealed MB/s", "sealed/plain");
  printf("%-8s %12.0f %12.0f %12.2f\n", "backup", total / plain.backup.seconds, total / sealed.backup.seconds,
         plain.backup.seconds / sealed.backup.seconds);
  printf("%-8s %12.0f %12.0f %12.2f\n", "restore", total / plain.restore.seconds, total / sealed.restore.seconds,
         plain.restore.seconds / sealed.restore.seconds);
  printf("(sealed/plain is the sealed store's speed as a fraction of the plain store's; target >= 0.8)\n");
  Run({"/bin/rm", "-rf", s.work});
  return status;
}
