// Finishing restored files beside the walk.
//
// A small file the restore has just created, whose data fit in memory and
// that needs nothing but its data, mode, owner and times, is handed over
// whole: a worker writes the data, sets mode, owner and times through the
// descriptor in the same order the restore itself would, and closes it, while
// the restore creates the next files. What went wrong is kept with the job
// and reported by the restore, which names the file. Once a file cannot be
// written (a full disk, mostly), the files after it are only closed and
// marked skipped: the restore stops there.
//
// Files go to the workers in batches (a wake-up costs more than finishing a
// small file); at most a few batches, and so a bounded number of descriptors
// and bytes, are in flight. The finisher must be made in the process that
// uses it (threads do not survive a fork).
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A compressed block of the file's data, inflated by the worker into its place.
struct FinishDeflated {
  std::size_t at = 0;      // where its bytes go in data
  uint32_t osize = 0;      // what it says it inflates to
  std::vector<unsigned char> bytes;
  uint64_t sessionAt = 0;  // session offset after it, for the message
};

struct FinishJob {
  int fd = -1;
  std::vector<unsigned char> data;
  std::vector<FinishDeflated> deflated;  // blocks still to inflate into data
  mode_t mode = 0;      // permission bits, set-ID bits included
  bool chmod = true;    // the mode still has to be set
  bool chown = true;    // the owner still has to be set
  uid_t uid = 0;
  gid_t gid = 0;
  struct timespec times[2] {};
  std::string path;     // the entry, for the messages
  std::string key;      // ... and below the destination
  uint64_t size = 0;    // the entry's recorded size, for the statistics
  // Set by the worker: the errno of the step that failed, 0 when none did.
  int writeErr = 0;
  int ownerErr = 0;
  int timesErr = 0;
  // Not written at all: a file before it could not be written.
  bool skipped = false;
  // A block that does not inflate: what it is and where it ends in the
  // session. The data before it are written, nothing else is set.
  const char* damage = nullptr;
  uint64_t damageAt = 0;
};

class FileFinisher {
 public:
  using Batch = std::vector<std::unique_ptr<FinishJob>>;
  // batchFiles / batchBytes: when a batch goes to the workers; maxBatches:
  // how many may be in flight before Submit waits.
  FileFinisher(int workers, std::size_t batchFiles, std::size_t batchBytes, std::size_t maxBatches);
  ~FileFinisher();  // finishes what is pending
  FileFinisher(const FileFinisher&) = delete;
  FileFinisher& operator=(const FileFinisher&) = delete;

  // Takes the job into the batch being gathered.
  void Submit(std::unique_ptr<FinishJob> job);
  // The jobs finished since the last call; with wait, after every job taken
  // is finished.
  Batch TakeDone(bool wait);
  // Jobs taken and not finished yet.
  std::size_t Unfinished();

  // Does one job on the calling thread; inflater: a BlockInflater of its own.
  static void Run(FinishJob* job, void* inflater);
  // Inflates the job's blocks into its data; false (damage set, the data cut
  // before the block) when one does not inflate to its size.
  static bool Inflate(FinishJob* job, void* inflater);

 private:
  void Send();  // the gathered batch to the workers
  void Work();

  const std::size_t batchFiles_, batchBytes_, maxBatches_;
  Batch gathering_;
  std::size_t gatheredBytes_ = 0;
  std::mutex mu_;
  std::condition_variable work_, finished_;
  std::deque<Batch> todo_;
  Batch done_;
  std::size_t batchesInFlight_ = 0;
  std::size_t jobsInFlight_ = 0;
  bool stop_ = false;
  std::atomic<bool> abandon_{false};
  std::vector<std::thread> threads_;
};
