// The server's side of one job: it answers everything the agent sends, lays
// backup sessions on the media store while it records their objects with
// their positions, and serves sessions back to restores and compares.
//
// ServerJob handles one packet at a time (so tests can drive it with a
// scripted agent); RunJob is the loop that connects it to a live agent.
#pragma once
#include <csignal>
#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/kvnserver/listings.h"
#include "tools/kvnserver/catalog.h"
#include "tools/kvnserver/connection.h"
#include "tools/kvnserver/listener.h"
#include "tools/kvnserver/media.h"
#include "tools/kvnserver/read_service.h"
#include "tools/kvnserver/script.h"

namespace kvn {

enum class JobKind { Backup, Restore, Compare };

// Severity of a forwarded agent message, as the agent sends it.
constexpr uint32_t kSeverityError = 1;
constexpr uint32_t kSeverityWarning = 2;

// Agent warnings that change what a backup session holds.
constexpr uint32_t kMsgChangedWhileRead = 280320;  // a file changed while it was read
constexpr uint32_t kMsgRootExcluded = 280321;      // an exclusion leaves a source root out
constexpr uint32_t kMsgRootNotIncluded = 280322;   // the inclusions leave a source root out

// Answer to TP_GET_FREE_BUFFER: the store never runs out of buffers.
constexpr uint32_t kFreeBuffers = 16;

// One object of a session a restore or compare reads, in media order: where
// its record begins on the media and whether the job takes it.
struct ReadPlanEntry {
  uint64_t pos = 0;
  std::string path;
  uint64_t size = 0;
  bool taken = false;  // a non-directory the job's selection takes
};

struct JobProgress {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t estimateFiles = 0;
  uint64_t estimateKBytes = 0;
  uint64_t current = 0;  // bytes of the object in hand that have arrived
  std::string path;      // the object last done, when the job names it
};

// What a job tells the person running it. The default does nothing.
class JobObserver {
 public:
  virtual ~JobObserver() = default;
  // A message the agent forwarded (command 50).
  virtual void Message(uint32_t severity, uint32_t number, unsigned code, const std::string& text) {}
  virtual void Progress(const JobProgress& p) {}
  // Something the server itself has to say (a session began, a protocol fault).
  virtual void Note(const std::string& text) {}
  virtual void SessionBegan(int64_t number) {}
};

struct SessionSummary {
  int64_t number = 0;
  std::string status;
  int64_t files = 0;
  int64_t kbytes = 0;
  int64_t missed = 0;
  int64_t bytes = 0;
  std::string message;
  int64_t incomplete = 0;        // objects not backed up whole
  int64_t changedWhileRead = 0;  // files that changed while they were read
  int64_t rootsLeftOut = 0;      // source roots the filters left out
};

struct JobResult {
  bool endOfJob = false;      // EOJ received and acknowledged
  bool agentAborted = false;  // the agent abandoned the job (KVN_ABORT)
  bool serverAborted = false; // we asked the agent to abort
  std::string failure;        // first reason the job failed, empty if none
  std::vector<SessionSummary> sessions;
  // End-of-job record of the agent.
  uint32_t nsessions = 0, ntargets = 0, nsuspended = 0, tpStatus = 0;
  // Restore and compare: the agent's own statistics and object summaries.
  uint64_t itemsReported = 0;   // object summaries received (RSD_RAW)
  uint64_t filesToTarget = 0, kBytesToTarget = 0, missed = 0;
  uint32_t errors = 0, warnings = 0;  // forwarded messages by severity
  bool reportWritten = false;
  std::string groomLog;         // where the grooming log of the job was kept, empty when none
};

struct JobConfig {
  JobKind kind = JobKind::Backup;
  std::string dataDir;
  TapeIdentity tape;
  int64_t reservedSession = 0;  // backup: the number the job script announced
  int64_t format = 1;           // backup: the tape format asked for
  std::string reportPath;       // where the job report goes, empty for none
  int64_t abortAfterObjects = -1;  // test hook: ask for an abort after so many objects
  int64_t readSession = 0;      // restore, compare: the session read
  // Local mode: the data go through a device agent. A backup's device agent
  // keeps its sessions in localDir, from where each is moved to its media
  // name when it ends.
  bool local = false;
  std::string localDir;
  std::string readMedia;        // restore, compare: the session's media file
  int readMediaFd = -1;         // local restore, compare: the socket serving it instead
  // backup: the Argon2id hash of the session password, kept in the catalogue
  // in its place (the media keep the header with the field blanked)
  std::string passwordHash;
  // backup: the time the session is recorded as made (0: now)
  int64_t sessionTime = 0;
  // A sealed store's media key; null for a plain store.
  const SealKey* seal = nullptr;
};

class ServerJob {
 public:
  ServerJob(Catalog* catalog, JobConfig config, JobObserver* observer);
  ~ServerJob();
  ServerJob(const ServerJob&) = delete;
  ServerJob& operator=(const ServerJob&) = delete;

  // Restore and compare: the session's media.
  // `head`, when given, is served in place of the media's first 512 bytes
  // (the session header with its password put back).
  bool OpenReadMedia(const std::string& path, std::string* error, const uint8_t* head = nullptr);
  // The catalogue's view of the session being read: its progress is then the
  // objects the read has passed, against those the job takes.
  void SetReadPlan(std::vector<ReadPlanEntry> plan);

  void Handle(Connection& c, const Packet& p);
  // Work that does not wait for a packet: streamed reads, requested aborts.
  void Tick(Connection& c);
  // Ask the agent to abandon the job (command 100); later Ticks send it.
  void RequestAbort(const std::string& why);
  bool abortSent() const { return abortSent_; }
  // EOJ or the agent's abort has been acknowledged: the job is over.
  bool done() const { return done_; }
  // Ends the job's bookkeeping: an open session is closed as failed with
  // `why` (when the job did not end normally), the catalogue written.
  void Finish(const std::string& why);
  // A reason found after the job's loop that fails a job that looked whole
  // (a restore's device agent that did not end cleanly); the first reason stays.
  void FailAfterwards(const std::string& why) { Fail(why); }
  const JobResult& result() const { return result_; }
  const JobConfig& config() const { return config_; }
  // The job used the session number reserved for it.
  bool usedReserved() const { return usedReserved_; }
  // Session number of the session being written, 0 when none.
  int64_t currentSession() const;
  // Backup: the names the agent listed in each directory it backed up, by the
  // directory's absolute path. They go to the catalogue as the session runs,
  // under the session listingsHome() names (0: none); listings() holds the
  // parts that came after one could not go there (no writer thread), to be
  // joined to them.
  int64_t listingsHome() const { return listingsHome_; }
  const DirListings& listings() const { return listings_; }

 private:
  struct Pending;
  struct Open;
  // What the session's objects and the agent's warnings say about it, beyond
  // its status.
  struct Notes {
    int64_t incomplete = 0;
    std::string firstIncomplete;   // path, or path below the root when `firstRelative`
    bool firstRelative = false;
    bool cutOff = false;           // the first incomplete object's record never ended
    int64_t changed = 0;
    std::string firstChanged;
    std::vector<std::string> leftOut;  // the agent's words for each root left out
    std::string base;                  // the message the session ended with
  };

  void BeginSession(Connection& c, std::span<const uint8_t> p);
  void CloseSession(const std::string& failure);
  bool TakeLocalMedia(Open& o, std::string* error);
  void FillFromLocalMedia(Open& o, const std::string& media);
  void Media(uint8_t command, uint8_t device, std::span<const uint8_t> p);
  void StartObject(uint8_t command, std::span<const uint8_t> p);
  void FinishObject(bool recordEnded);
  void Detail(std::span<const uint8_t> p);
  void Summary(std::span<const uint8_t> p);
  void LogMessage(std::span<const uint8_t> p);
  void Report(uint8_t command, std::span<const uint8_t> p);
  void CloseTape(Connection& c, std::span<const uint8_t> p);
  void Fail(const std::string& why);
  void AbortCameLate();
  void Annotate(SessionRow& r);
  void Note(const std::string& text);
  void Progress();
  void ReadProgress();
  void MediaTrouble();
  void Listing(std::span<const uint8_t> p);
  void FlushListing();
  DirListings listings_;
  bool listingsFailed_ = false;
  int64_t listingsHome_ = 0;
  bool listingsSpilled_ = false;  // parts go to listings_ from now on
  // The directory being listed, its parts joined, until another begins.
  std::string listDir_, listNames_;
  size_t listCount_ = 0;
  bool listing_ = false;
  std::string mediaTrouble_;
  int64_t timeShift_ = 0;  // seconds added to the clock for the session's times

  Catalog* catalog_;
  JobConfig config_;
  JobObserver* observer_;
  JobObserver quiet_;
  JobResult result_;
  std::unique_ptr<Open> open_;
  ReadService reader_;
  bool reading_ = false;
  bool usedReserved_ = false;
  int localSessions_ = 0;  // sessions the device agent has kept
  
  bool done_ = false;
  bool abortWanted_ = false;
  bool abortSent_ = false;
  std::string abortWhy_;
  JobProgress progress_;
  std::vector<ReadPlanEntry> plan_;
  std::vector<uint64_t> planFiles_, planBytes_;  // taken files and bytes before each entry
  std::vector<size_t> planLast_;                 // 1 + the last taken entry before each, 0 for none
  bool planRead_ = false;                        // the progress comes from the store's own reads
  Notes notes_;  // of the session being written, or the last one
  // Facts that arrive before the tape session opens.
  std::optional<std::string> dbRoot_;
  int64_t dbType_ = 0, dbMethod_ = 0, dbFlags_ = 0;
  // The job report on its way in.
  int reportFd_ = -1;
  std::string reportTemp_;
  std::vector<int> unexpected_;
  // The grooming log on its way in, appended to the session's own.
  int groomFd_ = -1;
  bool groomLast_ = false;  // the report packets now arriving are the grooming log's
  void MoreData(size_t n);
  void GroomLog(uint8_t command, std::span<const uint8_t> p);
};

// Sends the script and serves the agent until the job is over and the agent
// has ended (it is terminated when it lingers). `interrupt`, counted up by a
// signal handler, turns into an abort request, and when it counts two, into
// the end of the agent. An agent that neither sends nor takes anything for
// `silentSeconds` (0: no limit) is taken for hung: it is stopped and the job
// fails with that reason. Without a local agent (one on another host),
// `lostReason` says why the connection ended early or was given up, from
// what the connection saw (empty when it just ended).
void RunJob(ServerJob& job, Connection& c, AgentProcess* agent, const std::vector<uint8_t>& script,
            volatile sig_atomic_t* interrupt, int silentSeconds = 0,
            const std::function<std::string(const std::string&)>& lostReason = nullptr);

}  // namespace kvn
