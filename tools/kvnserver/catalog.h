// The server's catalogue: an SQLite database in the data directory with one
// row per session and one per object of a session, each object with the
// position (QFA chunk and offset) where its record begins on media.
//
// Every statement binds its values; nothing outside the program's own text
// ever becomes SQL. Object rows of a session are written while it runs, a
// batch at a time by a writer thread with its own connection (each batch one
// short transaction, so other servers of the same store are never held up for
// long), and the rest with the final session row when it ends. Until then the
// session row says "running"; a job that dies has its session marked "failed"
// with the rows of the objects it finished. Sessions left "running" by a
// server that no longer exists are marked failed the next time the catalogue
// is opened for writing.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;

namespace kvn {

// Session status words kept in the catalogue.
inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusOk = "ok";
inline constexpr const char* kStatusIncomplete = "incomplete";  // finished with missed files
inline constexpr const char* kStatusFailed = "failed";
inline constexpr const char* kStatusAborted = "aborted";

struct SessionRow {
  int64_t number = 0;
  std::string tapeName;
  int64_t tapeId = 0;
  std::string root;
  int64_t type = 0;     // sessionType of the header
  int64_t method = 0;   // sessionMethod
  int64_t flags = 0;    // sessionFlags + 256 * sessionFlags1
  int64_t format = 1;   // tape format the job asked for
  std::string status = kStatusRunning;
  int64_t files = 0;
  int64_t kbytes = 0;
  int64_t missed = 0;
  int64_t bytes = 0;    // bytes on media
  int64_t startTime = 0;
  int64_t endTime = 0;
  std::string message;  // why it failed, if it did
  std::string media;    // media file name inside the data directory
};

// The lock file of a session while it is written, relative to the data directory.
std::string LockName(int64_t session);

// Collapses repeated '/' and drops a trailing one (but keeps "/").
std::string NormalPath(const std::string& in);
// `rel` below `root`, or `rel` itself when it is absolute, normalised.
std::string JoinPath(const std::string& root, const std::string& rel);
// The kind the catalogue gives an object of this mode ("dir", "file", "link", ...).
std::string KindOfMode(uint32_t mode);

struct ObjectRow {
  int64_t session = 0;
  int64_t seq = 0;      // order on media, from 0
  std::string path;     // absolute source path
  std::string kind;     // "dir", "file", "link", "fifo", "chr", "blk", "sock", "other"
  int64_t size = 0;
  int64_t mtime = 0;    // seconds since the epoch, 0 when unknown
  int64_t mode = 0;
  int64_t uid = 0;
  int64_t gid = 0;
  int64_t chunk = 0;
  int64_t offset = 0;
  int64_t incomplete = 0;  // its trailer said missed, short or long
};

class Catalog {
 public:
  Catalog() = default;
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // Opens (creating when needed) dir/catalog.db. With `write`, sessions left
  // running by dead servers are marked failed. False with error() set.
  bool Open(const std::string& dir, bool write);
  const std::string& error() const { return error_; }
  // Opened on a full file system: readable, but nothing can be written.
  bool readOnly() const { return readOnly_; }
  // A sealed store's catalogue is encrypted with this key (32 bytes, as
  // hex); set before Open. Empty for a plain store.
  void SetKey(std::string hexKey) { key_ = std::move(hexKey); }
  const std::string& key() const { return key_; }
  // Brings the rows of an abandoned session into line with its media (set
  // by the store, which knows how to read them): the bytes that reached them
  // and, when `*walked`, the objects whose records lie whole in them (else
  // the rows kept are those that begin in those bytes). Without it only the
  // status changes.
  using MediaSizer = bool (*)(void* ctx, const SessionRow& row, uint64_t* plainBytes, bool* walked,
                              std::vector<ObjectRow>* wholeRecords);
  void SetMediaSizer(MediaSizer f, void* ctx) {
    sizer_ = f;
    sizerCtx_ = ctx;
  }

  // The store's virtual tape: name and 16-bit id, made once per catalogue.
  std::string TapeName();
  int64_t TapeId();

  // Reserves the next session number with a "running" row owned by this
  // process. 0 on failure.
  int64_t ReserveSession(const SessionRow& initial);
  bool UpdateSession(const SessionRow& row);
  bool DeleteSession(int64_t number);
  // Sessions whose trailers carry checksums (backup --crc): restore and
  // compare check them.
  bool MarkChecksummed(int64_t number);
  bool IsChecksummed(int64_t number);
  // The slow salted hash (Argon2id) of an enciphered session's password; the
  // password itself is kept nowhere in the store. Empty when none is kept
  // (sessions of older stores kept it in their header).
  bool SetPasswordHash(int64_t number, const std::string& hash);
  std::string PasswordHash(int64_t number);
  // Drops the lock of a session this process has finished writing.
  void ReleaseSession(int64_t number);
  // Writes the objects and the final session row in one transaction. With
  // `replace`, rows the session already has are dropped first.
  bool FinishSession(const SessionRow& row, const std::vector<ObjectRow>& objects, bool replace = true);
  // Adds object rows in one transaction of their own.
  bool InsertObjects(const std::vector<ObjectRow>& objects);
  // Moves the rows of `session` whose seq lies in one of the ranges (first,
  // last) from below `oldRoot` to below `newRoot`: their paths were joined to
  // a root that the end of the session changed.
  bool RebaseObjects(int64_t session, const std::vector<std::pair<int64_t, int64_t>>& ranges,
                     const std::string& oldRoot, const std::string& newRoot);
  // The directory the catalogue lives in.
  const std::string& dir() const { return dir_; }
  // The open database, for the tables of session chains (chain.h).
  sqlite3* handle() const { return db_; }

  std::optional<SessionRow> GetSession(int64_t number);
  std::vector<SessionRow> ListSessions();
  std::vector<ObjectRow> ListObjects(int64_t session);
  // The objects of the session whose record says they were not backed up whole.
  std::vector<ObjectRow> ListIncomplete(int64_t session);
  // The object whose path is `path` exactly, else nullopt.
  std::optional<ObjectRow> FindObject(int64_t session, const std::string& path);

 private:
  friend class ObjectRowWriter;  // its own connection's transactions
  bool Exec(const char* sql);
  bool Fail(const char* what);
  bool Connect(const std::string& path, bool privateIndex);
  bool Prepare(const std::string& path);
  std::string Meta(const char* key);
  bool SetMeta(const char* key, const std::string& value);
  void RecoverAbandoned();
  bool CheckSchema(const std::string& path);
  bool LockSession(int64_t number);

  sqlite3* db_ = nullptr;
  std::string key_;
  MediaSizer sizer_ = nullptr;
  void* sizerCtx_ = nullptr;
  std::vector<std::pair<int64_t, int>> locks_;  // sessions this process writes, with their lock files
  bool readOnly_ = false;
  std::string dir_;
  std::string error_;
};

// The writer thread of a running session's object rows (see above), and of
// the directory lists its job sends. Rows and parts handed to Add and
// AddListing are in the catalogue once Finish has returned true.
class ObjectRowWriter {
 public:
  ObjectRowWriter() = default;
  ~ObjectRowWriter();
  ObjectRowWriter(const ObjectRowWriter&) = delete;
  ObjectRowWriter& operator=(const ObjectRowWriter&) = delete;

  // Opens its own connection to the catalogue in `dir` (a sealed store's
  // with its key) and starts the thread. False (nothing started) when the
  // catalogue cannot be opened.
  bool Start(const std::string& dir, const std::string& key = "");
  bool running() const { return thread_.joinable(); }
  // True once Start has succeeded (also after Finish).
  bool started() const { return started_; }
  void Add(ObjectRow row);
  // A part of the names of a directory, joined by NUL bytes, for the lists of
  // `session` (joined to what it lists there already). With `fresh`, what the
  // session listed before (an earlier record of it) goes first.
  struct ListingPart {
    int64_t session = 0;
    bool fresh = false;
    std::string dir;
    std::string names;
  };
  void AddListing(ListingPart part);
  // Writes what is still queued and ends the thread. False when a batch could
  // not be written (the reason in *error).
  bool Finish(std::string* error);

 private:
  void Run();
  // Hands the rows and parts gathered by the caller's thread to the writer's
  // queue, waiting while it is full.
  void HandOver();
  bool Write(const std::vector<ObjectRow>& rows, const std::vector<ListingPart>& parts);

  Catalog catalog_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable taken_;  // the writer took the queue
  // Gathered by the caller's thread without the lock, a batch at a time.
  std::vector<ObjectRow> rows_;
  std::vector<ListingPart> parts_;
  size_t partBytes_ = 0;    // of the names in parts_
  // Handed over, waiting for the writer.
  std::vector<ObjectRow> queue_;
  std::vector<ListingPart> queuedParts_;
  size_t queuedBytes_ = 0;  // of the names in queuedParts_
  bool closing_ = false;
  bool started_ = false;
  bool tablesMade_ = false;  // the writer's connection has made the lists' tables
  std::string error_;  // the first failure; later batches are dropped
};

}  // namespace kvn
