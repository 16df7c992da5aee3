/*
 * Pins the file checksum against a CRC table built on the spot, then exercises the password coding
 * in its simple and block modes and the parser of the settings that coding needs. KVQRTEncDcrypt
 * and des_crypt work in place on the caller's buffer and read mask, key and table from the
 * process-wide CodecSettings, so a copy of the plain bytes is kept for comparison. The
 * PasswordCoding fixture loads the settings before each of its tests and clears them afterwards;
 * the plain tests do this themselves. Refused calls and failed loads must also leave the data or
 * the settings as they were.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "transform/checksum.h"
#include "transform/password_codec.h"

namespace {

using Bytes = std::vector<unsigned char>;

const std::string kSettingsFile = DZ_SOURCE_DIR "/etc/codec.cfg";

// mt19937 has a sequence fixed by the C++ standard, so one size and seed give the same bytes on
// every run and a failure can be repeated.
Bytes Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<unsigned char>(rng());
  return out;
}

// Byte-at-a-time reference: table entry n is n shifted right 8 times, each time
// xor'ed with the polynomial when a 1 falls out; no complement anywhere.
uint32_t ReferenceCrc(const Bytes& data, uint32_t crc) {
  // Worked entry: 128 is even for seven steps and is shifted down to 1; the eighth step drops that
  // 1 and leaves the polynomial, so table[128] is 0xEDB88320.
  uint32_t table[256];
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  // The low byte of the running value, mixed with the data byte, picks the entry. As table[0] is 0
  // and nothing is complemented, zero bytes fed to a running value of 0 leave it at 0.
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc;
}

TEST(FileChecksum, KnownValuesAndRunningUse) {
  uint32_t crc = 0;
  // The common CRC-32 complements before and after and gives 0x352441C2 for these three bytes; the
  // value below holds only for a start at 0 with no complement.
  VRSCheckSum("abc", 3, &crc);
  EXPECT_EQ(crc, 0xCA6598D0u);

  crc = 0x12345678;
  VRSCheckSum("", 0, &crc);
  EXPECT_EQ(crc, 0x12345678u) << "no bytes, no change";

  // Fed in pieces as the writers do, it equals the reference over the whole.
  const Bytes data = Random(200000, 1);
  // The sizes leave short last pieces: with 7, the 28,571 full pieces cover 199,997 bytes and the
  // last call gets 3. The running value in crc is the only state passed between calls.
  for (size_t piece : {1u, 7u, 4096u, 65536u, 200000u}) {
    crc = 0;
    for (size_t off = 0; off < data.size(); off += piece)
      VRSCheckSum(data.data() + off, std::min(piece, data.size() - off), &crc);
    EXPECT_EQ(crc, ReferenceCrc(data, 0)) << "pieces of " << piece;
  }
  // A start value other than 0 must be taken as it is, which is what makes continuing a checksum
  // possible.
  crc = 0xDEADBEEF;
  VRSCheckSum(data.data(), 1000, &crc);
  EXPECT_EQ(crc, ReferenceCrc(Bytes(data.begin(), data.begin() + 1000), 0xDEADBEEF));
}

class PasswordCoding : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs on settings that did
  // not load.
  void SetUp() override { ASSERT_EQ(LoadCodecSettings(kSettingsFile.c_str()), 0) << CodecSettingsError(); }
  void TearDown() override { ClearCodecSettings(); }
};

TEST_F(PasswordCoding, SimpleCodingCoversTheFirst24Bytes) {
  const Bytes plain = Random(30, 2);
  Bytes data = plain;
  ASSERT_EQ(KVQRTEncDcrypt(KV_MODE_SIMPLE, 0, data.data(), nullptr, 30), 0);
  for (int i = 0; i < 30; ++i) {
    // The mask ends at index 23, so byte 23 is still xor'ed with mask[23] while bytes 24 to 29
    // must come through unchanged.
    unsigned char want = i < 24 ? static_cast<unsigned char>(plain[i] ^ CodecSettings.mask[i]) : plain[i];
    EXPECT_EQ(data[i], want) << "byte " << i;
  }
  // Direction and key are ignored; applying it again decodes.
  const unsigned char otherKey[KV_KEY_LEN] = {1};
  ASSERT_EQ(KVQRTEncDcrypt(KV_MODE_SIMPLE, 1, data.data(), otherKey, 30), 0);
  EXPECT_EQ(data, plain);

  // The server's encoder and the agent's decoder meet on a 23-byte session password.
  const char pw[24] = "a session password 1234";
  // Only the 23 characters are coded, without the terminator. The last byte of wire and back is
  // never looked at, so each comparison stops at 23.
  unsigned char wire[24], back[24];
  ASSERT_EQ(kv_encrypt(wire, reinterpret_cast<const unsigned char*>(pw), 23), 0);
  EXPECT_NE(memcmp(wire, pw, 23), 0);
  ASSERT_EQ(kv_decrypt(back, wire, 23), 0);
  EXPECT_EQ(memcmp(back, pw, 23), 0);
}

TEST_F(PasswordCoding, BlockCodingRoundTripsWholeBlocks) {
  struct {
    const char* name;
    int length;
    int touched;  // bytes the call may change: the length rounded up to 8
  } cases[] = {{"one block", 8, 8}, {"9 bytes take two blocks", 9, 16}, {"account name", 23, 24},
               {"empty", 0, 0}};
  const unsigned char key[KV_KEY_LEN] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12, 13, 14, 15};
  for (const auto& c : cases) {
    // A null key selects the key from the settings; the other pass hands in the caller's own.
    for (const unsigned char* k : {static_cast<const unsigned char*>(nullptr), key}) {
      SCOPED_TRACE(std::string(c.name) + (k ? " own key" : " default key"));
      // 32 bytes is 8 more than the largest touched count, 24, so there is a tail to check in
      // every case. For the empty case the whole buffer is that tail.
      const Bytes plain = Random(32, static_cast<unsigned>(c.length));
      Bytes data = plain;
      ASSERT_EQ(KVQRTEncDcrypt(KV_MODE_BLOCK, KV_ENCIPHER, data.data(), k, c.length), 0);
      EXPECT_TRUE(std::equal(data.begin() + c.touched, data.end(), plain.begin() + c.touched))
          << "bytes past the last block changed";
      // Every block must change, including the partly used last one: for length 9 that is bytes 0
      // to 7 and 8 to 15.
      for (int b = 0; b < c.touched; b += 8)
        EXPECT_FALSE(std::equal(data.begin() + b, data.begin() + b + 8, plain.begin() + b)) << "block " << b / 8;
      // Deciphering gets the same unrounded length and rounds it the same way. For length 9, bytes
      // 9 to 15 were enciphered along with the rest and come back too, so a caller's buffer must
      // have room for the rounded length.
      ASSERT_EQ(KVQRTEncDcrypt(KV_MODE_BLOCK, KV_DECIPHER, data.data(), k, c.length), 0);
      EXPECT_EQ(data, plain);
    }
  }

  // The default key is the one from the settings, and other keys code differently.
  Bytes a = Random(16, 3), b = a, d = a;
  // All three vectors start equal, so a difference afterwards can come only from the key or the
  // entry point used.
  ASSERT_EQ(des_crypt(KV_ENCIPHER, CodecSettings.key, a.data(), 16), 0);
  ASSERT_EQ(KVQRTEncDcrypt(KV_MODE_BLOCK, KV_ENCIPHER, b.data(), nullptr, 16), 0);
  EXPECT_EQ(a, b);
  ASSERT_EQ(des_crypt(KV_ENCIPHER, key, d.data(), 16), 0);
  EXPECT_NE(a, d);
}

TEST_F(PasswordCoding, MissingDataAndOtherModes) {
  unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(KVQRTEncDcrypt(KV_MODE_BLOCK, KV_DECIPHER, nullptr, nullptr, 8), -1);
  // des_crypt has no default to fall back on: a null key is an error here, while KVQRTEncDcrypt
  // takes it as the settings key.
  EXPECT_EQ(des_crypt(KV_DECIPHER, nullptr, data, 8), -1);
  // An unknown mode reports success and leaves the data alone, so the return value does not tell a
  // caller that nothing was coded.
  EXPECT_EQ(KVQRTEncDcrypt(2, 1, data, nullptr, 8), 0);
  EXPECT_EQ(KVQRTEncDcrypt(-1, 1, data, nullptr, 8), 0);
  EXPECT_EQ(Bytes(data, data + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

// The block schedule pinned with settings made for the test: key 0x10..0x1e,
// table F[x] = 7x + 3. The vector comes from a separate implementation of the
// coding written from its description.
TEST(PasswordCodingVector, BlockCodingWithKnownMaterial) {
  dztest::TempDir dir;
  std::string cfg = "mask = ";
  // The block vector does not test the mask, but a file without a full-length one would not load.
  for (int i = 0; i < KV_MASK_LEN; ++i) cfg += "00";
  cfg += "\nkey = 101112131415161718191a1b1c1d1e\n";
  for (int x = 0; x < 256; ++x) {
    char hex[4];
    // The value wraps at 256: x = 36 gives 255 (ff), x = 37 gives 262, stored as 06. As 7 is odd,
    // all 256 entries differ.
    snprintf(hex, sizeof hex, "%02x", (x * 7 + 3) & 255);
    // Sixteen bytes go on a line. The test for 0 comes first because 0 is also a multiple of 16,
    // and a table must be started with "=" before "+=" may follow.
    cfg += x == 0 ? "table = " : x % 16 == 0 ? "\ntable += " : " ";
    cfg += hex;
  }
  cfg += "\n";
  dztest::WriteFile(dir / "codec.cfg", cfg);
  ASSERT_EQ(LoadCodecSettings((dir / "codec.cfg").c_str()), 0) << CodecSettingsError();

  // Length 9 counts the zero in the middle and reaches the d. It is rounded up to 16, so the seven
  // zero bytes behind it are enciphered too and the expected vector depends on them.
  unsigned char data[16] = {'p', 'a', 's', 's', 0, 'w', 'o', 'r', 'd'};
  ASSERT_EQ(KVQRTEncDcrypt(KV_MODE_BLOCK, KV_ENCIPHER, data, nullptr, 9), 0);
  const Bytes expected = {0xf9, 0x1b, 0xb3, 0xcd, 0x8e, 0xeb, 0xbc, 0x86,
                          0xe6, 0xfe, 0xbe, 0xe8, 0x3c, 0x25, 0x52, 0xf1};
  EXPECT_EQ(Bytes(data, data + 16), expected);
  ClearCodecSettings();
}

TEST(CodecSettings, NothingLoadedRefuses) {
  // The settings are shared by the whole process and gtest can shuffle tests, so the unloaded
  // state is made here, not assumed.
  ClearCodecSettings();
  unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(KVQRTEncDcrypt(KV_MODE_SIMPLE, 1, data, nullptr, 8), -1);
  EXPECT_EQ(KVQRTEncDcrypt(KV_MODE_BLOCK, 1, data, nullptr, 8), -1);
  // Passing a key does not replace loading: des_crypt still refuses while no settings are held.
  const unsigned char key[KV_KEY_LEN] = {};
  EXPECT_EQ(des_crypt(1, key, data, 8), -1);
  EXPECT_EQ(Bytes(data, data + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_NE(std::string(CodecSettingsError()).find("no codec settings"), std::string::npos);
}

TEST(CodecSettings, FileErrorsNameTheFileLineAndReason) {
  const std::string mask = "mask = 000102030405060708090a0b0c0d0e0f1011121314151617\n";
  const std::string key = "key = 7f7e7d7c7b7a79787776757473727170\n";  // 16 bytes: one too many
  const std::string key15 = "key = 7e 7d 7c 7b 7a 79 78 77 76 75 74 73 72 71 70\n";
  std::string table = "table = ";
  for (int i = 0; i < 128; ++i) table += "ab";
  table += "\ntable += ";
  for (int i = 0; i < 128; ++i) table += "cd";
  table += "\n";
  const std::string good = "# shared material\n" + mask + "\n" + key15 + table;

  struct Case {
    const char* name;
    // A std::string can hold the zero byte of the NUL case, which is built with its explicit
    // length of 13; from a plain C string the text would stop at that byte.
    std::string text;  // null-like: "<none>" means the file does not exist
    std::string want;  // part of the message
  } cases[] = {
      {"missing file", "<none>", "cannot open: No such file or directory"},
      {"line without '='", "# c\nmask 00\n", "line 2: expected 'name = hex bytes'"},
      {"unknown name", mask + "salt = 00\n", "line 2: unknown setting 'salt'"},
      {"not hex", "\n\nkey = 7e 7d zz 7b\n", "line 3: 'key' holds a character that is not a hex digit"},
      {"odd digit", "key = 7e 7d 7 7b\n", "line 1: 'key' has a byte with a single hex digit"},
      {"too long", mask + key, "line 2: 'key' is longer than 15 bytes"},
      {"too short", mask + "key = 7e7d\n" + table, "'key' has 2 bytes, needs 15"},
      {"missing value", mask + key15, "'table' is missing"},
      {"set twice", good + mask, "line 7: 'mask' is set twice"},
      {"continuation without start", mask + "key += 00\n", "line 2: 'key +=' must follow 'key ='"},
      {"continuation after another", "key = 00\n" + mask + "key += 00\n", "line 3: 'key +=' must follow"},
      {"NUL byte", mask + std::string("key = 00\0 11\n", 13), "line 2: contains a NUL byte"},
      {"empty file", "", "'mask' is missing"},
  };

  dztest::TempDir dir;
  const std::string goodPath = dir / "good.cfg";
  dztest::WriteFile(goodPath, good);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The good file is loaded anew for each case, so the snapshot below holds real settings that a
    // failed load could damage.
    ASSERT_EQ(LoadCodecSettings(goodPath.c_str()), 0) << CodecSettingsError();
    const CODEC_SETTINGS before = CodecSettings;
    std::string path = dir / "bad.cfg";
    if (c.text == "<none>")
      path = dir / "absent.cfg";
    else
      dztest::WriteFile(path, c.text);
    EXPECT_EQ(LoadCodecSettings(path.c_str()), -1);
    std::string msg = CodecSettingsError();
    EXPECT_NE(msg.find(path), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
    std::string rest = msg;
    // Each copy of the path is cut out first, because a temporary directory's name may happen to
    // contain "7e". What remains must not quote key bytes, and several bad files start their key
    // with 7e.
    for (size_t at; (at = rest.find(path)) != std::string::npos;) rest.erase(at, path.size());
    EXPECT_EQ(rest.find("7e"), std::string::npos) << "a value leaked into the message: " << msg;
    EXPECT_EQ(memcmp(&before, &CodecSettings, sizeof before), 0) << "a failed load changed the settings";
  }

  // The good file parses to what it says, spaces inside values or not.
  ASSERT_EQ(LoadCodecSettings(goodPath.c_str()), 0);
  EXPECT_EQ(CodecSettings.mask[23], 0x17);
  EXPECT_EQ(CodecSettings.key[0], 0x7e);
  EXPECT_EQ(CodecSettings.key[14], 0x70);
  // Bytes 127 and 128 sit on either side of the join between "table =" and "table +=", so they
  // show that the continuation appends at the right place.
  EXPECT_EQ(CodecSettings.table[127], 0xab);
  EXPECT_EQ(CodecSettings.table[128], 0xcd);
  ClearCodecSettings();
  EXPECT_FALSE(CodecSettings.loaded);
}

}  // namespace
