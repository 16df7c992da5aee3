/*
 * Encrypts a store's media in chunks, under keys that come from a key file or a passphrase.
 * InitSealedStore writes a conf file with a random store id and a check value; LoadStoreKeys reads
 * it, obtains the master key again, derives the working keys and refuses a master whose check
 * value differs. The chunk functions then use the media key and bind each chunk to its store,
 * session and position. Keys are loaded before chunks are handled, which is also where libsodium
 * gets started. SealParallel spreads work over a few lasting threads.
 */
#include "tools/kvnserver/seal.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/byteorder.h"

namespace kvn {
namespace {

constexpr char kMagic[8] = {'K', 'V', 'N', 'S', 'E', 'A', 'L', 1};
constexpr const char* kConf = "/seal.conf";
constexpr const char* kConfFirstLine = "kvnserver sealed store 1";
// The context and the subkey numbers below enter each derivation, so changing one gives other keys
// and existing stores would no longer open. The extra character is the terminating zero.
constexpr const char kKdfContext[crypto_kdf_CONTEXTBYTES + 1] = "kvnstore";
enum : uint64_t { kSubMedia = 1, kSubCatalog = 2, kSubCheck = 3 };

// sodium_bin2hex also writes a terminating zero, which pop_back removes: 32 bytes need 65
// characters and leave 64.
std::string Hex(const uint8_t* p, size_t n) {
  std::string s(n * 2 + 1, '\0');
  sodium_bin2hex(s.data(), s.size(), p, n);
  s.pop_back();
  return s;
}

// Accepts exactly n bytes: sodium_hex2bin fails on longer text or foreign characters, and the
// comparison with got catches shorter text.
bool Unhex(const std::string& hex, uint8_t* out, size_t n) {
  size_t got = 0;
  return sodium_hex2bin(out, n, hex.data(), hex.size(), nullptr, &got, nullptr) == 0 && got == n;
}

// salt, ops and mem matter for a passphrase store alone. The master key is not kept here, just the
// check value by which it is recognised.
struct Conf {
  std::string kind;  // "keyfile" or "passphrase"
  uint8_t id[kSealStoreId] = {};
  uint8_t salt[crypto_pwhash_SALTBYTES] = {};
  unsigned long long ops = 0;
  size_t mem = 0;
  std::string check;
};

// After the first line the order is free and unknown names are skipped. Completeness is judged
// once at the end, since what is required depends on the kind.
bool ReadConf(const std::string& dir, Conf* c, std::string* error) {
  const std::string path = dir + kConf;
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line) || line != kConfFirstLine) {
    *error = "cannot read the seal of the store: " + path + (in ? " is not a store seal" : ": " + std::string(strerror(errno)));
    return false;
  }
  bool id = false, salt = false;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string k, v;
    ls >> k >> v;
    if (k == "kind") c->kind = v;
    else if (k == "id") id = Unhex(v, c->id, sizeof c->id);
    else if (k == "salt") salt = Unhex(v, c->salt, sizeof c->salt);
    else if (k == "ops") c->ops = std::stoull(v);
    else if (k == "mem") c->mem = size_t(std::stoull(v));
    else if (k == "check") c->check = v;
  }
  if (!id || c->check.empty() || (c->kind != "keyfile" && c->kind != "passphrase") ||
      (c->kind == "passphrase" && (!salt || c->ops == 0 || c->mem == 0))) {
    *error = path + " is damaged";
    return false;
  }
  return true;
}

// Mode and contents are taken from one open descriptor, so both belong to the same file. key is
// written on success alone.
bool ReadKeyFile(const std::string& path, uint8_t (&key)[32], std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    *error = "cannot read the key file " + path + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  if (st.st_mode & 077) {
    close(fd);
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    *error = "the key file " + path + " may be read by others (mode " + mode + "); it must be mode 0600";
    return false;
  }
  // One byte more than a key, so a longer file shows up as 33 bytes read and is refused instead of
  // being cut.
  uint8_t buf[33];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n != 32) {
    *error = "the key file " + path + " does not hold a key (32 bytes)";
    sodium_memzero(buf, sizeof buf);
    return false;
  }
  memcpy(key, buf, 32);
  sodium_memzero(buf, sizeof buf);
  return true;
}

// The same master gives the same three subkeys each time, which is what makes check comparable
// between runs. The store id takes no part in the derivation; it is copied for AdditionalData.
void Derive(const uint8_t (&master)[32], const Conf& c, StoreKeys* keys, uint8_t (&check)[32]) {
  crypto_kdf_derive_from_key(keys->seal.media, 32, kSubMedia, kKdfContext, master);
  uint8_t cat[32];
  crypto_kdf_derive_from_key(cat, 32, kSubCatalog, kKdfContext, master);
  keys->catalogHex = Hex(cat, 32);
  sodium_memzero(cat, sizeof cat);
  crypto_kdf_derive_from_key(check, 32, kSubCheck, kKdfContext, master);
  memcpy(keys->seal.storeId, c.id, kSealStoreId);
}

bool MasterKey(const Conf& c, const KeySource& src, uint8_t (&master)[32], std::string* error) {
  if (c.kind == "keyfile") {
    if (src.keyFile.empty()) {
      *error = "the store is sealed with a key file: give --key-file FILE or set KVN_STORE_KEY_FILE";
      return false;
    }
    return ReadKeyFile(src.keyFile, master, error);
  }
  if (src.passphrase.empty()) {
    *error = "the store is sealed with a passphrase: give --passphrase-file FILE or set KVN_STORE_PASSPHRASE";
    return false;
  }
  // The cost settings come from the conf and not from the current constants, so a store still
  // opens after the defaults for new stores change.
  if (crypto_pwhash(master, 32, src.passphrase.data(), src.passphrase.size(), c.salt, c.ops, c.mem,
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    *error = "cannot derive the store key from the passphrase (out of memory)";
    return false;
  }
  return true;
}

// Store id at 0, session at 16, index at 24, last flag at 32. These bytes are authenticated but
// not stored, so opening needs the same values as sealing. A chunk moved elsewhere fails, and so
// does a chunk sealed with last false that a cut file presents as its end.
void AdditionalData(const SealKey& key, int64_t session, uint64_t index, bool last, uint8_t (&ad)[33]) {
  memcpy(ad, key.storeId, kSealStoreId);
  dz::put_le64(ad + 16, uint64_t(session));
  dz::put_le64(ad + 24, index);
  ad[32] = last ? 1 : 0;
}

}  // namespace

// A few threads that stay for the program's life, handed one batch at a time.
class WorkPool {
 public:
  // The caller of Run works too, so one processor is left for it: 8 give three threads, 2 give
  // one, and 1 or an unknown count (0) gives none.
  WorkPool() {
    const unsigned hw = std::thread::hardware_concurrency();
    const unsigned n = std::min(3u, hw > 1 ? hw - 1 : 0u);
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~WorkPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  // batch_ admits one batch at a time, while mutex_ guards the state shared with the workers.
  // Waiting for busy_ to reach 0 keeps fn alive while a worker may use it, and lets the next batch
  // reset next_ and tasks_ with no one in Drain.
  void Run(size_t tasks, const std::function<void(size_t)>& fn) {
    std::lock_guard<std::mutex> one(batch_);
    if (threads_.empty() || tasks < 2) {
      for (size_t i = 0; i < tasks; ++i) fn(i);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fn_ = &fn;
      tasks_ = tasks;
      next_ = 0;
      busy_ = threads_.size();
      ++generation_;
    }
    wake_.notify_all();
    Drain();
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
    fn_ = nullptr;
  }

 private:
  void Drain() {
    // fetch_add hands out each index once. Each thread stops at its first number past the end, so
    // 5 tasks on 4 threads leave next_ at 9; Run sets it back.
    for (size_t i; (i = next_.fetch_add(1)) < tasks_;) (*fn_)(i);
  }
  void Work() {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Comparing generations, and not just waiting for a signal, lets a thread that starts late
        // still join the batch that counts on it in busy_.
        wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
      }
      Drain();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        --busy_;
      }
      done_.notify_one();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex batch_, mutex_;
  std::condition_variable wake_, done_;
  const std::function<void(size_t)>* fn_ = nullptr;
  size_t tasks_ = 0, busy_ = 0;
  std::atomic<size_t> next_{0};
  uint64_t generation_ = 0;
  bool stop_ = false;
};

// The threads start on the first call. fn runs on several threads at once, must not throw, and
// must not call SealParallel itself, because batch_ is held meanwhile.
void SealParallel(size_t tasks, const std::function<void(size_t)>& fn) {
  static WorkPool pool;
  pool.Run(tasks, fn);
}

SealKey::~SealKey() { sodium_memzero(media, sizeof media); }

StoreKeys::~StoreKeys() {
  if (locked) sodium_munlock(&seal, sizeof seal);  // wipes it too
  if (!catalogHex.empty()) sodium_memzero(catalogHex.data(), catalogHex.size());
}

// Goes by the name alone, so a store with a damaged conf still counts as sealed, and LoadStoreKeys
// then reports the damage.
bool IsSealedStore(const std::string& dir) {
  struct stat st;
  return lstat((dir + kConf).c_str(), &st) == 0;
}

bool InitSealedStore(const std::string& dir, const KeySource& src, std::string* error) {
  if (sodium_init() < 0) {
    *error = "cannot start libsodium";
    return false;
  }
  Conf c;
  randombytes_buf(c.id, sizeof c.id);
  uint8_t master[32];
  if (!src.keyFile.empty()) {
    c.kind = "keyfile";
    // O_EXCL keeps an existing key file from being overwritten; EEXIST leads to reading it, so one
    // key file can serve several stores.
    int fd = open(src.keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      randombytes_buf(master, sizeof master);
      const bool ok = write(fd, master, sizeof master) == ssize_t(sizeof master) && fsync(fd) == 0;
      if (close(fd) != 0 || !ok) {
        *error = "cannot write the key file " + src.keyFile + ": " + strerror(errno);
        unlink(src.keyFile.c_str());
        return false;
      }
    } else if (errno != EEXIST || !ReadKeyFile(src.keyFile, master, error)) {
      if (error->empty()) *error = "cannot create the key file " + src.keyFile + ": " + strerror(errno);
      return false;
    }
  } else if (!src.passphrase.empty()) {
    c.kind = "passphrase";
    randombytes_buf(c.salt, sizeof c.salt);
    c.ops = crypto_pwhash_OPSLIMIT_INTERACTIVE;
    c.mem = crypto_pwhash_MEMLIMIT_INTERACTIVE;
    if (!MasterKey(c, src, master, error)) return false;
  } else {
    *error = "a sealed store needs a key: give --key-file FILE or --passphrase-file FILE";
    return false;
  }
  StoreKeys keys;
  uint8_t check[32];
  Derive(master, c, &keys, check);
  sodium_memzero(master, sizeof master);
  std::ostringstream out;
  out << kConfFirstLine << "\nkind " << c.kind << "\nid " << Hex(c.id, sizeof c.id) << "\n";
  if (c.kind == "passphrase")
    out << "salt " << Hex(c.salt, sizeof c.salt) << "\nops " << c.ops << "\nmem " << c.mem << "\n";
  out << "check " << Hex(check, sizeof check) << "\n";
  const std::string text = out.str(), path = dir + kConf, temp = path + ".part";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
  // close comes first in the expression so that the descriptor is released even after a failed
  // write.
  if (fd >= 0) ok = close(fd) == 0 && ok;
  // The text is complete and synced under the temporary name before the rename, so the real name
  // does not show a half-written conf.
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": " + strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

bool LoadStoreKeys(const std::string& dir, const KeySource& src, StoreKeys* keys, std::string* error) {
  if (sodium_init() < 0) {
    *error = "cannot start libsodium";
    return false;
  }
  Conf c;
  if (!ReadConf(dir, &c, error)) return false;
  uint8_t master[32];
  if (!MasterKey(c, src, master, error)) return false;
  uint8_t check[32];
  // Locked before Derive fills it, so the media key is not written to swap. The flag prevents a
  // second lock when the same object is loaded again.
  if (!keys->locked) keys->locked = sodium_mlock(&keys->seal, sizeof keys->seal) == 0;  // a best effort
  Derive(master, c, keys, check);
  sodium_memzero(master, sizeof master);
  uint8_t want[32];
  // The keys are already filled in at this point, so a caller may use them after a true result
  // alone. sodium_memcmp takes the same time wherever the values differ.
  if (!Unhex(c.check, want, sizeof want) || sodium_memcmp(want, check, sizeof want) != 0) {
    *error = c.kind == "keyfile" ? "the key file " + src.keyFile + " is not the key of the store " + dir
                                 : "wrong passphrase for the store " + dir;
    return false;
  }
  return true;
}

void SealChunk(const SealKey& key, int64_t session, uint64_t index, bool last, const uint8_t* plain, size_t n,
               std::vector<uint8_t>* out) {
  // Remembers an offset and not a pointer, since resize may move the buffer. For the same reason
  // plain must not point into out.
  const size_t at = out->size();
  out->resize(at + kSealNonce + n + kSealTag);
  SealChunkAt(key, session, index, last, plain, n, out->data() + at);
}

void SealChunkAt(const SealKey& key, int64_t session, uint64_t index, bool last, const uint8_t* plain, size_t n,
                 uint8_t* nonce) {
  uint8_t ad[33];
  AdditionalData(key, session, index, last, ad);
  // The nonce is drawn afresh for each chunk and stored in front of the cipher text, so no counter
  // has to be kept; the 24 bytes of XChaCha20 are long enough for random choice.
  randombytes_buf(nonce, kSealNonce);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kSealNonce, &clen, plain, n, ad, sizeof ad, nullptr, nonce,
                                             key.media);
}

// plain needs room for n minus the overhead. False means a wrong key, changed bytes or a different
// session, index or last flag, with no way to tell which.
bool OpenChunk(const SealKey& key, int64_t session, uint64_t index, bool last, const uint8_t* sealed, size_t n,
               uint8_t* plain) {
  if (n < kSealOverhead) return false;
  uint8_t ad[33];
  AdditionalData(key, session, index, last, ad);
  unsigned long long plen = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(plain, &plen, nullptr, sealed + kSealNonce, n - kSealNonce, ad,
                                                    sizeof ad, sealed, key.media) == 0;
}

void SealFileHeader(uint8_t (&out)[kSealFileHeader]) {
  memset(out, 0, sizeof out);
  memcpy(out, kMagic, sizeof kMagic);
  dz::put_le32(out + 8, uint32_t(kSealChunk));
}

// A file with another chunk size is refused as well, because SealedLayout computes with
// kSealChunk.
bool IsSealFileHeader(const uint8_t* p, size_t n) {
  return n >= kSealFileHeader && memcmp(p, kMagic, sizeof kMagic) == 0 && dz::get_le32(p + 8) == kSealChunk;
}

// Works from the file size alone, and the outputs are set on success only. Empty content still
// takes one chunk of pure overhead, which gives one chunk and 0 plain bytes.
bool SealedLayout(uint64_t fileSize, uint64_t* plainBytes, uint64_t* chunks) {
  if (fileSize < kSealFileHeader + kSealOverhead) return false;
  const uint64_t body = fileSize - kSealFileHeader, whole = kSealChunk + kSealOverhead;
  // Rounds up, so a shorter last chunk counts. A body of whole + kSealOverhead + 5 gives n = 2,
  // last = kSealOverhead + 5 and kSealChunk + 5 plain bytes.
  const uint64_t n = (body + whole - 1) / whole;
  const uint64_t last = body - (n - 1) * whole;
  if (last < kSealOverhead) return false;
  *chunks = n;
  *plainBytes = (n - 1) * kSealChunk + (last - kSealOverhead);
  return true;
}

}  // namespace kvn
