// The names a backup's agent listed in each directory it backed up, kept for
// the catalogue until the end of the job. Only the directory being listed
// is in memory; the others wait in an unlinked temporary file, so memory
// stays the same whatever the number of files.
#pragma once
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace kvn {

class DirListings {
 public:
  DirListings() = default;
  ~DirListings();
  DirListings(const DirListings&) = delete;
  DirListings& operator=(const DirListings&) = delete;

  // More names of `dir` (a directory's names may come in several parts; an
  // empty part still gives the directory its entry). False when the spool
  // cannot be written (the reason in error()).
  bool Add(const std::string& dir, std::vector<std::string> names);
  // The same with `count` names already joined by NUL bytes.
  bool AddJoined(const std::string& dir, const std::string& names, size_t count);
  // Every part in the order added (parts of one directory in a row joined):
  // `each(dir, names)` with the names joined by NUL bytes. Stops at the first
  // false from `each`; false then, or when the spool cannot be read.
  bool ForEach(const std::function<bool(const std::string& dir, const std::string& names)>& each) const;
  bool empty() const { return !spool_ && !haveCurrent_; }
  const std::string& error() const { return error_; }

 private:
  bool Flush();
  std::string currentDir_;
  std::string currentNames_;  // joined by NUL bytes
  size_t currentCount_ = 0;   // names in it
  bool haveCurrent_ = false;
  FILE* spool_ = nullptr;
  std::string error_;
};

}  // namespace kvn
