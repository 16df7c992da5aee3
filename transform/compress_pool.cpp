#include "transform/compress_pool.h"

#include <sched.h>
#include <zlib.h>

#include <algorithm>

#include "transform/compress.h"

int api_compressWorkers = 0;

int UsableCores() {
  // Asked once: the writers ask for every file.
  static const int cores = [] {
    cpu_set_t set;
    // A failed affinity query counts as one core.
    return sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
  }();
  return cores;
}

// With no setting, 12 usable cores give 8 workers and 3 give 3; a setting of 100 is cut to 64.
int CompressWorkers() {
  if (api_compressWorkers > 0) return std::min(api_compressWorkers, kMaxCompressWorkers);
  return std::clamp(UsableCores(), 1, kDefaultCompressWorkers);
}

namespace {

// Same stream parameters as CompressBuffer: raw deflate, 32 KB window, memLevel 8.
struct Stream {
  z_stream zs{};
  int level = 0;
  bool ready = false;
  ~Stream() {
    if (ready) deflateEnd(&zs);
  }
};

}  // namespace

CompressPool::CompressPool(int workers, size_t blockSize)
    : workers_(std::clamp(workers, 1, kMaxCompressWorkers)), blockSize_(std::max<size_t>(blockSize, 1)) {
  // Two blocks per worker keep every worker busy while the writer places the
  // finished ones.
  const size_t depth = workers_ == 1 ? 1 : size_t(workers_) * 2;
  const size_t outRoom = compressBound(uLong(blockSize_));
  for (size_t i = 0; i < depth; ++i) {
    auto j = std::make_unique<CompressJob>();
    j->in.resize(blockSize_ + 4);  // +4: zero padding a writer may put behind the data
    j->out.resize(outRoom + 4);
    jobs_.push_back(std::move(j));
  }
  if (workers_ > 1) {
    threads_.reserve(size_t(workers_));
    for (int i = 0; i < workers_; ++i) threads_.emplace_back([this] { Work(); });
  }
}

CompressPool::~CompressPool() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
  delete static_cast<Stream*>(inline_);
}

void CompressPool::FreeDeflateState(void* state) { delete static_cast<Stream*>(state); }

void CompressPool::Deflate(CompressJob* job, int level, void** state) {
  job->csize = 0;
  job->rc = CMP_OK;
  if (job->n == 0) return;
  Stream*& s = reinterpret_cast<Stream*&>(*state);
  if (!s) s = new Stream;
  int rc = Z_OK;
  if (s->ready && s->level == level) {
    rc = deflateReset(&s->zs);
  } else {
    // A new level needs a new stream, so the old state is ended first or its memory would leak.
    if (s->ready) deflateEnd(&s->zs);
    s->zs = z_stream{};
    rc = deflateInit2(&s->zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    s->ready = rc == Z_OK;
    s->level = level;
  }
  if (rc != Z_OK) {
    job->rc = rc == Z_MEM_ERROR ? CMP_NO_MEMORY : CMP_FAILED;
    return;
  }
  s->zs.next_in = job->in.data();
  s->zs.avail_in = uInt(job->n);
  s->zs.next_out = job->out.data();
  s->zs.avail_out = uInt(job->out.size());
  if (deflate(&s->zs, Z_FINISH) != Z_STREAM_END) {
    job->rc = CMP_FAILED;
    return;
  }
  job->csize = unsigned(s->zs.total_out);
}

void CompressPool::Work() {
  void* state = nullptr;
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    work_.wait(l, [this] { return stop_ || !todo_.empty(); });
    if (stop_) break;
    auto [job, level] = todo_.front();
    todo_.pop_front();
    // Deflating runs unlocked so that workers overlap; done is set under the lock again, which
    // makes csize and rc visible to Front.
    l.unlock();
    Deflate(job, level, &state);
    l.lock();
    job->done = true;
    finished_.notify_all();
  }
  l.unlock();
  delete static_cast<Stream*>(state);
}

// The ring moves on in Submit, so a second Acquire without a Submit returns the same job, reset.
CompressJob* CompressPool::Acquire() {
  if (queue_.size() >= jobs_.size()) return nullptr;
  CompressJob* j = jobs_[next_].get();
  j->n = 0;
  j->csize = 0;
  j->rc = 0;
  j->done = false;
  return j;
}

void CompressPool::Submit(CompressJob* job, int level) {
  // With 8 jobs, index 7 is followed by 0.
  next_ = (next_ + 1) % jobs_.size();
  queue_.push_back(job);
  if (workers_ == 1) {
    Deflate(job, level, &inline_);
    job->done = true;
    return;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    todo_.emplace_back(job, level);
  }
  work_.notify_one();
}

CompressJob* CompressPool::Front() {
  if (queue_.empty()) return nullptr;
  CompressJob* j = queue_.front();
  if (workers_ > 1) {
    std::unique_lock<std::mutex> l(mu_);
    finished_.wait(l, [j] { return j->done; });
  }
  return j;
}

// Call after Front has returned the job: popping an unfinished one would let Acquire reset it
// while a worker still uses it.
void CompressPool::Pop() {
  if (!queue_.empty()) queue_.pop_front();
}

void CompressPool::Drain() {
  while (Front()) Pop();
}
