// Session passwords at rest. The tape format keeps an enciphered session's
// password in its session header; the store keeps the header with that field
// blanked and, in the catalogue, only a slow salted hash (Argon2id) to check
// the password a restore is given. The password goes back into the header
// only in the bytes sent to the agent (or written by export when asked).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace kvn {

// The password field of the packed 512-byte session header.
constexpr size_t kHeaderPasswordOffset = 180;
constexpr size_t kHeaderPasswordSize = 24;

// The password a packed session header holds (empty when blank); `n` is the
// bytes available at `packed`.
std::string HeaderPassword(const uint8_t* packed, size_t n);
// Writes `password` (at most 23 bytes, NUL-padded) into the field; an empty
// one blanks it. Does nothing when the bytes are not a session header.
void SetHeaderPassword(uint8_t* packed, size_t n, const std::string& password);

// An Argon2id hash string of `password` with a fresh salt; false when the
// hashing could not run (out of memory).
bool HashPassword(const std::string& password, std::string* hash);
bool PasswordMatches(const std::string& hash, const std::string& password);

// Overwrites a secret before its memory is given back.
void Forget(std::string* secret);

}  // namespace kvn
