/*
 * Builds candidate paths from the running executable's directory and returns the first that passes
 * a check on the disk. Both lookups start at ProgramDir and turn its empty result into their own.
 */
#include "platform/program_files.h"

#include <climits>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#ifndef DZ_BIN_TO_LIBEXEC
#define DZ_BIN_TO_LIBEXEC "../libexec/didaziv"
#endif
#ifndef DZ_BIN_TO_DATA
#define DZ_BIN_TO_DATA "../share/didaziv"
#endif

namespace dz {
namespace {

bool IsExecutableFile(const std::string& p) {
  struct stat st;
  // Directories can pass X_OK too, hence the regular-file test.
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

bool IsMessageDir(const std::string& p) {
  struct stat st;
  // The second call overwrites st, so the directory test applies to nls; codec.cfg need only
  // exist.
  return stat((p + "/codec.cfg").c_str(), &st) == 0 && stat((p + "/nls").c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

// "bin/../share/didaziv" -> "share/didaziv", without resolving links the
// user may have put in the way.
std::string Clean(const std::string& p) { return std::filesystem::path(p).lexically_normal().string(); }

}  // namespace

std::string ProgramDir() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so one byte stays free for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = 0;
  std::string p(buf);
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return "";
  // For "/dagent" the slash is at 0, and substr would give the empty string that callers take as
  // failure.
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string FindCompanionProgram(const std::string& name) {
  std::string dir = ProgramDir();
  if (dir.empty() || name.empty() || name.find('/') != std::string::npos) return "";
  for (const std::string& candidate : {dir + "/" + name, Clean(dir + "/" DZ_BIN_TO_LIBEXEC "/" + name)})
    if (IsExecutableFile(candidate)) return candidate;
  return "";
}

std::string FindMessageDir() {
  std::string dir = ProgramDir();
  if (dir.empty()) return "";
  // The two differ only when the build sets its own DZ_BIN_TO_DATA.
  for (const std::string& candidate : {Clean(dir + "/" DZ_BIN_TO_DATA), Clean(dir + "/../share/didaziv")})
    if (IsMessageDir(candidate)) return candidate;
  return "";
}

}  // namespace dz
