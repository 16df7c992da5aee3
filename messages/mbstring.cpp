#include "messages/mbstring.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "messages/catalog.h"

char TmpBuffer2[TMP_BUFFER2_SIZE];
char* TmpMesg = TmpBuffer2;

const char blank_line[] = "\n";
const char blank_ln2[] = "\n\n";

char a_bits[11];

namespace {

// Longest character the walk decodes at once.
constexpr std::size_t kMbCharLimit = 5;

bool MultibyteMode() { return IsSingleByte == 0; }

// One step of a multibyte walk. len is 0 at the terminator; a byte that does
// not start a valid character is a step of its own (len 1, valid false).
struct MbStep {
  std::size_t len;
  bool valid;
};

// The conversion state is carried along one walk so that stateful encodings
// decode as a whole; an invalid byte resets it.
MbStep DecodeStep(const char* p, std::mbstate_t* state) {
  if (*p == '\0') return {0, true};
  std::size_t limit = std::min<std::size_t>(kMbCharLimit, MB_CUR_MAX);
  // Never let the decoder look past the terminator.
  std::size_t avail = strnlen(p, limit);
  wchar_t wc;
  std::size_t n = std::mbrtowc(&wc, p, avail, state);
  if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) {
    *state = std::mbstate_t{};
    return {1, false};
  }
  return {n, true};
}

bool IsOneByteChar(MbStep s) { return s.len == 1 && s.valid; }

// Two decoded characters are the same when they are spelt with the same bytes
// (for a path that is what makes two names the same).
bool SameChar(const char* a, MbStep sa, const char* b, MbStep sb) {
  return sa.len == sb.len && std::memcmp(a, b, sa.len) == 0;
}

const char* MbStrchr(const char* str, int ch) {
  const auto c = static_cast<unsigned char>(ch);
  std::mbstate_t state{};
  for (const char* p = str;;) {
    MbStep s = DecodeStep(p, &state);
    if (s.len == 0) return c == 0 ? p : nullptr;
    if (IsOneByteChar(s) && static_cast<unsigned char>(*p) == c) return p;
    p += s.len;
  }
}

const char* MbStrrchr(const char* str, int ch) {
  const auto c = static_cast<unsigned char>(ch);
  const char* last = nullptr;
  std::mbstate_t state{};
  for (const char* p = str;;) {
    MbStep s = DecodeStep(p, &state);
    if (s.len == 0) return c == 0 ? p : last;
    if (IsOneByteChar(s) && static_cast<unsigned char>(*p) == c) last = p;
    p += s.len;
  }
}

// Tries every character boundary, so a match never starts inside a character
// and a sub that starts with a multibyte character is found as well.
const char* MbStrstr(const char* str, const char* sub) {
  if (*sub == '\0') return str;
  const std::size_t n = std::strlen(sub);
  std::mbstate_t state{};
  for (const char* p = str;;) {
    if (*p == *sub && std::strncmp(p, sub, n) == 0) return p;
    MbStep s = DecodeStep(p, &state);
    if (s.len == 0) return nullptr;
    p += s.len;
  }
}

}  // namespace

// ---- Character-aware helpers -------------------------------------------------

const char* UAG_strchr(const char* str, int ch) {
  return MultibyteMode() ? MbStrchr(str, ch) : std::strchr(str, ch);
}

char* UAG_strchr(char* str, int ch) {
  return const_cast<char*>(UAG_strchr(static_cast<const char*>(str), ch));
}

const char* UAG_strrchr(const char* str, int ch) {
  return MultibyteMode() ? MbStrrchr(str, ch) : std::strrchr(str, ch);
}

char* UAG_strrchr(char* str, int ch) {
  return const_cast<char*>(UAG_strrchr(static_cast<const char*>(str), ch));
}

const char* UAG_strstr(const char* str, const char* sub) {
  return MultibyteMode() ? MbStrstr(str, sub) : std::strstr(str, sub);
}

char* UAG_strstr(char* str, const char* sub) {
  return const_cast<char*>(UAG_strstr(static_cast<const char*>(str), sub));
}

int UAG_IsParentDir(const char* parent, const char* path) {
  if (!MultibyteMode()) {
    for (; *parent != '\0'; ++parent, ++path) {
      if (*parent != *path) return 0;
    }
    return (*path == '\0' || *path == '/') ? 1 : 0;
  }
  std::mbstate_t pst{}, qst{};
  for (;;) {
    MbStep ps = DecodeStep(parent, &pst);
    MbStep qs = DecodeStep(path, &qst);
    if (ps.len == 0) {
      if (qs.len == 0) return 1;
      return (IsOneByteChar(qs) && *path == '/') ? 1 : 0;
    }
    if (!SameChar(parent, ps, path, qs)) return 0;
    parent += ps.len;
    path += qs.len;
  }
}

int UAG_IsTheSame(const char* a, const char* b) {
  if (!MultibyteMode()) return *a == *b ? 1 : 0;
  std::mbstate_t ast{}, bst{};
  MbStep as = DecodeStep(a, &ast);
  MbStep bs = DecodeStep(b, &bst);
  return SameChar(a, as, b, bs) ? 1 : 0;
}

int UAG_IsLastTheSame(const char* str, int c) {
  const std::size_t len = std::strlen(str);
  if (len == 0) return 0;
  if (static_cast<unsigned char>(str[len - 1]) != static_cast<unsigned char>(c)) return 0;
  if (!MultibyteMode()) return 1;
  // The last byte matches; in a multibyte locale it must also be a character
  // of its own, not the second byte of a two-byte one.
  std::mbstate_t state{};
  const char* last = str;
  MbStep lastStep{0, false};
  for (const char* p = str;;) {
    MbStep s = DecodeStep(p, &state);
    if (s.len == 0) break;
    last = p;
    lastStep = s;
    p += s.len;
  }
  return (last == str + len - 1 && IsOneByteChar(lastStep)) ? 1 : 0;
}

char* UAG_fgets(char* buf, int n, FILE* stream) {
  if (n < 1) return nullptr;
  return std::fgets(buf, n, stream);
}

int UseSingleBye() { return IsSingleByte; }

// ---- Wrappers ------------------------------------------------------------------

char* UAG_strcat(char* dst, const char* src) { return std::strcat(dst, src); }

char* UAG_strncat(char* dst, const char* src, std::size_t n) { return std::strncat(dst, src, n); }

char* UAG_strcpy(char* dst, const char* src) {
  return static_cast<char*>(std::memmove(dst, src, std::strlen(src) + 1));
}

char* UAG_strncpy(char* dst, const char* src, std::size_t n) {
  const std::size_t len = strnlen(src, n);
  std::memmove(dst, src, len);
  if (len < n) std::memset(dst + len, 0, n - len);
  return dst;
}

int UAG_strcmp(const char* a, const char* b) { return std::strcmp(a, b); }

int UAG_strncmp(const char* a, const char* b, std::size_t n) { return std::strncmp(a, b, n); }

int UAG_strncasecmp(const char* a, const char* b, std::size_t n) { return strncasecmp(a, b, n); }

// ---- Formatters ----------------------------------------------------------------

namespace {

constexpr int kMaxDigits = 15;

// Writes the reversed text rev[0..n) into out and terminates it.
char* Reverse(const char* rev, int n, char* out) {
  for (int i = 0; i < n; ++i) out[i] = rev[n - 1 - i];
  out[n] = '\0';
  return out;
}

}  // namespace

char* UAGLongToString(uint32_t value, char* out) {
  char rev[UAG_LONG_TEXT_MAX];
  int n = 0;
  int digits = 0;
  do {
    rev[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
    ++digits;
    if (value != 0 && digits % 3 == 0 && digits < kMaxDigits) rev[n++] = ',';
  } while (value != 0 && digits < kMaxDigits);
  return Reverse(rev, n, out);
}

char* LongToStr(int64_t value, char* out) {
  // Unsigned magnitude, so that the most negative value does not overflow.
  uint64_t mag = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char rev[LONG_STR_TEXT_MAX];
  int n = 0;
  do {
    rev[n++] = static_cast<char>('0' + mag % 10);
    mag /= 10;
  } while (mag != 0 && n < kMaxDigits);
  if (value < 0) rev[n++] = '-';
  return Reverse(rev, n, out);
}

namespace {

struct ModeRule {
  unsigned bits;
  char letter;
};

// Per position 1..9: up to three rules; the first whose bits are all set wins.
constexpr ModeRule kModeRules[9][3] = {
    {{0400, 'r'}, {0, 0}, {0, 0}},
    {{0200, 'w'}, {0, 0}, {0, 0}},
    {{04100, 's'}, {0100, 'x'}, {04000, 'S'}},
    {{040, 'r'}, {0, 0}, {0, 0}},
    {{020, 'w'}, {0, 0}, {0, 0}},
    {{02010, 's'}, {010, 'x'}, {02000, 'S'}},
    {{04, 'r'}, {0, 0}, {0, 0}},
    {{02, 'w'}, {0, 0}, {0, 0}},
    {{01001, 't'}, {01, 'x'}, {01000, 'T'}},
};

char TypeLetter(unsigned mode) {
  switch (mode & 0170000) {
    case 0040000: return 'd';
    case 0020000: return 'c';
    case 0060000: return 'b';
    case 0010000: return 'p';
    case 0120000: return 'l';
    default: return '-';  // regular file, socket
  }
}

}  // namespace

char* Unix_get_attribute(unsigned mode) {
  std::memset(a_bits, '-', 10);
  a_bits[0] = TypeLetter(mode);
  for (int pos = 0; pos < 9; ++pos) {
    for (const ModeRule& r : kModeRules[pos]) {
      if (r.letter != 0 && (mode & r.bits) == r.bits) {
        a_bits[pos + 1] = r.letter;
        break;
      }
    }
  }
  a_bits[10] = '\0';
  return a_bits;
}

namespace {

// Appends the catalogue format of `number` filled with value.
void AppendCatalogueFormat(char* out, std::size_t size, int number, int value) {
  std::size_t used = std::strlen(out);
  if (used + 1 >= size) return;
  std::snprintf(out + used, size - used, SGetStr(number), value);
}

}  // namespace

char* SecondToHMS(long seconds, char* out) {
  if (seconds < 0) seconds = 0;
  std::strcpy(out, " ");
  // The catalogue formats take an int each.
  const int hours = static_cast<int>(std::min<long>(seconds / 3600, INT32_MAX));
  const int minutes = static_cast<int>((seconds / 60) % 60);
  if (hours != 0) AppendCatalogueFormat(out, HMS_TEXT_MAX, 300271, hours);
  if (minutes != 0) AppendCatalogueFormat(out, HMS_TEXT_MAX, 300272, minutes);
  AppendCatalogueFormat(out, HMS_TEXT_MAX, 300273, static_cast<int>(seconds % 60));
  return out;
}

char* CurrentTimeStamp_Loc() {
  static char stamp[TIME_STAMP_MAX];
  stamp[0] = '\0';
  std::time_t now = std::time(nullptr);
  struct tm tm;
  if (localtime_r(&now, &tm) == nullptr || std::strftime(stamp, sizeof stamp, "%x %X", &tm) == 0) {
    stamp[0] = '\0';
  }
  std::size_t len = std::strlen(stamp);
  if (len < 48) {
    std::strcat(stamp, "  ");
  } else if (len < 49) {
    std::strcat(stamp, " ");
  }
  return stamp;
}

void zerotime(time_t* t) { *t = std::time(nullptr); }
