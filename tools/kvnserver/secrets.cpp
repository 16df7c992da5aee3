/*
 * Reads, blanks and rewrites the password field of a packed session header, and hashes and checks
 * passwords with libsodium. The header functions test length and signature first, so other bytes
 * yield an empty password and stay unchanged. The hashing pair starts libsodium on first use and
 * returns false when that fails.
 */
#include "tools/kvnserver/secrets.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "common/byteorder.h"
#include "tape/records.h"

namespace kvn {
namespace {

bool IsSessionHeader(const uint8_t* p, size_t n) {
  return n >= PACKED_SESSION_HEADER_SIZE && dz::get_le32(p) == SESSION_HEADER_SIGNATURE;
}

bool SodiumReady() {
  // sodium_init gives 1 when the library was already started, so a negative result alone means
  // failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::string HeaderPassword(const uint8_t* p, size_t n) {
  if (!IsSessionHeader(p, n)) return {};
  auto field = reinterpret_cast<const char*>(p + kHeaderPasswordOffset);
  return std::string(field, strnlen(field, kHeaderPasswordSize - 1));
}

void SetHeaderPassword(uint8_t* p, size_t n, const std::string& password) {
  if (!IsSessionHeader(p, n)) return;
  // Clearing all 24 bytes first leaves no tail of a longer old password behind a shorter new one.
  memset(p + kHeaderPasswordOffset, 0, kHeaderPasswordSize);
  memcpy(p + kHeaderPasswordOffset, password.data(), std::min(password.size(), kHeaderPasswordSize - 1));
}

bool HashPassword(const std::string& password, std::string* hash) {
  if (!SodiumReady()) return false;
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return false;
  *hash = out;
  return true;
}

bool PasswordMatches(const std::string& hash, const std::string& password) {
  // The hash must leave room for its closing NUL, because the verifier reads a C string.
  if (!SodiumReady() || hash.size() >= crypto_pwhash_STRBYTES) return false;
  char h[crypto_pwhash_STRBYTES] = {};
  memcpy(h, hash.data(), hash.size());
  return crypto_pwhash_str_verify(h, password.data(), password.size()) == 0;
}

void Forget(std::string* secret) {
  if (!secret->empty()) sodium_memzero(secret->data(), secret->size());
  secret->clear();
}

}  // namespace kvn
