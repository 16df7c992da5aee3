/*
 * Turns wildcard texts into anchored regular expressions and compares paths with them, next to
 * small helpers for name lists, file times, renaming and freeing lists. A comparison in
 * UagFilterComp converts the text with PreparePattern, makes the result current with re_comp and
 * matches with re_exec. The current expression is per-thread state, so no other re_comp may run on
 * the thread between those two calls.
 */
#include "filter/pattern.h"

#include <utime.h>

#include <cstring>
#include <string>

#include "common/settings.h"
#include "filter/char_step.h"
#include "filter/regex_compat.h"
#include "messages/mbstring.h"

using dzfilter::CharStep;

int PreparePattern(int dir, int anchor, char* out, std::size_t outsize, const char* text) {
  (void)dir;
  (void)anchor;
  if (text == nullptr || *text == '\0') return 0;
  std::size_t len = strlen(text);
  if (ReF) {
    if (len + 1 > outsize) return -1;
    memcpy(out, text, len + 1);
    return 0;
  }
  // Worst case: each byte doubles, plus "^", "$" and the zero byte. "a.b" has room for 9 bytes and
  // uses 7, as "^a\.b$".
  if (PreparePatternSize(len) > outsize) return -1;
  char* o = out;
  *o++ = '^';
  CharStep step;
  for (const char* p = text;;) {
    std::size_t n = step.Next(p);
    if (n == 0) break;
    // Some encodings have trail bytes equal to "[" or "\"; escaping one of those would split the
    // character.
    if (n > 1) {  // a multibyte character stays as it is
      memcpy(o, p, n);
      o += n;
      p += n;
      continue;
    }
    char c = *p++;
    switch (c) {
      case '*':
        *o++ = '.';
        *o++ = '*';
        break;
      case '?':
        *o++ = '.';
        break;
      case '.': case '+': case '$': case '|': case '[': case '\\': case ']': case '^':
        *o++ = '\\';
        *o++ = c;
        break;
      default:
        *o++ = c;
        break;
    }
  }
  *o++ = '$';
  *o = '\0';
  return 0;
}

namespace {

// The expression of one pattern, converted into a buffer that grows with it.
class Expression {
 public:
  explicit Expression(const char* text) {
    std::size_t need = PreparePatternSize(strlen(text));
    // Texts up to 254 bytes need at most 511 bytes and stay in small_; 255 bytes need 513 and move
    // to big_.
    if (need > sizeof small_) {
      big_.assign(need, '\0');
      buf_ = big_.data();
      size_ = need;
    }
    // PreparePattern leaves the buffer untouched for an empty text or on failure, so this makes
    // both show up as an empty expression, which UagFilterComp rejects.
    buf_[0] = '\0';
    PreparePattern(0, 0, buf_, size_, text);
  }
  const char* c_str() const { return buf_; }

 private:
  char small_[512];
  std::string big_;
  char* buf_ = small_;
  std::size_t size_ = sizeof small_;
};

// Work copy of a component-mode target; kept between calls so that a walk
// does not allocate for every comparison.
thread_local std::string component_buf;

// Cuts the copy at its last "/" each round: "/home/user/a.txt" tries "a.txt", "user", then "home".
// Empty components, as after a trailing "/", are skipped.
int MatchComponents(const char* target) {
  component_buf.assign(target);
  char* buf = component_buf.data();
  for (char* slash = UAG_strrchr(buf, '/'); slash != nullptr; slash = UAG_strrchr(buf, '/')) {
    if (slash[1] != '\0' && re_exec(slash + 1) == 1) return 1;
    *slash = '\0';
  }
  return buf[0] != '\0' && re_exec(buf) == 1 ? 1 : 0;
}

}  // namespace

int UagFilterComp(const char* target, const NEWFILEPATTERN* pat, int* start, int* end) {
  // The modes must be read before both values are cleared, since the same variables carry the
  // result back.
  bool component = *start == 1 && *end == 0;
  bool whole = *start == 0 && *end == 1;
  *start = 0;
  *end = 0;
  // An empty pattern names nothing; it must not fall back on whatever
  // expression happens to be current.
  if (target == nullptr || pat == nullptr || pat->cptr == nullptr || pat->cptr[0] == '\0') return 0;
  Expression expr(pat->cptr);
  if (expr.c_str()[0] == '\0' || re_comp(expr.c_str()) != nullptr) return 0;
  if (component) return MatchComponents(target);
  if (re_exec(target) != 1) return 0;
  if (whole) {
    // The length compared is that of the pattern text, not of the expression: "*.c" on "main.c"
    // gives 6, "main.c" on itself gives -1.
    std::size_t tlen = strlen(target);
    *end = tlen > strlen(pat->cptr) ? static_cast<int>(tlen) : -1;
  }
  return 1;
}

int IsRelPat(const char* text) {
  if (text == nullptr) return 0;
  int depth = 0;
  unsigned backslashes = 0;
  CharStep step;
  for (const char* p = text;;) {
    std::size_t n = step.Next(p);
    if (n == 0) return 0;
    if (n == 1) {
      char c = *p;
      if (c == '\\') {
        // Only an unbroken run counts, hence the jump past the reset below: "\*" is escaped, "\\*"
        // is a wildcard again.
        ++backslashes;
        ++p;
        continue;
      }
      if (c == '[') {
        ++depth;
      } else if (c == ']') {
        // A stray "]" is ignored, while an unclosed "[" hides the wildcards after it.
        if (depth > 0) --depth;
      } else if ((c == '*' || c == '?') && depth == 0 && backslashes % 2 == 0) {
        return 1;
      }
    }
    backslashes = 0;
    p += n;
  }
}

int fileInList1(const char* name, int count, const char* list) {
  if (name == nullptr || list == nullptr) return 0;
  const char* p = list;
  for (int i = 0; i < count && *p != '\0'; ++i) {
    if (strcmp(p, name) == 0) return 1;
    p += strlen(p) + 1;
  }
  return 0;
}

int set_time(const char* path, time_t atime, time_t mtime) {
  struct utimbuf times;
  times.actime = atime;
  times.modtime = mtime;
  return utime(path, &times);
}

int rename_file(char* path) {
  std::size_t n = strlen(path);
  std::size_t digits = n;
  while (digits > 0 && path[digits - 1] >= '0' && path[digits - 1] <= '9') --digits;
  // A ".KV" without digits does not count: "a.KV" becomes "a.KV.KV1".
  if (digits < n && digits >= 3 && memcmp(path + digits - 3, ".KV", 3) == 0) {
    // The number's value plus one, in decimal of any length: leading zeros go.
    std::size_t first = digits;
    while (first + 1 < n && path[first] == '0') ++first;
    std::string number(path + first, n - first);
    std::size_t i = number.size();
    while (i > 0 && number[i - 1] == '9') number[--i] = '0';
    if (i == 0)
      number.insert(number.begin(), '1');
    else
      ++number[i - 1];
    memcpy(path + digits, number.c_str(), number.size() + 1);
  } else {
    memcpy(path + n, ".KV1", 5);
  }
  return 0;
}

int free_pattern(NEWFILEPATTERN* list) {
  while (list != nullptr) {
    // The link is read before its node is deleted.
    NEWFILEPATTERN* next = list->next;
    delete list;
    list = next;
  }
  return 0;
}

int oldfree_pattern(TIMEPATTERN* list) {
  while (list != nullptr) {
    TIMEPATTERN* next = list->next;
    delete list;
    list = next;
  }
  return 0;
}

void free_size_pattern(SIZEPATTERN* list) {
  while (list != nullptr) {
    SIZEPATTERN* next = list->next;
    delete list;
    list = next;
  }
}
