// Small helpers shared by the tests: temporary directories that clean up after
// themselves, file helpers, and running a program with a given environment.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace dztest {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);

struct RunResult {
  int status = -1;   // exit status, or 128 + signal
  std::string out;   // standard output
  std::string err;   // standard error
  bool timedOut = false;  // RunFor: stopped because it ran too long
};

// Runs argv[0] with the given arguments; env entries "NAME=value" replace the
// environment entirely when replace_env is set, else are added to it.
RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              bool replace_env = false);

// Run, bounded: the program runs in a process group of its own, and when it
// has not ended after `seconds` the group gets SIGTERM, and SIGKILL 5 s
// later; timedOut is then set. A hang becomes a failure, not a stuck test.
RunResult RunFor(int seconds, const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// Another process that holds a whole-file write lock on a file for as long
// as this object lives (and never longer, whatever fails).
class LockHolder {
 public:
  explicit LockHolder(const std::string& path);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool locked() const { return locked_; }
  // Ends the holder now (the lock goes with it). True when it was still
  // holding the lock until then.
  bool Release();

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

}  // namespace dztest
