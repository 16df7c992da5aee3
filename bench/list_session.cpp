// Listing a session of many files against listing the same tree's tar
// archive, in one run:
//
//   kvnserver list N          vs  tar -tvf ARCHIVE
//   kvnserver list --json N   vs  tar -tvf ARCHIVE
//
//   bench_list_session [files] [work-dir]   (default 50000, $TMPDIR or /tmp)
//
// The tree is the small-file tree of the other benches; the session and the
// archive are made once, then each listing runs three times into a file and
// the fastest counts. Printed: times, time ratios kvnserver/tar (target <= 1.0)
// and the largest resident size of each. Everything made is removed at the end.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

using namespace benchutil;

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? atoi(argv[1]) : 50000;
  const char* tmp = getenv("TMPDIR");
  const std::string base = argc > 2 ? argv[2] : (tmp && *tmp ? tmp : "/tmp");
  std::string work = base + "/bench_list_session.XXXXXX";
  if (!mkdtemp(work.data())) {
    perror("mkdtemp");
    return 1;
  }
  const std::string kvn = SelfDir() + "/../bin/kvnserver", agent = SelfDir() + "/../bin/didaziv";
  if (access(kvn.c_str(), X_OK) != 0 || access(agent.c_str(), X_OK) != 0) {
    fprintf(stderr, "needs %s and %s (build the kvnserver and didaziv targets)\n", kvn.c_str(), agent.c_str());
    return 1;
  }
  mkdir((work + "/home").c_str(), 0755);
  if (Run({"/bin/cp", "-r", SelfDir() + "/../share/didaziv/.", work + "/home"}).status != 0) {
    fprintf(stderr, "cannot copy the message directory\n");
    return 1;
  }
  printf("making a tree of %d small files in %s\n", files, work.c_str());
  fflush(stdout);
  const std::string tree = work + "/small", data = work + "/kvn-data", archive = work + "/small.tar",
                    out = work + "/listing";
  MakeSmallTree(tree, files);
  RunResult b = Run({kvn, "--data", data, "--quiet", "backup", "--no-estimate", "--agent", agent, "--agent-home",
                     work + "/home", tree});
  RunResult t = Run({"/usr/bin/tar", "-cf", archive, "-C", tree, "."});
  int status = 0;
  if (b.status != 0 || t.status != 0) {
    fprintf(stderr, "making the session or the archive failed (kvnserver %d, tar %d)\n", b.status, t.status);
    status = 1;
  } else {
    RunResult text = Best(3, {kvn, "--data", data, "list", "1"}, {}, out.c_str());
    RunResult json = Best(3, {kvn, "--data", data, "list", "--json", "1"}, {}, out.c_str());
    RunResult tar = Best(3, {"/usr/bin/tar", "-tvf", archive}, {}, out.c_str());
    for (const RunResult* r : {&text, &json, &tar})
      if (r->status != 0) {
        fprintf(stderr, "a listing failed (status %d)\n", r->status);
        status = 1;
      }
    printf("\nlisting %d files\n", files);
    printf("  kvnserver list         %8.3f s  %8ld KiB   ratio to tar -tvf %.2f\n", text.seconds, text.maxRssKb,
           text.seconds / tar.seconds);
    printf("  kvnserver list --json  %8.3f s  %8ld KiB   ratio to tar -tvf %.2f\n", json.seconds, json.maxRssKb,
           json.seconds / tar.seconds);
    printf("  tar -tvf               %8.3f s  %8ld KiB\n", tar.seconds, tar.maxRssKb);
  }
  Run({"/bin/rm", "-rf", work});
  return status;
}
