/*
 * Decodes and encodes short secrets with key material read from a settings file. LoadCodecSettings
 * feeds the file line by line to ParseLine, which fills a local copy, and that copy replaces the
 * shared CodecSettings only when all three values are complete. The coding calls test its loaded
 * flag first, so a load must succeed before any of them works. KVQRTEncDcrypt picks between the
 * mask coding and the block coding, which runs CodeBlock over each 8-byte block. Failures reported
 * through Fail share one text buffer, which CodecSettingsError hands out.
 */
#include "transform/password_codec.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "messages/agent_log.h"

CODEC_SETTINGS CodecSettings{};

namespace {

char lastError[1024];

// Largest settings file we read; the real one is well under 2 KB.
constexpr long kMaxSettingsFile = 64 * 1024;

void Fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 1023 characters is cut off. The finished text is logged through "%s", so a percent
// sign in a path is not read as a format.
void Fail(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(lastError, sizeof lastError, fmt, ap);
  va_end(ap);
  PAGLogMsg(LOG_FILE | LOG_SCREEN, 0, 0, "%s", lastError);
}

// ---- Block coding ---------------------------------------------------------------
// A block runs alternating halves, each an involution: the first changes bytes
// 4..7 from bytes 0..3, the second bytes 0..3 from 4..7. Deciphering walks the
// key in the reverse order of enciphering, so it undoes the halves one by one.
struct Schedule {
  // The key index begins at start and grows by step after each half, modulo 15. It is compared
  // with stop only after a first half: deciphering also reaches 12 after its second second half
  // and must carry on.
  int start, step, stop;
};
// First halves start at key indices 0, 7, 14, 6, 13, 5, 12, 4, 11. The last one uses 11 to 14,
// then 14 + 1 wraps to 0 and ends the run. Deciphering visits the same starts from 11 back to 0,
// where 3 + 9 = 12 stops it.
constexpr Schedule kEncipher{0, 1, 0};
constexpr Schedule kDecipher{11, 9, 12};

// Checks at compile time that a schedule ends after nine first halves and that
// the unreduced indices of the second halves stay inside the 15-byte key.
constexpr bool ScheduleIsSound(Schedule s) {
  int k = s.start, firsts = 0, seconds = 0;
  for (;;) {
    ++firsts;
    k = (k + 3) % KV_KEY_LEN + s.step;
    if (k > 14) k -= KV_KEY_LEN;
    if (k == s.stop) break;
    // The limit on second halves also ends the evaluation for a schedule that never meets its stop
    // value.
    if (k + 2 >= KV_KEY_LEN || seconds > 8) return false;
    ++seconds;
    k = k + 2 + s.step;
    if (k >= KV_KEY_LEN) k -= KV_KEY_LEN;
  }
  return firsts == 9 && seconds == 8;
}
static_assert(ScheduleIsSound(kEncipher) && ScheduleIsSound(kDecipher));

void CodeBlock(const Schedule& s, const unsigned char* K, const unsigned char* F, unsigned char* b) {
  int k = s.start;
  for (;;) {
    const int k0 = k % KV_KEY_LEN, k1 = (k + 1) % KV_KEY_LEN, k2 = (k + 2) % KV_KEY_LEN,
              k3 = (k + 3) % KV_KEY_LEN;
    // Both operands of the exclusive-or are bytes, so the index stays within the 256 entries of F.
    // F need not be invertible, because deciphering repeats the same exclusive-or instead of
    // looking a value up backwards.
    b[4] ^= F[K[k0] ^ b[0]];
    b[5] ^= F[K[k1] ^ b[1]];
    b[6] ^= F[K[k2] ^ b[2]];
    b[7] ^= F[K[k3] ^ b[3]];
    k = k3 + s.step;
    if (k > 14) k -= KV_KEY_LEN;
    if (k == s.stop) break;
    // This half reads only bytes 4 to 7, which it leaves alone, so running it again with the same
    // k restores bytes 0 to 3. Here k + 1 and k + 2 are not reduced; a new schedule must pass
    // ScheduleIsSound to keep them inside the key.
    b[1] ^= F[K[k] ^ b[4]];
    b[2] ^= F[b[5] ^ b[4]];
    b[3] ^= F[K[k + 1] ^ b[6]];
    b[0] ^= F[K[k + 2] ^ b[7]];
    k = k + 2 + s.step;
    if (k >= KV_KEY_LEN) k -= KV_KEY_LEN;
  }
}

// ---- Settings file ------------------------------------------------------------------
struct Field {
  const char* name;
  unsigned char* dest;
  int size;
  int have = 0;         // bytes read so far
  bool started = false;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Parses one line into the fields; false (with the message sent) on an error.
// Values are never quoted in messages: they are secrets.
bool ParseLine(const char* path, int lineno, std::string_view line, Field* fields, int nfields,
               Field*& current) {
  if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  line = Trim(line);
  if (line.empty()) return true;

  auto eq = line.find('=');
  if (eq == std::string_view::npos) {
    Fail("codec settings %s: line %d: expected 'name = hex bytes'", path, lineno);
    return false;
  }
  // The plus sign must touch the equals sign: "table + = 00" yields the name "table +", which is
  // unknown.
  bool append = eq > 0 && line[eq - 1] == '+';
  std::string_view name = Trim(line.substr(0, append ? eq - 1 : eq));
  std::string_view value = line.substr(eq + 1);

  Field* f = nullptr;
  for (int i = 0; i < nfields; ++i)
    if (name == fields[i].name) f = &fields[i];
  if (f == nullptr) {
    Fail("codec settings %s: line %d: unknown setting '%.*s'", path, lineno,
         static_cast<int>(name.size() > 32 ? 32 : name.size()), name.data());
    return false;
  }
  // Blank and comment lines leave current unchanged, so they may stand between a value and its
  // continuation.
  if (append && (current != f || !f->started)) {
    Fail("codec settings %s: line %d: '%s +=' must follow '%s ='", path, lineno, f->name, f->name);
    return false;
  }
  if (!append && f->started) {
    Fail("codec settings %s: line %d: '%s' is set twice", path, lineno, f->name);
    return false;
  }
  f->started = true;
  current = f;

  // Holds the first digit of a pair, or -1 between bytes. For "3a", hi becomes 3 and the next
  // digit stores 3 << 4 | 10 = 0x3a. A pair cannot span a space or a line end.
  int hi = -1;
  for (char c : value) {
    if (IsSpace(c)) {
      if (hi >= 0) break;  // a lone digit before a space: reported below
      continue;
    }
    int v = HexValue(c);
    if (v < 0) {
      Fail("codec settings %s: line %d: '%s' holds a character that is not a hex digit", path, lineno,
           f->name);
      return false;
    }
    if (hi < 0) {
      hi = v;
      continue;
    }
    // Tested before the store, so an overlong value never writes past its array in the settings.
    if (f->have == f->size) {
      Fail("codec settings %s: line %d: '%s' is longer than %d bytes", path, lineno, f->name, f->size);
      return false;
    }
    f->dest[f->have++] = static_cast<unsigned char>(hi << 4 | v);
    hi = -1;
  }
  if (hi >= 0) {
    Fail("codec settings %s: line %d: '%s' has a byte with a single hex digit", path, lineno, f->name);
    return false;
  }
  return true;
}

}  // namespace

const char* CodecSettingsError() { return lastError; }

void ClearCodecSettings() { explicit_bzero(&CodecSettings, sizeof CodecSettings); }

int LoadCodecSettings(const char* path) {
  lastError[0] = '\0';
  if (path == nullptr || *path == '\0') {
    Fail("codec settings: no file given");
    return -1;
  }
  FILE* fp = fopen(path, "r");
  if (fp == nullptr) {
    Fail("codec settings %s: cannot open: %s", path, strerror(errno));
    return -1;
  }
  // Parsing into a local copy keeps the earlier settings usable when the new file turns out bad
  // halfway.
  CODEC_SETTINGS next{};
  Field fields[] = {
      {"mask", next.mask, KV_MASK_LEN},
      {"key", next.key, KV_KEY_LEN},
      {"table", next.table, KV_TABLE_LEN},
  };
  constexpr int nfields = sizeof fields / sizeof fields[0];
  Field* current = nullptr;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t len;
  long total = 0;
  int lineno = 0;
  bool ok = true;
  errno = 0;
  while (ok && (len = getline(&line, &cap, fp)) >= 0) {
    ++lineno;
    total += len;
    if (total > kMaxSettingsFile) {
      Fail("codec settings %s: file larger than %ld bytes", path, kMaxSettingsFile);
      ok = false;
      break;
    }
    // Searches the raw line, so a NUL inside a comment is refused too.
    if (memchr(line, '\0', static_cast<size_t>(len)) != nullptr) {
      Fail("codec settings %s: line %d: contains a NUL byte", path, lineno);
      ok = false;
      break;
    }
    ok = ParseLine(path, lineno, std::string_view(line, static_cast<size_t>(len)), fields, nfields, current);
  }
  if (ok && ferror(fp)) {
    Fail("codec settings %s: read error: %s", path, strerror(errno));
    ok = false;
  }
  if (line != nullptr) {
    // The line buffer held key material. explicit_bzero is used because a plain memset before free
    // may be optimized away.
    explicit_bzero(line, cap);
    free(line);
  }
  fclose(fp);
  // Too many bytes were refused during parsing, so a size mismatch here means too few, including a
  // name with an empty value. Only the first bad field is reported.
  for (int i = 0; ok && i < nfields; ++i) {
    if (!fields[i].started) {
      Fail("codec settings %s: '%s' is missing", path, fields[i].name);
      ok = false;
    } else if (fields[i].have != fields[i].size) {
      Fail("codec settings %s: '%s' has %d bytes, needs %d", path, fields[i].name, fields[i].have,
           fields[i].size);
      ok = false;
    }
  }
  if (ok) {
    next.loaded = true;
    CodecSettings = next;
  }
  explicit_bzero(&next, sizeof next);
  return ok ? 0 : -1;
}

int kv_decrypt(unsigned char* destination, const unsigned char* source, int length) {
  if (!CodecSettings.loaded) {
    Fail("password decoding: no codec settings loaded");
    return -1;
  }
  if (destination == nullptr || source == nullptr) return -1;
  for (int i = 0; i < length; ++i)
    destination[i] = i < KV_MASK_LEN ? static_cast<unsigned char>(source[i] ^ CodecSettings.mask[i]) : source[i];
  return 0;
}

int kv_encrypt(unsigned char* destination, const unsigned char* source, int length) {
  return kv_decrypt(destination, source, length);
}

int des_crypt(int direction, const unsigned char* key, unsigned char* data, int length) {
  if (!CodecSettings.loaded) {
    Fail("password decoding: no codec settings loaded");
    return -1;
  }
  if (data == nullptr || key == nullptr) return -1;
  const Schedule& s = direction == KV_DECIPHER ? kDecipher : kEncipher;
  // A partial last block is coded whole: length 9 changes 16 bytes. A length of zero or less
  // changes nothing and still returns 0.
  for (int off = 0; off < length; off += KV_BLOCK_LEN) CodeBlock(s, key, CodecSettings.table, data + off);
  return 0;
}

int KVQRTEncDcrypt(int mode, int direction, unsigned char* data, const unsigned char* key, int length) {
  switch (mode) {
    case KV_MODE_SIMPLE: return kv_decrypt(data, data, length);
    // Reading the default key before anything is loaded does no harm, since des_crypt tests the
    // loaded flag before using it.
    case KV_MODE_BLOCK: return des_crypt(direction, key != nullptr ? key : CodecSettings.key, data, length);
    default: return 0;
  }
}
