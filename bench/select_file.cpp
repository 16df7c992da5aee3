// File selection as a backup walk asks for it: SelectUnixFile on the disk set
// for every file of a tree, with a job that carries 50 name patterns (relative
// and absolute, inclusions and exclusions, the way users write them).
//
//   bench_select_file [paths]     (default 100000)
//
// Runs the same paths with the cache of compiled expressions on and off and
// prints calls per second for both and their ratio; it also checks that both
// runs chose the same files. Without the cache every comparison compiles its
// expression again, so that run covers a tenth of the paths (at least 1000).
// For scale, a last row matches the same 50 texts with fnmatch, the way
// GNU tar matches its --exclude and member patterns (every pattern against the
// path and its base name, no early exit): the ratio to that row is what a user
// who filters with tar instead would see.
#include <fnmatch.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "filter/filters.h"
#include "filter/regex_compat.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> MakePaths(size_t n) {
  static const char* exts[] = {".c", ".h", ".cpp", ".o", ".tmp", ".txt", ".py", ".pyc", ".log", ".md",
                               "", ".swp", ".class", ".java", ".json", ".gz"};
  static const char* dirs[] = {"src", "include", "build", "doc", "lib", "test", "tmp", "cache"};
  std::vector<std::string> out;
  out.reserve(n);
  unsigned x = 2463534242u;  // xorshift: the same tree on every run
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  for (size_t i = 0; i < n; ++i) {
    std::string p = "/data/proj" + std::to_string(next() % 20);
    for (unsigned depth = 1 + next() % 4; depth > 0; --depth) p += std::string("/") + dirs[next() % 8];
    p += "/file" + std::to_string(next() % 1000) + exts[next() % 16];
    out.push_back(std::move(p));
  }
  return out;
}

// 50 patterns in five records.
struct Job {
  std::deque<std::string> lists;
  std::vector<KVFILTER> filters;

  void Add(uint16_t type, bool include, const std::vector<std::string>& names) {
    std::string& buf = lists.emplace_back();
    for (const auto& n : names) buf += n + '\0';
    buf.append(8, '\0');
    KVFILTER f{};
    f.usFilterType = type;
    f.nInclExcl = include ? 0 : 1;
    f.nItems = uint32_t(names.size());
    f.pszNameList = buf.data();
    filters.push_back(f);
  }
};

Job MakeJob() {
  Job j;
  j.Add(KVFILTER_TYPE_FILE, false,
        {"*.o", "*.obj", "*.tmp", "core", "core.*", "*~", "*.swp", ".#*", "*.pyc", "*.class", "*.bak",
         "*.orig", "#*#", "*.lock", "*.pid"});
  j.Add(KVFILTER_TYPE_FILE, false,
        {"/data/proj3/build/*", "/data/proj7/cache/*", "/data/proj11/tmp/*", "/data/proj1/lib/*.gz",
         "/data/proj2/doc/*.log"});
  j.Add(KVFILTER_TYPE_FILE, true,
        {"*.c", "*.h", "*.cpp", "*.hpp", "*.py", "*.java", "*.md", "*.txt", "*.json", "src/*",
         "include/*.h", "doc/*.md", "test/*.py", "lib/*.c", "Makefile", "CMakeLists.txt", "*.cmake",
         "*.rs", "*.go", "*.sh"});
  j.Add(KVFILTER_TYPE_FILE, true,
        {"/data/proj0/*", "/data/proj5/*.log", "/data/proj9/src/*", "/data/proj13/*.gz",
         "/data/proj17/lib/*", "/data/proj19/doc/*", "/data/proj4/test/*.txt", "/data/proj6/*.json",
         "/data/proj8/include/*", "/data/proj12/*.md"});
  return j;
}

// Every name pattern of the job, as text.
std::vector<std::string> PatternTexts(const Job& j) {
  std::vector<std::string> out;
  for (const auto& f : j.filters) {
    const char* p = f.pszNameList;
    for (uint32_t i = 0; i < f.nItems && *p; ++i, p += strlen(p) + 1) out.emplace_back(p);
  }
  return out;
}

double MeasureFnmatch(const std::vector<std::string>& paths, const std::vector<std::string>& pats,
                      size_t* hits) {
  auto t0 = Clock::now();
  size_t h = 0;
  for (const auto& path : paths) {
    const char* base = strrchr(path.c_str(), '/');
    base = base ? base + 1 : path.c_str();
    for (const auto& p : pats) {
      h += fnmatch(p.c_str(), path.c_str(), 0) == 0;
      h += fnmatch(p.c_str(), base, 0) == 0;
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  *hits = h;
  return secs > 0 ? double(paths.size()) / secs : 0;
}

struct Run {
  double calls_per_second;
  std::vector<int> verdicts;
};

Run Measure(const std::vector<std::string>& paths, size_t n) {
  struct stat st{};
  st.st_mode = S_IFREG | 0644;
  st.st_size = 4096;
  st.st_mtime = st.st_atime = st.st_ctime = 1700000000;
  Run r;
  r.verdicts.reserve(n);
  auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) r.verdicts.push_back(SelectUnixFile(FILTER_DISK, paths[i].c_str(), &st));
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  r.calls_per_second = secs > 0 ? double(n) / secs : 0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? strtoul(argv[1], nullptr, 10) : 100000;
  if (n == 0) n = 100000;
  std::vector<std::string> paths = MakePaths(n);
  Job job = MakeJob();
  KVDDISK disk{};
  disk.nFilterItems = uint32_t(job.filters.size());
  disk.pvFilterList = job.filters.data();
  int stored = InitDiskFilter(&disk, "/data", 0);
  int patterns = DFileAbsInc + DFileRelInc + DFileAbsExc + DFileRelExc;
  if (stored != 0 || patterns != 50) {
    fprintf(stderr, "bench_select_file: filter set not built (%d, %d patterns)\n", stored, patterns);
    return 1;
  }

  re_cache(1);
  Run cached = Measure(paths, n);
  size_t m = n / 10 < 1000 ? (n < 1000 ? n : 1000) : n / 10;
  re_cache(0);
  Run uncached = Measure(paths, m);
  re_cache(1);

  size_t taken = 0;
  for (int v : cached.verdicts) taken += v == 1 || v == 4;
  for (size_t i = 0; i < m; ++i) {
    if (cached.verdicts[i] != uncached.verdicts[i]) {
      fprintf(stderr, "bench_select_file: verdicts differ for %s (%d cached, %d not)\n", paths[i].c_str(),
              cached.verdicts[i], uncached.verdicts[i]);
      return 1;
    }
  }
  printf("SelectUnixFile, %d patterns, %zu paths (%zu taken)\n", patterns, n, taken);
  printf("  compiled-expression cache on : %12.0f calls/s  (%zu paths)\n", cached.calls_per_second, n);
  printf("  compiled-expression cache off: %12.0f calls/s  (%zu paths)\n", uncached.calls_per_second, m);
  size_t hits = 0;
  double fn = MeasureFnmatch(paths, PatternTexts(job), &hits);
  printf("  fnmatch, same texts (tar-like): %12.0f paths/s  (%zu paths, %zu hits)\n", fn, n, hits);
  if (uncached.calls_per_second > 0)
    printf("  ratio cache on/off: %.1f\n", cached.calls_per_second / uncached.calls_per_second);
  if (fn > 0) printf("  ratio cache on/fnmatch: %.2f\n", cached.calls_per_second / fn);
  DeInitFilter(FILTER_DISK);
  re_release();
  return 0;
}
