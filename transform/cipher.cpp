#include "transform/cipher.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/byteorder.h"

unsigned char Key[PLXCRYPT_KEY_BYTES];
unsigned char* CryptMemory = nullptr;
char gszLastErrMsg[PLX_LAST_ERR_SIZE];

namespace {

// Key schedule constants. They are part of the session format: every session
// enciphered by this agent is read back with exactly these values, so they
// never change. (They are not a secret; the password is.)
//
// The generator has three 16-bit multiplicative congruential components with
// prime moduli; its six words (three states, three multipliers) are slices of
// the 40 key bits, taken least significant bit first, plus a constant that
// keeps every word non-zero and every multiplier above 1.
struct GenComponent {
  uint32_t modulus;
  int stateBits, stateAdd;  // slice width and constant of the state word
  int multBits, multAdd;    // slice width and constant of the multiplier word
};
constexpr GenComponent kGen[3] = {
    {65521, 7, 17, 7, 171},
    {65519, 7, 23, 7, 172},
    {65497, 6, 29, 6, 170},
};
static_assert(7 + 7 + 7 + 7 + 6 + 6 == PLXCRYPT_KEY_BITS, "the slices cover the key exactly");

struct Generator {
  uint32_t state[3];
  uint32_t mult[3];

  explicit Generator(const unsigned char* key) {
    uint64_t bits = 0;
    for (int i = 0; i < PLXCRYPT_KEY_BYTES; ++i) bits |= uint64_t(key[i]) << (8 * i);
    for (int c = 0; c < 3; ++c) {
      state[c] = uint32_t(bits & ((1u << kGen[c].stateBits) - 1)) + uint32_t(kGen[c].stateAdd);
      bits >>= kGen[c].stateBits;
      mult[c] = uint32_t(bits & ((1u << kGen[c].multBits) - 1)) + uint32_t(kGen[c].multAdd);
      bits >>= kGen[c].multBits;
    }
  }
  ~Generator() { explicit_bzero(this, sizeof *this); }

  uint32_t Next() {
    uint32_t sum = 0;
    for (int c = 0; c < 3; ++c) {
      state[c] = state[c] * mult[c] % kGen[c].modulus;  // both below 2^16: no overflow
      sum += state[c];
    }
    return sum;
  }
};

// One substitution from the generator, stored with its inverse in difference form.
void BuildSubstitution(Generator& gen, unsigned char* forward, unsigned char* inverse) {
  unsigned char p[256];
  for (int x = 0; x < 256; ++x) p[x] = static_cast<unsigned char>(x);
  for (int x = 0; x < 256; ++x) {
    int y = static_cast<int>(gen.Next() % 256);
    unsigned char t = p[x];
    p[x] = p[y];
    p[y] = t;
  }
  for (int x = 0; x < 256; ++x) {
    forward[x] = static_cast<unsigned char>(p[x] - x);
    inverse[p[x]] = static_cast<unsigned char>(x - p[x]);
  }
  explicit_bzero(p, sizeof p);
}

inline bool Ready(const unsigned char* memory) { return memory[PLXCRYPT_READY_OFFSET] != 0; }

// Advances both positions and returns the key stream bytes at the new ones.
inline void NextKeys(unsigned char* memory, uint32_t& i1, uint32_t& i2, unsigned char& k1, unsigned char& k2) {
  i1 = (i1 + 1 >= PLXCRYPT_K1_LEN) ? 0 : i1 + 1;
  i2 = (i2 + 1 >= PLXCRYPT_K2_LEN) ? 0 : i2 + 1;
  k1 = memory[PLXCRYPT_K1_OFFSET + i1];
  k2 = memory[PLXCRYPT_K2_OFFSET + i2];
}

// x + table[x]: the substitution itself from its difference form.
inline unsigned char Sub(const unsigned char* table, unsigned char x) {
  return static_cast<unsigned char>(x + table[x]);
}

void SetLastError(const char* text) { snprintf(gszLastErrMsg, sizeof gszLastErrMsg, "%s", text); }

constexpr char kNotReady[] = "The working memory is uninitialized.  Call PLX_SetupEncryptionKeyTable()";

}  // namespace

void PLXCRYPT_Info(int* version, int* revision, int* keyBits, int* memorySize) {
  if (version) *version = PLXCRYPT_VERSION;
  if (revision) *revision = PLXCRYPT_REVISION;
  if (keyBits) *keyBits = PLXCRYPT_KEY_BITS;
  if (memorySize) *memorySize = PLXCRYPT_MEMORY_SIZE;
}

void PLXCRYPT_Set_Key(unsigned char* memory, const unsigned char* key) {
  Generator gen(key);
  BuildSubstitution(gen, memory + PLXCRYPT_P1_OFFSET, memory + PLXCRYPT_P1INV_OFFSET);
  BuildSubstitution(gen, memory + PLXCRYPT_P2_OFFSET, memory + PLXCRYPT_P2INV_OFFSET);
  for (int n = 0; n < PLXCRYPT_K1_LEN; ++n) {
    memory[PLXCRYPT_K1_OFFSET + n] = static_cast<unsigned char>(gen.Next());
    memory[PLXCRYPT_K2_OFFSET + n] = static_cast<unsigned char>(gen.Next());
  }
  dz::put_le32(memory + PLXCRYPT_I1_OFFSET, 0);
  dz::put_le32(memory + PLXCRYPT_I2_OFFSET, 0);
  memory[PLXCRYPT_READY_OFFSET] = 1;
}

void PLXCRYPT_Clear(unsigned char* memory) { explicit_bzero(memory, PLXCRYPT_MEMORY_SIZE); }

int PLXCRYPT_Set_Offset(unsigned char* memory, uint32_t offset) {
  if (!Ready(memory)) return 0;
  dz::put_le32(memory + PLXCRYPT_I1_OFFSET, offset % PLXCRYPT_K1_LEN);
  dz::put_le32(memory + PLXCRYPT_I2_OFFSET, offset % PLXCRYPT_K2_LEN);
  return 1;
}

namespace {

// The byte loops of both directions; no readiness check (the password calls skip it).
void Encipher(unsigned char* memory, unsigned char* buffer, size_t length) {
  const unsigned char* p1 = memory + PLXCRYPT_P1_OFFSET;
  const unsigned char* p2 = memory + PLXCRYPT_P2_OFFSET;
  // Positions are stored by the key schedule and Set_Offset below the stream
  // lengths; reduce anyway so that a damaged memory block cannot index outside.
  uint32_t i1 = dz::get_le32(memory + PLXCRYPT_I1_OFFSET) % PLXCRYPT_K1_LEN;
  uint32_t i2 = dz::get_le32(memory + PLXCRYPT_I2_OFFSET) % PLXCRYPT_K2_LEN;
  unsigned char k1, k2;
  for (size_t n = 0; n < length; ++n) {
    NextKeys(memory, i1, i2, k1, k2);
    unsigned char u = static_cast<unsigned char>(Sub(p1, static_cast<unsigned char>(buffer[n] + k1)) - k1);
    buffer[n] = static_cast<unsigned char>(Sub(p2, static_cast<unsigned char>(u + k2)) - k2);
  }
  dz::put_le32(memory + PLXCRYPT_I1_OFFSET, i1);
  dz::put_le32(memory + PLXCRYPT_I2_OFFSET, i2);
}

void Decipher(unsigned char* memory, unsigned char* buffer, size_t length) {
  const unsigned char* q1 = memory + PLXCRYPT_P1INV_OFFSET;
  const unsigned char* q2 = memory + PLXCRYPT_P2INV_OFFSET;
  uint32_t i1 = dz::get_le32(memory + PLXCRYPT_I1_OFFSET) % PLXCRYPT_K1_LEN;
  uint32_t i2 = dz::get_le32(memory + PLXCRYPT_I2_OFFSET) % PLXCRYPT_K2_LEN;
  unsigned char k1, k2;
  for (size_t n = 0; n < length; ++n) {
    NextKeys(memory, i1, i2, k1, k2);
    unsigned char u = static_cast<unsigned char>(Sub(q2, static_cast<unsigned char>(buffer[n] + k2)) - k2);
    buffer[n] = static_cast<unsigned char>(Sub(q1, static_cast<unsigned char>(u + k1)) - k1);
  }
  dz::put_le32(memory + PLXCRYPT_I1_OFFSET, i1);
  dz::put_le32(memory + PLXCRYPT_I2_OFFSET, i2);
}

}  // namespace

int PLXCRYPT_Encrypt(unsigned char* memory, unsigned char* buffer, size_t length) {
  if (!Ready(memory)) return 0;
  Encipher(memory, buffer, length);
  return 1;
}

int PLXCRYPT_Decrypt(unsigned char* memory, unsigned char* buffer, size_t length) {
  if (!Ready(memory)) return 0;
  Decipher(memory, buffer, length);
  return 1;
}

// ---- API ------------------------------------------------------------------------

int PLX_EnableEncryption(const char* password) {
  if (password == nullptr) {
    SetLastError("The key is null");
    return -1;
  }
  PLX_DisableEncryption();  // a second enable starts over with the new password
  // strncpy semantics: the key stops at the password's end and is zero-filled.
  for (int i = 0, end = 0; i < PLXCRYPT_KEY_BYTES; ++i) {
    if (!end && password[i] == '\0') end = 1;
    Key[i] = end ? 0 : static_cast<unsigned char>(password[i]);
  }
  CryptMemory = static_cast<unsigned char*>(calloc(1, PLXCRYPT_MEMORY_SIZE));
  if (CryptMemory == nullptr) {
    snprintf(gszLastErrMsg, sizeof gszLastErrMsg, "Failed to allocate %d bytes for encryption tables",
             PLXCRYPT_MEMORY_SIZE);
    explicit_bzero(Key, sizeof Key);
    return -1;
  }
  return 0;
}

int PLX_SetupEncryptionKeyTable() {
  if (CryptMemory == nullptr) {
    SetLastError(kNotReady);
    return -1;
  }
  PLXCRYPT_Set_Key(CryptMemory, Key);
  return 0;
}

void PLX_DisableEncryption() {
  if (CryptMemory != nullptr) {
    PLXCRYPT_Clear(CryptMemory);
    free(CryptMemory);
    CryptMemory = nullptr;
  }
  explicit_bzero(Key, sizeof Key);
}

int PLX_ResetOffset() {
  if (CryptMemory == nullptr || !PLXCRYPT_Set_Offset(CryptMemory, 0)) {
    SetLastError(kNotReady);
    return -1;
  }
  return 0;
}

int PLX_EncryptText(unsigned char* buffer, int length) {
  if (CryptMemory == nullptr || !Ready(CryptMemory)) {
    SetLastError(kNotReady);
    return -1;
  }
  if (buffer != nullptr && length > 0) Encipher(CryptMemory, buffer, static_cast<size_t>(length));
  return 0;
}

int PLX_DecryptText(unsigned char* buffer, int length) {
  if (CryptMemory == nullptr || !Ready(CryptMemory)) {
    SetLastError(kNotReady);
    return -1;
  }
  if (buffer != nullptr && length > 0) Decipher(CryptMemory, buffer, static_cast<size_t>(length));
  return 0;
}

void PLX_GetLastErrorMsg(char* destination) {
  if (destination != nullptr) snprintf(destination, PLX_LAST_ERR_SIZE, "%s", gszLastErrMsg);
}

int PLX_EncryptPassword(unsigned char* buffer) {
  if (CryptMemory == nullptr || buffer == nullptr) return -1;
  Encipher(CryptMemory, buffer, PLX_PASSWORD_BLOCK);
  return 0;
}

int PLX_DecryptPassword(unsigned char* buffer) {
  if (CryptMemory == nullptr || buffer == nullptr) return -1;
  Decipher(CryptMemory, buffer, PLX_PASSWORD_BLOCK);
  return 0;
}
