// Arbitrary bytes as the grooming control file "groom.cntl" and as the local
// database configuration "config/qzdbd.cfg". Every entry taken from the
// control file must be a name that begins with '/'; a database home taken
// from the configuration must fit its buffer and be a line's last word.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/job_commands.h"
#include "fs/groom.h"

namespace {

const std::string& Dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/dzfuzz-control.XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (!d) abort();
    std::string s = d;
    mkdir((s + "/config").c_str(), 0700);
    // Removed at exit, when the string itself may be gone already.
    static char made[sizeof tmpl];
    snprintf(made, sizeof made, "%s", d);
    atexit([] {
      char p[sizeof made + 32];
      snprintf(p, sizeof p, "%s/groom.cntl", made);
      unlink(p);
      snprintf(p, sizeof p, "%s/config/qzdbd.cfg", made);
      unlink(p);
      snprintf(p, sizeof p, "%s/config", made);
      rmdir(p);
      rmdir(made);
    });
    return s;
  }();
  return dir;
}

void Write(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = Dir();
  const std::string cntl = dir + "/groom.cntl";
  Write(cntl, data, size);
  std::vector<std::string> list;
  // A new modification time each round would be needed for a reload; force it.
  ResetGroomState();
  if (gr_cntl(cntl.c_str(), &list) == 0)
    for (const std::string& e : list)
      if (e.empty() || e[0] != '/' || e.size() > 1023) __builtin_trap();

  Write(dir + "/config/qzdbd.cfg", data, size);
  char home[1024];
  snprintf(home, sizeof home, "%s", dir.c_str());
  if (ParseKVDBDCFG(home) == 0 && strcmp(home, dir.c_str()) != 0) {
    const size_t n = strnlen(home, sizeof home);
    if (n == 0 || n >= sizeof home) __builtin_trap();
    if (strchr(home, ' ') || strchr(home, '\t') || strchr(home, '\n')) __builtin_trap();
  }
  return 0;
}
