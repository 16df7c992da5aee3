// Session cipher: a byte-oriented stream cipher keyed by the first 5 bytes of
// the session password. Two layers: the PLX_ API holds the key, the working
// memory and the last error text; the PLXCRYPT_ engine builds the tables in a
// caller-given working memory and transforms bytes.
//
// The writers restart the stream at offset 0 for every block and encipher it in
// place after compression; restore does the reverse. Process-wide state: one
// user per process.
#pragma once
#include <cstddef>
#include <cstdint>

// ---- Engine -----------------------------------------------------------------
// Working memory layout (bytes).
constexpr int PLXCRYPT_P1_OFFSET = 0;       // first substitution, as P1(x) - x
constexpr int PLXCRYPT_P2_OFFSET = 256;     // second substitution, as P2(x) - x
constexpr int PLXCRYPT_P1INV_OFFSET = 512;  // inverse of the first, as P1^-1(y) - y
constexpr int PLXCRYPT_P2INV_OFFSET = 768;  // inverse of the second
constexpr int PLXCRYPT_K1_OFFSET = 1024;    // key stream K1
constexpr int PLXCRYPT_K2_OFFSET = 4096;    // key stream K2
constexpr int PLXCRYPT_I1_OFFSET = 7168;    // position in K1, 4 bytes
constexpr int PLXCRYPT_I2_OFFSET = 7172;    // position in K2, 4 bytes
constexpr int PLXCRYPT_READY_OFFSET = 7176; // non-zero once a key is set
constexpr int PLXCRYPT_MEMORY_SIZE = 7180;
constexpr int PLXCRYPT_K1_LEN = 3072;
constexpr int PLXCRYPT_K2_LEN = 3071;       // positions used in K2
constexpr int PLXCRYPT_KEY_BYTES = 5;

constexpr int PLXCRYPT_VERSION = 1;
constexpr int PLXCRYPT_REVISION = 1000;
constexpr int PLXCRYPT_KEY_BITS = 40;

// Engine constants; any of the four pointers may be null.
void PLXCRYPT_Info(int* version, int* revision, int* keyBits, int* memorySize);
// Builds the tables from a 5-byte key into memory and marks it ready.
void PLXCRYPT_Set_Key(unsigned char* memory, const unsigned char* key);
// Wipes all of memory, the ready flag included.
void PLXCRYPT_Clear(unsigned char* memory);
// Positions the stream at offset; 1 when memory is ready, 0 otherwise.
int PLXCRYPT_Set_Offset(unsigned char* memory, uint32_t offset);
// Transform length bytes in place from the current position; 1 done, 0 not ready.
int PLXCRYPT_Encrypt(unsigned char* memory, unsigned char* buffer, size_t length);
int PLXCRYPT_Decrypt(unsigned char* memory, unsigned char* buffer, size_t length);

// ---- API ----------------------------------------------------------------------
constexpr int PLX_LAST_ERR_SIZE = 512;
constexpr int PLX_PASSWORD_BLOCK = 32;

extern unsigned char Key[PLXCRYPT_KEY_BYTES];
extern unsigned char* CryptMemory;
extern char gszLastErrMsg[PLX_LAST_ERR_SIZE];

// Takes the key from the password and allocates zeroed working memory. -1 for a
// null password or when memory is short (the last error says which).
int PLX_EnableEncryption(const char* password);
// Builds the tables from Key. -1 when encryption is not enabled.
int PLX_SetupEncryptionKeyTable();
// Wipes and frees the working memory and forgets the key.
void PLX_DisableEncryption();
// 0, or -1 when the tables are not set up.
int PLX_ResetOffset();
int PLX_EncryptText(unsigned char* buffer, int length);
int PLX_DecryptText(unsigned char* buffer, int length);
// Copies the last error text (at most PLX_LAST_ERR_SIZE bytes with its NUL).
void PLX_GetLastErrorMsg(char* destination);
// Transform 32 bytes in place at the current position, whether the tables are
// set up or not; -1 only when encryption is not enabled at all.
int PLX_EncryptPassword(unsigned char* buffer);
int PLX_DecryptPassword(unsigned char* buffer);
