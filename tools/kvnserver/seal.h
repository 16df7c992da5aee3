// Sealed stores: media files and catalogue encrypted at rest.
//
// A sealed store has a "seal.conf" beside its catalogue naming how its key is
// found (a key file, or a passphrase stretched with Argon2id and the salt kept
// there) and a check value of the key. From the store key come, through
// libsodium's key derivation, the media key and the catalogue's SQLCipher key.
//
// A sealed media file is a 16-byte header ("KVNSEAL", version, chunk size)
// followed by chunks: each holds kSealChunk bytes of the session's stream (the
// last one fewer) sealed with XChaCha20-Poly1305 under a random nonce, laid out
// as nonce, ciphertext, tag. The additional data bind each chunk to the store,
// the session number, its index and whether it is the last one, so chunks
// cannot be altered, swapped, moved between sessions or dropped from the end
// without the reader noticing. Positions in the session map to chunk index and
// offset, so positioned reads stay positioned.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kvn {

constexpr size_t kSealChunk = 64 * 1024;
constexpr size_t kSealFileHeader = 16;
constexpr size_t kSealNonce = 24;
constexpr size_t kSealTag = 16;
constexpr size_t kSealOverhead = kSealNonce + kSealTag;
constexpr size_t kSealStoreId = 16;

// What a sealed media file's reader and writer need.
// Every copy (the store's keys, each media writer's and reader's) forgets
// the key when it goes.
struct SealKey {
  uint8_t media[32] = {};
  uint8_t storeId[kSealStoreId] = {};
  SealKey() = default;
  SealKey(const SealKey&) = default;
  SealKey& operator=(const SealKey&) = default;
  ~SealKey();
};

// Where a sealed store's key comes from, as the user gave it.
struct KeySource {
  std::string keyFile;     // --key-file, else $KVN_STORE_KEY_FILE
  std::string passphrase;  // from --passphrase-file or $KVN_STORE_PASSPHRASE
};

struct StoreKeys {
  SealKey seal;
  std::string catalogHex;  // SQLCipher raw key, 64 hex digits
  bool locked = false;     // `seal` is kept out of swap
  ~StoreKeys();            // forgets them
};

// The store in `dir` is sealed (it has a seal.conf).
bool IsSealedStore(const std::string& dir);
// Makes `dir` a sealed store: with a key file that does not exist yet, a new
// random key is written there (mode 0600); an existing one must be a private
// file of 32 bytes. With a passphrase the key is derived from it. False with
// the reason.
bool InitSealedStore(const std::string& dir, const KeySource& src, std::string* error);
// The keys of a sealed store, from the source given; false with the reason
// (no key given, a key file others may read, a wrong key or passphrase).
bool LoadStoreKeys(const std::string& dir, const KeySource& src, StoreKeys* keys, std::string* error);

// Seals `n` plain bytes as chunk `index` of `session`; appends to `out`.
void SealChunk(const SealKey& key, int64_t session, uint64_t index, bool last, const uint8_t* plain, size_t n,
               std::vector<uint8_t>* out);
// The same into `out`, which has room for n + kSealOverhead bytes.
void SealChunkAt(const SealKey& key, int64_t session, uint64_t index, bool last, const uint8_t* plain, size_t n,
                 uint8_t* out);
// Opens one sealed chunk (`n` bytes with nonce and tag); false when it does
// not pass its check under these index, session and last-chunk values.
bool OpenChunk(const SealKey& key, int64_t session, uint64_t index, bool last, const uint8_t* sealed, size_t n,
               uint8_t* plain);
void SealFileHeader(uint8_t (&out)[kSealFileHeader]);
bool IsSealFileHeader(const uint8_t* p, size_t n);

// Runs fn(0) .. fn(tasks - 1) on a few threads (the caller's among them) and
// returns when all are done: sealing and opening chunks is the costly part of
// a sealed store, and chunks are independent of each other.
void SealParallel(size_t tasks, const std::function<void(size_t)>& fn);

// Plain bytes a sealed file of `fileSize` bytes holds, and its chunk count;
// false when the size cannot be that of a sealed file.
bool SealedLayout(uint64_t fileSize, uint64_t* plainBytes, uint64_t* chunks);

}  // namespace kvn
