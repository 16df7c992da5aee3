// tar-format sessions against GNU tar on the same trees, in one run:
//
//   (a) many small files:  kvnserver backup --format tar  vs  tar -cf
//                          kvnserver restore              vs  tar -xf
//   (b) a few large files: the same
//
//   bench_tar_format [small-files] [large-files] [large-megabytes] [work-dir]
//                    (default 20000 4 256 $TMPDIR or /tmp)
//
// The trees are those of the backup and restore benches, read once into the
// page cache. Each run happens twice and the faster counts; backups write a
// fresh store (kvnserver) or archive file (tar) each time, restores go into an
// emptied directory. Printed: times and time ratios kvnserver/tar for backup
// and restore (target <= 1.0 both ways), and the ratio without the fixed cost
// of a job (an empty tree). Everything made is removed at the end.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

using namespace benchutil;

std::vector<std::string> KvnArgs(const TreeBench& t, const std::string& data, std::vector<std::string> rest) {
  std::vector<std::string> a = {t.kvn, "--data", data, "--quiet"};
  a.insert(a.end(), rest.begin(), rest.end());
  a.insert(a.end(), {"--agent", t.agent, "--agent-home", t.work + "/home"});
  return a;
}

struct Times {
  RunResult kvnBackup, tarBackup, kvnRestore, tarRestore;
};

Times Measure(const TreeBench& t, const std::string& name, int* status) {
  const std::string tree = t.work + "/" + name, data = t.work + "/kvn-" + name, tarFile = t.work + "/" + name + ".tar",
                    out = t.work + "/out";
  Times m;
  m.kvnBackup = Best(2, KvnArgs(t, data, {"backup", "--no-estimate", "--format", "tar", tree}),
                     [&] { Run({"/bin/rm", "-rf", data}); });
  m.tarBackup = Best(2, {"/usr/bin/tar", "-cf", tarFile, "-C", tree, "."}, [&] { unlink(tarFile.c_str()); });
  auto emptied = [&] {
    Run({"/bin/rm", "-rf", out});
    mkdir(out.c_str(), 0755);
  };
  m.kvnRestore = Best(2, KvnArgs(t, data, {"restore", "1", "--to", out}), emptied);
  m.tarRestore = Best(2, {"/usr/bin/tar", "-xf", tarFile, "-C", out}, emptied);
  for (const RunResult* r : {&m.kvnBackup, &m.tarBackup, &m.kvnRestore, &m.tarRestore})
    if (r->status != 0) {
      fprintf(stderr, "a run on %s failed (status %d)\n", name.c_str(), r->status);
      *status = 1;
    }
  Run({"/bin/rm", "-rf", out, data, tarFile});
  return m;
}

void Print(const char* title, const Times& m, const Times& none) {
  printf("\n%s\n", title);
  printf("  backup:  kvnserver --format tar %8.3f s   tar -cf %8.3f s   ratio %.2f (without the fixed cost %.2f)\n",
         m.kvnBackup.seconds, m.tarBackup.seconds, m.kvnBackup.seconds / m.tarBackup.seconds,
         (m.kvnBackup.seconds - none.kvnBackup.seconds) / m.tarBackup.seconds);
  printf("  restore: kvnserver restore      %8.3f s   tar -xf %8.3f s   ratio %.2f (without the fixed cost %.2f)\n",
         m.kvnRestore.seconds, m.tarRestore.seconds, m.kvnRestore.seconds / m.tarRestore.seconds,
         (m.kvnRestore.seconds - none.kvnRestore.seconds) / m.tarRestore.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  TreeBench bench;
  if (!SetUpTreeBench("bench_tar_format", argc, argv, &bench)) return 1;
  int status = 0;
  Times none = Measure(bench, "none", &status);
  printf("\nfixed cost of a job (empty tree): backup %.3f s, restore %.3f s\n", none.kvnBackup.seconds,
         none.kvnRestore.seconds);
  char title[128];
  Times s = Measure(bench, "small", &status);
  snprintf(title, sizeof title, "(a) %d small files (target: ratios <= 1.0)", bench.small);
  Print(title, s, none);
  Times l = Measure(bench, "large", &status);
  snprintf(title, sizeof title, "(b) %d files of %zu MiB (target: ratios <= 1.0)", bench.large, bench.largeMb);
  Print(title, l, none);
  Run({"/bin/rm", "-rf", bench.work});
  return status;
}
