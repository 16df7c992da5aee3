// Local jobs: the listener's part of a job whose data go through a device
// agent on this host instead of the socket. Before it starts the agent, the
// listener starts the device agent (`dagent`) with the job type and a private
// start-up queue, takes the segment id it sends there, and hands it to the
// agent as QZ_ENV_DAGENT_SHM_ID. A backup's device agent keeps its session
// files in a work directory of the store, from which the server moves each
// finished session to the session's media name; a restore's reads the
// session's media file.
//
// Every work directory records who made it and the device agent's ring, so
// that what a killed server or device agent leaves behind (the directory, a
// half-written ".part" file, the segment and its semaphores) is removed the
// next time the store is used.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/kvnserver/catalog.h"

namespace kvn {

struct DeviceAgentLaunch {
  std::string program;            // the device agent program
  std::vector<std::string> args;  // its options, before JOBTYPE MSQID
  int jobType = 1;                // 1 backup, 2 restore or compare
  std::string mediaDir;           // backup: where it keeps the session files
  std::string mediaFile;          // restore: the session to read
  int mediaFd = -1;               // restore: or the socket a MediaServer serves it on
  std::string workDir;            // where the ring's record goes (the backup's mediaDir too)
  int startSeconds = 30;          // how long it may take to send its segment id
};

class DeviceAgentProcess {
 public:
  DeviceAgentProcess() = default;
  ~DeviceAgentProcess();
  DeviceAgentProcess(const DeviceAgentProcess&) = delete;
  DeviceAgentProcess& operator=(const DeviceAgentProcess&) = delete;

  // Starts the device agent and waits for its segment id: false with the
  // reason (missing program, a device agent that ends or says nothing).
  bool Start(const DeviceAgentLaunch& launch, std::string* error);
  int shmid() const { return shmid_; }
  // Gives the ring to the account a job runs as, so that an agent that
  // switches to it can still attach (root keeps its access): false with the
  // reason.
  bool GrantTo(uid_t uid, gid_t gid, std::string* error);
  pid_t pid() const { return pid_; }
  // Waits up to grace_ms for it to end by itself (it ends with the job or
  // when the agent goes), then stops it; removes the ring if it left it. Its
  // exit is then described by DescribeExit ("" while it was never started).
  void Finish(int grace_ms);
  bool running();
  std::string DescribeExit() const;
  // Exit status 0: it ended at the end of the job.
  bool endedCleanly() const;

 private:
  void Reap(bool wait);
  void RemoveRing();

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  int shmid_ = -1, semid_ = -1;
  std::string record_;  // the ring's record in the work directory
};

// Makes a work directory of this server process below <data>/media (mode
// 0700): empty with the reason when it cannot.
std::string MakeLocalWorkDir(const std::string& dataDir, std::string* error);
// Removes a work directory and the session files left in it.
void RemoveLocalWorkDir(const std::string& dir);
// Removes what local jobs of servers that have ended left in the store: their
// work directories with any session files in them, and the rings of their
// device agents that nobody uses any more. Returns how many directories went.
int CleanStaleLocalWork(const std::string& dataDir);

// The file a backup's device agent keeps its n-th session in (1 for the
// first), in its media directory.
std::string DeviceAgentSessionFile(const std::string& mediaDir, int n);

// The catalogue a local backup session ends with. The agent copies what the
// server sends into the session as it comes, in front of the session trailer;
// readers pass over it as the record named "CatalogFile" (flags 5, its one
// data stream one that restores and compares skip whole).
//
// The listing it holds is text: a first line "didaziv catalogue 1" with the
// session number and the object count, then one line per object catalogued so
// far, its fields separated by tabs: the order on media from 0, the QFA chunk
// and offset of its record, its kind, its size and its path (absolute, or
// relative to the session root when the root is not known yet), with '\',
// tab and newline written as "\\", "\t" and "\n".
std::string CatalogueListing(int64_t session, const std::vector<ObjectRow>& rows,
                             const std::vector<std::string>& paths);
// The whole "CatalogFile" record of a universal-format session holding
// `listing`: file header, pass-over stream, end of streams, zeros to 512
// from its start (it starts on a 512-byte boundary), file trailer.
std::vector<uint8_t> CatalogueRecord(const std::string& listing);
// The bytes the server sends for the agent's CATALOG_FILE request: the
// record in pieces of at most `piece` bytes (the agent takes 1,050,624 at
// most), each behind an 8-byte header whose command is the sub-command (1
// for the first piece, 2 for the next ones) and whose status and blkOffset
// hold the size (status * 65536 + blkOffset), then sub-command 5 with no
// data. An empty record is sub-command 5 alone.
inline constexpr size_t kCataloguePiece = 1050624;
std::vector<uint8_t> CatalogueExchange(const std::vector<uint8_t>& record, size_t piece = kCataloguePiece);

}  // namespace kvn
