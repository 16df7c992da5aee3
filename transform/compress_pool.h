// Deflating the blocks of one data stream on several cores.
//
// The writer reads a block into a free job, submits it and goes on reading
// the next ones while workers deflate; it takes the results back in the order
// it submitted them. Every block is deflated on its own with a fresh raw
// deflate stream, so the bytes of a block are the same whichever worker (or
// how many) deflated it, and the same as CompressBuffer writes for it.
//
// At most Depth() jobs are in flight; their buffers are allocated once. With
// one worker no thread is started: Submit deflates on the caller's thread.
// The pool must be made in the process that uses it (threads do not survive
// a fork).
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct CompressJob {
  std::vector<unsigned char> in;   // the block; room for the pool's block size
  std::vector<unsigned char> out;  // deflate output; room for deflate's worst case
  size_t n = 0;                    // bytes of the block
  unsigned csize = 0;              // deflate bytes written
  int rc = 0;                      // CMP_OK, CMP_NO_MEMORY or CMP_FAILED
  bool done = false;
};

class CompressPool {
 public:
  CompressPool(int workers, size_t blockSize);
  ~CompressPool();
  CompressPool(const CompressPool&) = delete;
  CompressPool& operator=(const CompressPool&) = delete;

  int workers() const { return workers_; }
  size_t blockSize() const { return blockSize_; }
  size_t Depth() const { return jobs_.size(); }
  size_t Pending() const { return queue_.size(); }

  // A free job to read the next block into (null when Depth() jobs are pending).
  CompressJob* Acquire();
  // Hands the job taken by the last Acquire to the workers: its n bytes at `level`.
  void Submit(CompressJob* job, int level);
  // The oldest pending job, once it is deflated; null when none is pending.
  CompressJob* Front();
  // Frees the job Front returned.
  void Pop();
  // Waits for every pending job and frees them all (a stream that ends early).
  void Drain();

  // Deflates job's n bytes as a worker does, with the caller's stream *state
  // (null at first; FreeDeflateState ends it). Safe on any thread.
  static void Deflate(CompressJob* job, int level, void** state);
  static void FreeDeflateState(void* state);

 private:
  void Work();

  const int workers_;
  const size_t blockSize_;
  std::vector<std::unique_ptr<CompressJob>> jobs_;
  std::deque<CompressJob*> queue_;  // submitted, in order
  size_t next_ = 0;                 // next job to hand out, round the ring
  std::mutex mu_;
  std::condition_variable work_, finished_;
  std::deque<std::pair<CompressJob*, int>> todo_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
  void* inline_ = nullptr;  // the caller's deflate stream when there is one worker
};

// Workers for the data streams of a backup: 0 picks the default (the cores
// this process may run on, at most kDefaultCompressWorkers).
constexpr int kDefaultCompressWorkers = 8;
constexpr int kMaxCompressWorkers = 64;
extern int api_compressWorkers;
// The cores this process may run on (its affinity when it first asks).
int UsableCores();
int CompressWorkers();
