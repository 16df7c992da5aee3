/*
 * Gathers a directory's names into one NUL-joined string and, once another directory arrives,
 * appends the finished pair to a temporary file as two length-prefixed strings. ForEach replays
 * that file from its start and then passes on the pair still in memory, which keeps the order of
 * arrival. A failed write is remembered in error_, and adding and replaying both refuse from then
 * on.
 */
#include "tools/kvnserver/listings.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kvn {
namespace {

bool PutString(FILE* f, const std::string& s) {
  const uint64_t n = s.size();
  return fwrite(&n, sizeof n, 1, f) == 1 && (n == 0 || fwrite(s.data(), 1, s.size(), f) == s.size());
}

// 1 with a string, 0 at the end, -1 for a short or failed read.
int GetString(FILE* f, std::string* s) {
  uint64_t n = 0;
  if (fread(&n, sizeof n, 1, f) != 1) return feof(f) && !ferror(f) ? 0 : -1;
  // A length above 16 GiB (1 << 34) means a damaged record and is refused before resize tries to
  // allocate it.
  if (n > (uint64_t(1) << 34)) return -1;
  s->resize(size_t(n));
  return n == 0 || fread(s->data(), 1, s->size(), f) == s->size() ? 1 : -1;
}

}  // namespace

DirListings::~DirListings() {
  if (spool_) fclose(spool_);
}

bool DirListings::Flush() {
  if (!haveCurrent_) return true;
  if (!spool_) {
    spool_ = tmpfile();  // unlinked: nothing is left behind whatever happens
    if (!spool_) {
      error_ = std::string("cannot make a temporary file for the directory lists: ") + strerror(errno);
      return false;
    }
  }
  // ForEach may have moved the position, so each write first goes back to the end.
  if (fseek(spool_, 0, SEEK_END) != 0 || !PutString(spool_, currentDir_) || !PutString(spool_, currentNames_)) {
    error_ = std::string("cannot write the directory lists to a temporary file: ") + strerror(errno);
    return false;
  }
  haveCurrent_ = false;
  currentDir_.clear();
  currentNames_.clear();
  currentCount_ = 0;
  return true;
}

bool DirListings::Add(const std::string& dir, std::vector<std::string> names) {
  if (!error_.empty()) return false;
  if (haveCurrent_ && dir != currentDir_ && !Flush()) return false;
  if (!haveCurrent_) {
    currentDir_ = dir;
    haveCurrent_ = true;
  }
  for (const std::string& n : names) {
    // The count decides, not the string's emptiness: "" followed by "a" must give a NUL and then
    // "a".
    if (currentCount_++ > 0) currentNames_.push_back('\0');
    currentNames_ += n;
  }
  return true;
}

bool DirListings::AddJoined(const std::string& dir, const std::string& names, size_t count) {
  if (!error_.empty()) return false;
  if (haveCurrent_ && dir != currentDir_ && !Flush()) return false;
  if (!haveCurrent_) {
    currentDir_ = dir;
    haveCurrent_ = true;
  }
  if (count == 0) return true;
  if (currentCount_ > 0) currentNames_.push_back('\0');
  currentNames_ += names;
  currentCount_ += count;
  return true;
}

bool DirListings::ForEach(const std::function<bool(const std::string&, const std::string&)>& each) const {
  if (!error_.empty()) return false;
  if (spool_) {
    if (fflush(spool_) != 0 || fseek(spool_, 0, SEEK_SET) != 0) return false;
    std::string dir, names;
    for (;;) {
      int r = GetString(spool_, &dir);
      if (r == 0) break;
      // The file may end before a directory, but not between a directory and its names.
      if (r < 0 || GetString(spool_, &names) != 1) return false;
      if (!each(dir, names)) return false;
    }
  }
  return !haveCurrent_ || each(currentDir_, currentNames_);
}

}  // namespace kvn
