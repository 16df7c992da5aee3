// Helpers the tree benchmarks share: running a program with its peak memory,
// and making trees of small and large files with mixed content.
#pragma once
#include <fcntl.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace benchutil {

using Clock = std::chrono::steady_clock;

struct RunResult {
  double seconds = 0;
  long maxRssKb = 0;      // the largest process of the run (for kvnserver: the server)
  long agentPeakKb = 0;   // what kvnserver --stats printed for its agent, if it did
  int status = -1;
};

// The agent's peak memory from the "agent: peak memory N KiB" line of
// kvnserver --stats in the output file; 0 when there is none.
inline long AgentPeakKb(const char* out) {
  FILE* f = fopen(out, "r");
  if (!f) return 0;
  char line[512];
  long kb = 0;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "agent: peak memory %ld KiB", &kb) == 1) break;
  fclose(f);
  return kb;
}

// Runs argv with standard output and error sent to /dev/null (or to `out`).
inline RunResult Run(const std::vector<std::string>& argv, const char* out = "/dev/null") {
  RunResult r;
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_WRONLY);
    if (fd >= 0) dup2(fd, 1);
    if (null >= 0) dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int st = 0;
  struct rusage ru {};
  wait4(pid, &st, 0, &ru);
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.maxRssKb = ru.ru_maxrss;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.agentPeakKb = AgentPeakKb(out);
  return r;
}

inline void WriteFile(const std::string& path, const std::vector<char>& data, size_t n) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    perror(path.c_str());
    exit(1);
  }
  for (size_t done = 0; done < n;) {
    size_t piece = std::min(data.size(), n - done);
    if (write(fd, data.data(), piece) != ssize_t(piece)) {
      perror(path.c_str());
      exit(1);
    }
    done += piece;
  }
  close(fd);
}

// Mixed, partly compressible content.
inline std::vector<char> Content(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<char> v(n);
  static const char text[] = "session tape header stream file size user 0x1f {};\n";
  for (size_t i = 0; i < n; ++i) v[i] = (i / 4096) % 3 ? text[rng() % (sizeof text - 1)] : char(rng());
  return v;
}

inline void MakeSmallTree(const std::string& root, int files) {
  mkdir(root.c_str(), 0755);
  std::vector<char> data = Content(16384, 1);
  std::mt19937 rng(2);
  const int perDir = 200;
  for (int i = 0; i < files; ++i) {
    std::string dir = root + "/d" + std::to_string(i / perDir);
    if (i % perDir == 0) mkdir(dir.c_str(), 0755);
    WriteFile(dir + "/f" + std::to_string(i), data, 512 + rng() % 8192);
  }
}

inline void MakeLargeTree(const std::string& root, int files, size_t megabytes) {
  mkdir(root.c_str(), 0755);
  std::vector<char> data = Content(1 << 20, 3);
  for (int i = 0; i < files; ++i) WriteFile(root + "/large" + std::to_string(i), data, megabytes << 20);
}

// Reads every file under root once, so that the runs find it in the page
// cache. (GNU tar -cf /dev/null does not read the files at all.)
inline void WarmTree(const std::string& root) {
  nftw(
      root.c_str(),
      [](const char* path, const struct stat* st, int type, struct FTW*) {
        if (type != FTW_F || !S_ISREG(st->st_mode)) return 0;
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 0;
        static char buf[1 << 20];
        while (read(fd, buf, sizeof buf) > 0) {
        }
        close(fd);
        return 0;
      },
      64, FTW_PHYS);
}

inline std::string SelfDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string p = n > 0 ? std::string(buf, size_t(n)) : std::string(".");
  return p.substr(0, p.rfind('/'));
}

// What both tree benchmarks start from: their command line
// ([small-files] [large-files] [large-megabytes] [work-dir]), a fresh work
// directory, the programs of the build, an agent home with the build's
// message directory, and the trees small, tenth (a tenth of the small files),
// large and none (empty), read once into the page cache.
struct TreeBench {
  int small = 20000;
  int large = 4;
  size_t largeMb = 256;
  std::string work, kvn, agent;
};

inline bool SetUpTreeBench(const char* name, int argc, char** argv, TreeBench* b) {
  if (argc > 1) b->small = atoi(argv[1]);
  if (argc > 2) b->large = atoi(argv[2]);
  if (argc > 3) b->largeMb = size_t(atol(argv[3]));
  const char* tmp = getenv("TMPDIR");
  const std::string base = argc > 4 ? argv[4] : (tmp && *tmp ? tmp : "/tmp");
  b->work = base + "/" + name + ".XXXXXX";
  if (!mkdtemp(b->work.data())) {
    perror("mkdtemp");
    return false;
  }
  b->kvn = SelfDir() + "/../bin/kvnserver";
  b->agent = SelfDir() + "/../bin/didaziv";
  if (access(b->kvn.c_str(), X_OK) != 0 || access(b->agent.c_str(), X_OK) != 0) {
    fprintf(stderr, "needs %s and %s (build the kvnserver and didaziv targets)\n", b->kvn.c_str(), b->agent.c_str());
    return false;
  }
  mkdir((b->work + "/home").c_str(), 0755);
  mkdir((b->work + "/home/logs").c_str(), 0755);
  const std::string share = SelfDir() + "/../share/didaziv/.";
  if (Run({"/bin/cp", "-r", share, b->work + "/home"}).status != 0) {
    fprintf(stderr, "cannot copy %s\n", share.c_str());
    return false;
  }
  printf("making trees in %s: %d small files, %d x %zu MiB\n", b->work.c_str(), b->small, b->large, b->largeMb);
  fflush(stdout);
  MakeSmallTree(b->work + "/small", b->small);
  MakeSmallTree(b->work + "/tenth", b->small / 10);
  MakeLargeTree(b->work + "/large", b->large, b->largeMb);
  mkdir((b->work + "/none").c_str(), 0755);
  for (const char* tree : {"small", "tenth", "large"}) WarmTree(b->work + "/" + tree);
  return true;
}

// The faster of `rounds` runs of argv; `before`, when given, runs before each.
inline RunResult Best(int rounds, const std::vector<std::string>& argv,
                      const std::function<void()>& before = {}, const char* out = "/dev/null") {
  RunResult best;
  for (int i = 0; i < rounds; ++i) {
    if (before) before();
    RunResult r = Run(argv, out);
    if (i == 0 || r.seconds < best.seconds) best = r;
  }
  return best;
}

}  // namespace benchutil
