// Restore of whole trees through the stand-in server, against extracting the
// same trees with GNU tar, in one run on the same data:
//
//   (a) many small files:  kvnserver restore  vs  tar -xf
//   (b) a few large files: kvnserver restore  vs  tar -xf
//
//   bench_restore_tree [small-files] [large-files] [large-megabytes] [work-dir]
//                      (default 20000 4 256 $TMPDIR or /tmp)
//
// Each tree is backed up once (kvnserver backup, and tar -cf for tar), then
// each restore runs twice into an emptied directory and the faster run
// counts; the restore runs once as kvnserver does it by default (the streamed
// session read of a server of the open kind) and once with the bulk reads of
// a server of another kind. Printed: time ratios
// restore/tar (target <= 1.0), files per second,
// MB/s, and the peak resident size of the server with its agent for the small
// tree and for a tree of a tenth of its files (memory should be flat in the
// number of files apart from the hard-link table, which these trees do not
// use). Everything made is removed at the end.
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

// The faster of `rounds` runs, each into a freshly emptied `into`.
RunResult BestInto(int rounds, const std::vector<std::string>& argv, const std::string& into) {
  return Best(rounds, argv, [&] {
    Run({"/bin/rm", "-rf", into});
    mkdir(into.c_str(), 0755);
  });
}

// The programs and the work directory of the run.
using Tools = TreeBench;

std::vector<std::string> KvnArgs(const Tools& t, const std::string& data, std::vector<std::string> rest) {
  std::vector<std::string> a = {t.kvn, "--data", data, "--quiet"};
  a.insert(a.end(), rest.begin(), rest.end());
  a.insert(a.end(), {"--agent", t.agent, "--agent-home", t.work + "/home"});
  return a;
}

struct Pair {
  RunResult kvn, bulk, tar;
};

// Backs tree up once both ways, then times both restores.
Pair Measure(const Tools& t, const std::string& name, int rounds, int* status) {
  const std::string tree = t.work + "/" + name, data = t.work + "/kvn-" + name, tarFile = t.work + "/" + name + ".tar";
  Pair p;
  RunResult b = Run(KvnArgs(t, data, {"backup", "--no-estimate", tree}));
  RunResult c = Run({"/usr/bin/tar", "-cf", tarFile, "-C", tree, "."});
  if (b.status != 0 || c.status != 0) {
    fprintf(stderr, "backup of %s failed (kvnserver %d, tar %d)\n", name.c_str(), b.status, c.status);
    *status = 1;
    return p;
  }
  const std::string out = t.work + "/out";
  p.kvn = BestInto(rounds, KvnArgs(t, data, {"restore", "1", "--to", out}), out);
  // A server of another kind: the session comes in bulk reads, one round trip per slot.
  p.bulk = BestInto(rounds, KvnArgs(t, data, {"restore", "1", "--to", out, "--job-option", "script.nodeType=0"}), out);
  p.tar = BestInto(rounds, {"/usr/bin/tar", "-xf", tarFile, "-C", out}, out);
  if (p.kvn.status != 0 || p.bulk.status != 0 || p.tar.status != 0) {
    fprintf(stderr, "restore of %s failed (kvnserver %d, bulk reads %d, tar %d)\n", name.c_str(), p.kvn.status,
            p.bulk.status, p.tar.status);
    *status = 1;
  }
  Run({"/bin/rm", "-rf", out, data, tarFile});
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  TreeBench bench;
  if (!SetUpTreeBench("bench_restore_tree", argc, argv, &bench)) return 1;
  const int small = bench.small, large = bench.large;
  const size_t largeMb = bench.largeMb;
  const std::string& work = bench.work;
  const Tools& t = bench;

  int status = 0;
  Pair none = Measure(t, "none", 2, &status);
  printf("\nfixed cost of a restore job (empty tree): %.3f s\n", none.kvn.seconds);
  Pair s = Measure(t, "small", 2, &status);
  Pair tenth = Measure(t, "tenth", 1, &status);
  printf("\n(a) %d small files\n", small);
  printf("  kvnserver restore %8.3f s  %9.0f files/s  peak RSS %ld KiB (tree of %d files: %ld KiB)\n",
         s.kvn.seconds, small / s.kvn.seconds, s.kvn.maxRssKb, small / 10, tenth.kvn.maxRssKb);
  printf("  with bulk reads   %8.3f s  %9.0f files/s\n", s.bulk.seconds, small / s.bulk.seconds);
  printf("  GNU tar -xf       %8.3f s  %9.0f files/s\n", s.tar.seconds, small / s.tar.seconds);
  printf("  time ratio restore/tar %.2f (target <= 1.0); without the fixed cost %.2f\n",
         s.kvn.seconds / s.tar.seconds, (s.kvn.seconds - none.kvn.seconds) / s.tar.seconds);
  printf("  peak RSS ratio %d files / %d files: %.2f (target ~1)\n", small, small / 10,
         double(s.kvn.maxRssKb) / double(tenth.kvn.maxRssKb ? tenth.kvn.maxRssKb : 1));

  Pair l = Measure(t, "large", 2, &status);
  const double mb = double(large) * double(largeMb);
  printf("\n(b) %d files of %zu MiB\n", large, largeMb);
  printf("  kvnserver restore %8.3f s  %8.1f MB/s\n", l.kvn.seconds, mb / l.kvn.seconds);
  printf("  with bulk reads   %8.3f s  %8.1f MB/s  ratio to tar %.2f\n", l.bulk.seconds, mb / l.bulk.seconds,
         l.bulk.seconds / l.tar.seconds);
  printf("  GNU tar -xf       %8.3f s  %8.1f MB/s\n", l.tar.seconds, mb / l.tar.seconds);
  printf("  time ratio restore/tar %.2f (target <= 1.0); without the fixed cost %.2f\n",
         l.kvn.seconds / l.tar.seconds, (l.kvn.seconds - none.kvn.seconds) / l.tar.seconds);

  Run({"/bin/rm", "-rf", work});
  return status;
}
