/*
 * Checks the password-keyed stream cipher through the PLX_ calls, which share one process-wide Key
 * and CryptMemory, and through the PLXCRYPT_ engine calls, which work on memory passed in. The
 * PLX_ order is enable, set up the key table, reset the offset, then encipher or decipher; the
 * Cipher helper does the first two steps and its Block and Unblock the others. Coding advances the
 * position in two key streams, so both directions must reset at the same points to match. PLX_
 * calls return 0 or -1, engine calls 1 or 0.
 */
#include "transform/cipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/byteorder.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<unsigned char>(rng());
  return out;
}

std::string LastError() {
  char text[PLX_LAST_ERR_SIZE];
  PLX_GetLastErrorMsg(text);
  return text;
}

// Enables and sets up the cipher for one password, disabling it afterwards.
class Cipher {
 public:
  // ASSERT_ macros cannot be used in a constructor, so a failure here is recorded and the test
  // goes on to its own checks.
  explicit Cipher(const char* password) {
    EXPECT_EQ(PLX_EnableEncryption(password), 0);
    EXPECT_EQ(PLX_SetupEncryptionKeyTable(), 0);
  }
  // This switches off the shared cipher, not a private one, so only one Cipher may be alive at a
  // time.
  ~Cipher() { PLX_DisableEncryption(); }
  // One writer block: reset to offset 0, then encipher.
  static Bytes Block(Bytes data) {
    // The data came in by value, so the caller's plain bytes survive the coding in place and can
    // be compared later.
    EXPECT_EQ(PLX_ResetOffset(), 0);
    EXPECT_EQ(PLX_EncryptText(data.data(), static_cast<int>(data.size())), 0);
    return data;
  }
  static Bytes Unblock(Bytes data) {
    // Deciphering must start from the position Block started from; without the reset it would
    // carry on where the last call stopped and use the wrong part of the key streams.
    EXPECT_EQ(PLX_ResetOffset(), 0);
    EXPECT_EQ(PLX_DecryptText(data.data(), static_cast<int>(data.size())), 0);
    return data;
  }
};

Bytes EncipherWith(const char* password, const Bytes& data) {
  // The object lives until the result is made and then disables the cipher, so each call starts
  // from a fresh key. Calling this while another Cipher is alive would switch that one off.
  Cipher c(password);
  return Cipher::Block(data);
}

TEST(StreamCipher, EngineConstants) {
  int version = 0, revision = 0, bits = 0, size = 0;
  PLXCRYPT_Info(&version, &revision, &bits, &size);
  EXPECT_EQ(version, 1);
  EXPECT_EQ(revision, 1000);
  // 40 bits are the five password bytes that reach the key.
  EXPECT_EQ(bits, 40);
  EXPECT_EQ(size, 7180);
}

// The key schedule constants belong to the session format: sessions written by
// earlier builds must still decipher. This pins them.
TEST(StreamCipher, SessionFormatVector) {
  const char plain[] = "The quick brown fox jumps over the lazy";
  const Bytes expected = {0x88, 0x5d, 0x96, 0xef, 0x80, 0x19, 0x71, 0xb4, 0x0b, 0x59, 0x58, 0x82, 0xa7, 0x7d,
                          0x20, 0xd7, 0xd4, 0x26, 0xec, 0xd8, 0xfc, 0x3b, 0x99, 0x99, 0x72, 0xbc, 0xa2, 0xb2,
                          0x1b, 0x11, 0x78, 0x0e, 0x3d, 0xb2, 0x49, 0xa9, 0xf8, 0xad, 0xc0, 0xbb};
  // sizeof counts the terminating zero, so 39 characters make the 40 bytes of the expected vector.
  Bytes data(plain, plain + sizeof plain);
  EXPECT_EQ(EncipherWith("Tr0ub4dor&3", data), expected);
}

TEST(StreamCipher, BlocksRoundTripWithAResetPerBlock) {
  Cipher c("session-pw");
  // Lengths around the wrap of both key streams (3,072 and 3,071 positions).
  for (size_t n : {1u, 31u, 3070u, 3071u, 3072u, 3073u, 6143u, 65536u}) {
    SCOPED_TRACE(n);
    const Bytes plain = Random(n, static_cast<unsigned>(n));
    Bytes enc = Cipher::Block(plain);
    EXPECT_NE(enc, plain);
    EXPECT_EQ(Cipher::Block(plain), enc) << "the same block after a reset enciphers the same";
    EXPECT_EQ(Cipher::Unblock(enc), plain);
  }
}

TEST(StreamCipher, StreamContinuesWithoutReset) {
  Cipher c("session-pw");
  const Bytes plain = Random(5000, 1);
  Bytes whole = Cipher::Block(plain);

  // Two calls without a reset continue the key streams exactly.
  Bytes split = plain;
  ASSERT_EQ(PLX_ResetOffset(), 0);
  // The cut at 1,234 leaves both wraps to the second call, so the position has to survive the call
  // boundary and still wrap at the right byte.
  ASSERT_EQ(PLX_EncryptText(split.data(), 1234), 0);
  ASSERT_EQ(PLX_EncryptText(split.data() + 1234, 5000 - 1234), 0);
  EXPECT_EQ(split, whole);

  // The second block without a reset differs from the same block after one.
  Bytes first(plain.begin(), plain.begin() + 100), again = first;
  ASSERT_EQ(PLX_ResetOffset(), 0);
  ASSERT_EQ(PLX_EncryptText(first.data(), 100), 0);
  // This call takes the 100 positions after those used for first, so equal plain bytes come out
  // differently.
  ASSERT_EQ(PLX_EncryptText(again.data(), 100), 0);
  EXPECT_NE(first, again);

  // Below both stream lengths, offset o starts where o bytes from 0 would have left off.
  ASSERT_EQ(PLXCRYPT_Set_Offset(CryptMemory, 700), 1);
  Bytes tail(plain.begin() + 700, plain.begin() + 1500);
  ASSERT_EQ(PLX_EncryptText(tail.data(), static_cast<int>(tail.size())), 0);
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), whole.begin() + 700));
}

TEST(StreamCipher, KeyIsTheFirstFiveBytesZeroFilled) {
  const Bytes block = Random(2000, 2);
  struct {
    const char *a, *b;
    // Whether both passwords give the same five key bytes: "secret-one" and "secret-two" both
    // shrink to "secre", while "abc" has a zero where "abcd" has its d.
    bool same;
  } cases[] = {
      {"secret-one", "secre", true},
      {"secret-one", "secret-two", true},
      {"secret", "secrfr", false},  // fifth byte differs
      {"Secret", "secret", false},  // first byte differs
      {"abc", "abcd", false},
      {"", "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    Bytes ea = EncipherWith(c.a, block), eb = EncipherWith(c.b, block);
    EXPECT_EQ(ea == eb, c.same);
  }

  // A short password keys the engine as if padded with zero bytes.
  Bytes mem(PLXCRYPT_MEMORY_SIZE, 0), direct = block;
  const unsigned char padded[5] = {'a', 'b', 'c', 0, 0};
  // The engine runs on local memory here, so the expected bytes do not depend on how the PLX_
  // layer pads a password.
  PLXCRYPT_Set_Key(mem.data(), padded);
  ASSERT_EQ(PLXCRYPT_Set_Offset(mem.data(), 0), 1);
  ASSERT_EQ(PLXCRYPT_Encrypt(mem.data(), direct.data(), direct.size()), 1);
  EXPECT_EQ(EncipherWith("abc", block), direct);

  ASSERT_EQ(PLX_EnableEncryption("ab"), 0);
  // The key is already cut and padded after enabling, before the key table is set up.
  EXPECT_EQ(Bytes(Key, Key + 5), (Bytes{'a', 'b', 0, 0, 0}));
  PLX_DisableEncryption();
  EXPECT_EQ(Bytes(Key, Key + 5), Bytes(5, 0)) << "the key is forgotten with the memory";
  EXPECT_EQ(CryptMemory, nullptr);
}

TEST(StreamCipher, WorkingMemoryLayout) {
  Bytes mem(PLXCRYPT_MEMORY_SIZE, 0);
  // Zeroed memory has its ready byte at 0, and the engine calls refuse to work until Set_Key has
  // set it.
  EXPECT_EQ(PLXCRYPT_Set_Offset(mem.data(), 0), 0) << "not ready before a key";
  unsigned char b = 1;
  EXPECT_EQ(PLXCRYPT_Encrypt(mem.data(), &b, 1), 0);
  EXPECT_EQ(PLXCRYPT_Decrypt(mem.data(), &b, 1), 0);

  const unsigned char key[5] = {0x12, 0x34, 0x56, 0x78, 0x9a};
  PLXCRYPT_Set_Key(mem.data(), key);
  EXPECT_NE(mem[PLXCRYPT_READY_OFFSET], 0);
  EXPECT_EQ(dz::get_le32(&mem[PLXCRYPT_I1_OFFSET]), 0u);
  EXPECT_EQ(dz::get_le32(&mem[PLXCRYPT_I2_OFFSET]), 0u);
  // Each substitution is a permutation and its stored inverse undoes it.
  for (int t = 0; t < 2; ++t) {
    const unsigned char* fwd = &mem[t == 0 ? PLXCRYPT_P1_OFFSET : PLXCRYPT_P2_OFFSET];
    const unsigned char* inv = &mem[t == 0 ? PLXCRYPT_P1INV_OFFSET : PLXCRYPT_P2INV_OFFSET];
    bool seen[256] = {};
    int moved = 0;
    for (int x = 0; x < 256; ++x) {
      // The tables hold distances, not results, added modulo 256: with x = 250 and a stored 10 the
      // result is 4, and the inverse must then hold 246 at index 4 to get back to 250.
      unsigned char y = static_cast<unsigned char>(x + fwd[x]);
      EXPECT_FALSE(seen[y]);
      seen[y] = true;
      moved += y != x;
      EXPECT_EQ(static_cast<unsigned char>(y + inv[y]), x);
    }
    // A table of zeros would map each byte to itself and still pass the permutation and inverse
    // checks; this count rules it out.
    EXPECT_GT(moved, 200) << "substitution " << t << " barely shuffles";
  }

  // The positions are the offset modulo 3,072 and modulo 3,071, so 100,000 gives 1,696 and 1,728.
  struct {
    uint32_t offset, i1, i2;
  } offsets[] = {{0, 0, 0}, {3071, 3071, 0}, {3072, 0, 1}, {100000, 100000 % 3072, 100000 % 3071}};
  for (auto o : offsets) {
    EXPECT_EQ(PLXCRYPT_Set_Offset(mem.data(), o.offset), 1);
    EXPECT_EQ(dz::get_le32(&mem[PLXCRYPT_I1_OFFSET]), o.i1);
    EXPECT_EQ(dz::get_le32(&mem[PLXCRYPT_I2_OFFSET]), o.i2);
  }

  // Clearing wipes the ready byte with the rest, so the memory needs a key again before further
  // use.
  PLXCRYPT_Clear(mem.data());
  EXPECT_EQ(mem, Bytes(PLXCRYPT_MEMORY_SIZE, 0));
}

TEST(StreamCipher, CallsBeforeTheKeyFail) {
  const std::string notReady = "The working memory is uninitialized.  Call PLX_SetupEncryptionKeyTable()";
  unsigned char buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes orig(buf, buf + 8);

  PLX_DisableEncryption();
  // A refused password leaves nothing enabled, so the set-up call below fails as well and replaces
  // the message with its own.
  EXPECT_EQ(PLX_EnableEncryption(nullptr), -1);
  EXPECT_EQ(LastError(), "The key is null");
  EXPECT_EQ(PLX_SetupEncryptionKeyTable(), -1);
  EXPECT_EQ(LastError(), notReady);

  // Disabled, then enabled but not set up: all three fail the same way.
  for (int enabled = 0; enabled < 2; ++enabled) {
    if (enabled) {
      ASSERT_EQ(PLX_EnableEncryption("pw"), 0);
    }
    using Call = int (*)();
    Call calls[] = {
        [] { return PLX_ResetOffset(); },
        [] {
          unsigned char b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
          return PLX_EncryptText(b, 8);
        },
        [] {
          unsigned char b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
          return PLX_DecryptText(b, 8);
        },
    };
    for (Call call : calls) {
      // Emptied before each call, so a message left by the previous failure cannot pass for this
      // one's.
      snprintf(gszLastErrMsg, sizeof gszLastErrMsg, "%s", "");
      EXPECT_EQ(call(), -1);
      EXPECT_EQ(LastError(), notReady);
    }
    EXPECT_EQ(PLX_EncryptText(buf, 8), -1);
    EXPECT_EQ(Bytes(buf, buf + 8), orig) << "data left alone";
  }
  PLX_DisableEncryption();
}

TEST(StreamCipher, PasswordBlocksOf32Bytes) {
  unsigned char pw[40];
  memset(pw, 0x77, sizeof pw);
  // The count of 32 leaves out the literal's terminator, so bytes 32 to 39 keep the 0x77 fill and
  // act as a guard.
  memcpy(pw, "0123456789abcdef0123456789ABCDEF", 32);
  const Bytes orig(pw, pw + 40);

  EXPECT_EQ(PLX_EncryptPassword(pw), -1) << "no memory";
  {
    Cipher c("pw-key");
    ASSERT_EQ(PLX_ResetOffset(), 0);
    ASSERT_EQ(PLX_EncryptPassword(pw), 0);
    EXPECT_NE(Bytes(pw, pw + 32), Bytes(orig.begin(), orig.begin() + 32));
    EXPECT_EQ(Bytes(pw + 32, pw + 40), Bytes(8, 0x77)) << "only 32 bytes change";
    // A password block is coded like 32 ordinary bytes from offset 0. Block resets and then
    // advances the shared position, hence the reset before deciphering.
    EXPECT_EQ(Bytes(pw, pw + 32), Cipher::Block(Bytes(orig.begin(), orig.begin() + 32)));
    ASSERT_EQ(PLX_ResetOffset(), 0);
    ASSERT_EQ(PLX_DecryptPassword(pw), 0);
    EXPECT_EQ(Bytes(pw, pw + 40), orig);
  }
}

}  // namespace
