// Character stepping for the pattern code: in multibyte locales a path is
// walked character by character so that the second byte of a two-byte
// character is never taken for "/", "*", "\" or a bracket.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "messages/catalog.h"

namespace dzfilter {

// Walks one string. Next() returns the byte length of the character at p
// (0 at the terminator); a byte that starts no valid character is one step.
class CharStep {
 public:
  CharStep() : multi_(IsSingleByte == 0) {}

  std::size_t Next(const char* p) {
    if (*p == '\0') return 0;
    if (!multi_) return 1;
    std::size_t avail = strnlen(p, std::max<std::size_t>(1, MB_CUR_MAX));
    wchar_t wc;
    std::size_t n = std::mbrtowc(&wc, p, avail, &state_);
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) {
      state_ = std::mbstate_t{};
      return 1;
    }
    return n;
  }

  bool multibyte() const { return multi_; }

 private:
  bool multi_;
  std::mbstate_t state_{};
};

// Number of one-byte "/" characters in text.
inline unsigned CountSlashes(const char* text) {
  unsigned n = 0;
  CharStep step;
  if (!step.multibyte()) {
    for (const char* p = text; *p; ++p) n += *p == '/';
    return n;
  }
  for (const char* p = text;;) {
    std::size_t len = step.Next(p);
    if (len == 0) break;
    if (len == 1 && *p == '/') ++n;
    p += len;
  }
  return n;
}

}  // namespace dzfilter
