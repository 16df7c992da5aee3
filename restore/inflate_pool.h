// Inflating the compressed blocks of one entry on several cores.
//
// The walker reads a block, copies its deflate bytes into a free job and goes
// on reading the next blocks while workers inflate; it takes the results back
// in the order it submitted them, so the pieces reach the file in order. The
// blocks of a session are deflated each on its own, so any worker may inflate
// any of them.
//
// At most Depth() jobs are in flight; their buffers grow to the largest block
// seen and are kept. The pool must be made in the process that uses it
// (threads do not survive a fork).
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct InflateJob {
  std::vector<unsigned char> in;   // the block's deflate bytes (csize of them)
  std::vector<unsigned char> out;  // room for osize bytes
  uint32_t csize = 0;
  uint32_t osize = 0;  // what the block says it inflates to
  // What the walker needs to place the piece and to name a damaged block.
  uint64_t offset = 0;
  int flags = 0;
  uint64_t at = 0;  // session offset just after the block
  // Set by the worker: null when the block inflated to osize bytes, else why not.
  const char* damage = nullptr;
  bool done = false;
};

class InflatePool {
 public:
  explicit InflatePool(int workers);
  ~InflatePool();
  InflatePool(const InflatePool&) = delete;
  InflatePool& operator=(const InflatePool&) = delete;

  int workers() const { return int(threads_.size()); }
  std::size_t Depth() const { return jobs_.size(); }
  std::size_t Pending() const { return queue_.size(); }

  // A free job to copy the next block into (null when Depth() are pending);
  // its in and out are sized for csize and osize.
  InflateJob* Acquire(uint32_t csize, uint32_t osize);
  // Hands the job taken by the last Acquire to the workers.
  void Submit(InflateJob* job);
  // The oldest pending job, once inflated; null when none is pending.
  InflateJob* Front();
  // Frees the job Front returned.
  void Pop();
  // Waits for every pending job and frees them all (an entry that ends early).
  void Drain();

  // Inflates one job on the calling thread with the given stream state.
  static void Run(InflateJob* job, void* inflater);

 private:
  void Work();

  std::vector<std::unique_ptr<InflateJob>> jobs_;
  std::deque<InflateJob*> queue_;  // submitted, in order
  std::size_t next_ = 0;           // next job to hand out, round the ring
  std::mutex mu_;
  std::condition_variable work_, finished_;
  std::deque<InflateJob*> todo_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// The restore's pool: workers as for compression (the option, else the cores
// this process may run on, at most 8), made on first use in this process; null
// when there is one worker only.
InflatePool* RestoreInflatePool();
