// The server's catalogue: an SQLite database in the data directory with one
// row per session and one per object of a session, each object with the
// position (QFA chunk and offset) where its record begins on media.
//
// Every statement binds its values; nothing outside the program's own text
// ever becomes SQL. Object rows of a session are written in one transaction
// when the session ends, so a job that dies leaves either all of its finished
// objects or none, never half a row set; the session row itself then says
// "failed". Sessions left "running" by a server that no longer exists are
// marked failed the next time the catalogue is opened for writing.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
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

  // The store's virtual tape: name and 16-bit id, made once per catalogue.
  std::string TapeName();
  int64_t TapeId();

  // Reserves the next session number with a "running" row owned by this
  // process. 0 on failure.
  int64_t ReserveSession(const SessionRow& initial);
  bool UpdateSession(const SessionRow& row);
  bool DeleteSession(int64_t number);
  // Writes the objects and the final session row in one transaction.
  bool FinishSession(const SessionRow& row, const std::vector<ObjectRow>& objects);

  std::optional<SessionRow> GetSession(int64_t number);
  std::vector<SessionRow> ListSessions();
  std::vector<ObjectRow> ListObjects(int64_t session);
  // The object whose path is `path` exactly, else nullopt.
  std::optional<ObjectRow> FindObject(int64_t session, const std::string& path);

 private:
  bool Exec(const char* sql);
  bool Fail(const char* what);
  std::string Meta(const char* key);
  bool SetMeta(const char* key, const std::string& value);
  void RecoverAbandoned();

  sqlite3* db_ = nullptr;
  std::string error_;
};

}  // namespace kvn
