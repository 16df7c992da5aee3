#include "restore/inflate_pool.h"

#include <unistd.h>

#include <algorithm>

#include "transform/compress.h"
#include "transform/compress_pool.h"

InflatePool::InflatePool(int workers) {
  workers = std::clamp(workers, 1, kMaxCompressWorkers);
  // Two blocks per worker keep every worker busy while the walker hands the
  // finished ones over.
  const std::size_t depth = std::size_t(workers) * 2;
  for (std::size_t i = 0; i < depth; ++i) jobs_.push_back(std::make_unique<InflateJob>());
  // A single worker gets no thread: Submit then inflates on the caller, and workers() returns 0.
  if (workers < 2) return;
  threads_.reserve(std::size_t(workers));
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
}

InflatePool::~InflatePool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
}

InflateJob* InflatePool::Acquire(uint32_t csize, uint32_t osize) {
  // Slots are freed in the order they were handed out, so next_ is free whenever the ring is not
  // full. With depth 4 and slots 0 to 3 pending, next_ is 0, the slot the next Pop frees. This
  // holds only if each Acquire is followed by its Submit.
  if (queue_.size() >= jobs_.size()) return nullptr;
  InflateJob* job = jobs_[next_].get();
  next_ = (next_ + 1) % jobs_.size();
  // Buffers never shrink, so csize and osize, not the vector sizes, bound the block.
  if (job->in.size() < csize) job->in.resize(csize);
  if (job->out.size() < osize) job->out.resize(osize);
  job->csize = csize;
  job->osize = osize;
  job->damage = nullptr;
  job->done = false;
  return job;
}

void InflatePool::Submit(InflateJob* job) {
  queue_.push_back(job);
  if (threads_.empty()) {
    static BlockInflater inline_inflater;
    Run(job, &inline_inflater);
    job->done = true;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    todo_.push_back(job);
  }
  work_.notify_one();
}

InflateJob* InflatePool::Front() {
  if (queue_.empty()) return nullptr;
  InflateJob* job = queue_.front();
  if (!threads_.empty()) {
    std::unique_lock<std::mutex> lock(mu_);
    finished_.wait(lock, [job] { return job->done; });
  }
  return job;
}

void InflatePool::Pop() {
  if (!queue_.empty()) queue_.pop_front();
}

void InflatePool::Drain() {
  while (Front()) Pop();
}

void InflatePool::Run(InflateJob* job, void* state) {
  auto* inflater = static_cast<BlockInflater*>(state);
  CMPBUF_STRUCT cmp{GetCompressionType() ? GetCompressionType() : 2, GetCompressionLevel(), job->osize, job->csize};
  const int first = cmp.ztype == 1 || cmp.ztype == 2 ? inflater->Inflate(&cmp, job->out.data(), job->in.data()) : CMP_NO_MEMORY;
  job->damage = InflatedBlockDamage(first, cmp.osize, job->osize);
}

void InflatePool::Work() {
  BlockInflater inflater;
  for (;;) {
    InflateJob* job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      work_.wait(lock, [this] { return stop_ || !todo_.empty(); });
      if (stop_) return;
      job = todo_.front();
      todo_.pop_front();
    }
    Run(job, &inflater);
    {
      std::lock_guard<std::mutex> lock(mu_);
      job->done = true;
    }
    finished_.notify_all();
  }
}

InflatePool* RestoreInflatePool() {
  // Never destroyed: the agent's exit path may run from a signal handler.
  static InflatePool* pool = nullptr;
  static pid_t owner = 0;
  // A forked child inherits the pointer but not the threads, so waiting on that pool would hang.
  if (pool == nullptr || owner != getpid()) {
    pool = new InflatePool(CompressWorkers());
    owner = getpid();
  }
  return pool->workers() > 1 ? pool : nullptr;
}
