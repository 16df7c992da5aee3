// Decoding (and, for the server side, encoding) of the passwords and account
// names that travel enciphered inside the job script.
//
// Two codings share their material with the server: a simple one (exclusive-or
// with a 24-byte mask over the first 24 bytes) and a block one (8-byte blocks
// through a 256-byte substitution table under a 15-byte key). The material is
// configuration, not code: both the agent and the server read it from the same
// installed settings file with LoadCodecSettings. Until a file is loaded every
// coding call refuses with -1; there is no built-in key.
//
// Settings file format (etc/codec.cfg in the source tree):
//   # comment            -- '#' starts a comment anywhere on a line
//   mask  = 3a 9f ...    -- 24 bytes
//   key   = ...          -- 15 bytes
//   table = ...          -- 256 bytes
//   table += ...         -- continues the value named on the next lines
// Values are hexadecimal bytes: pairs of hex digits, spaces between bytes optional.
#pragma once
#include <cstdint>

constexpr int KV_MASK_LEN = 24;
constexpr int KV_KEY_LEN = 15;
constexpr int KV_TABLE_LEN = 256;
constexpr int KV_BLOCK_LEN = 8;

// KVQRTEncDcrypt modes and directions.
constexpr int KV_MODE_SIMPLE = 0;
constexpr int KV_MODE_BLOCK = 1;
constexpr int KV_ENCIPHER = 0;
constexpr int KV_DECIPHER = 1;

struct CODEC_SETTINGS {
  bool loaded;
  unsigned char mask[KV_MASK_LEN];    // simple coding
  unsigned char key[KV_KEY_LEN];      // default key of the block coding
  unsigned char table[KV_TABLE_LEN];  // substitution table of the block coding
};
// The material in use; set only by a successful LoadCodecSettings.
extern CODEC_SETTINGS CodecSettings;

// Reads the settings file. 0 on success; -1 with a message naming the file and
// the reason (the earlier settings, if any, stay in use).
int LoadCodecSettings(const char* path);
// Forgets (and wipes) the loaded material.
void ClearCodecSettings();
// Text of the last failure of LoadCodecSettings or of a coding call, "" if none.
const char* CodecSettingsError();

// mode 0: simple coding of data in place (direction and key ignored).
// mode 1: block coding in place with key, or the default key when key is null;
//         direction 1 deciphers, 0 enciphers. data must have room for length
//         rounded up to a multiple of 8.
// Other modes do nothing. 0, or -1 when data is missing or no settings are loaded.
int KVQRTEncDcrypt(int mode, int direction, unsigned char* data, const unsigned char* key, int length);

// Simple coding: destination[i] = source[i] ^ mask[i] for i < min(length, 24),
// later bytes copied unchanged. It is its own inverse; kv_encrypt is the same
// call under the server side's name. destination may equal source.
int kv_decrypt(unsigned char* destination, const unsigned char* source, int length);
int kv_encrypt(unsigned char* destination, const unsigned char* source, int length);

// Block coding of ceil(length / 8) blocks of data in place with a 15-byte key;
// direction 1 deciphers, 0 enciphers. -1 when data or key is missing or no
// settings are loaded.
int des_crypt(int direction, const unsigned char* key, unsigned char* data, int length);
