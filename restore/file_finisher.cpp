#include "restore/file_finisher.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "transform/compress.h"

FileFinisher::FileFinisher(int workers, std::size_t batchFiles, std::size_t batchBytes, std::size_t maxBatches)
    : batchFiles_(std::max<std::size_t>(batchFiles, 1)),
      batchBytes_(std::max<std::size_t>(batchBytes, 1)),
      maxBatches_(std::max<std::size_t>(maxBatches, 1)) {
  workers = std::max(workers, 1);
  threads_.reserve(std::size_t(workers));
  // Workers start while the constructor runs, so threads_ must stay the last member declared: what
  // Work uses is then already built.
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
}

FileFinisher::~FileFinisher() {
  // Sends the partly filled batch and waits for it. The outcomes are dropped here, so errors must
  // be collected with TakeDone before destruction.
  TakeDone(true);
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void FileFinisher::Submit(std::unique_ptr<FinishJob> job) {
  gatheredBytes_ += job->data.size();
  gathering_.push_back(std::move(job));
  if (gathering_.size() >= batchFiles_ || gatheredBytes_ >= batchBytes_) Send();
}

void FileFinisher::Send() {
  if (gathering_.empty()) return;
  std::unique_lock<std::mutex> lock(mu_);
  // In flight covers queued and running batches: with maxBatches_ 2, a third waits here until a
  // worker completes one.
  finished_.wait(lock, [this] { return batchesInFlight_ < maxBatches_; });
  ++batchesInFlight_;
  jobsInFlight_ += gathering_.size();
  todo_.push_back(std::move(gathering_));
  lock.unlock();
  work_.notify_one();
  gathering_.clear();
  gatheredBytes_ = 0;
}

FileFinisher::Batch FileFinisher::TakeDone(bool wait) {
  if (wait) Send();
  std::unique_lock<std::mutex> lock(mu_);
  if (wait) finished_.wait(lock, [this] { return batchesInFlight_ == 0; });
  Batch out;
  out.swap(done_);
  return out;
}

std::size_t FileFinisher::Unfinished() {
  std::lock_guard<std::mutex> lock(mu_);
  return jobsInFlight_ + gathering_.size();
}

bool FileFinisher::Inflate(FinishJob* job, void* state) {
  auto* inflater = static_cast<BlockInflater*>(state);
  for (FinishDeflated& d : job->deflated) {
    CMPBUF_STRUCT cmp{GetCompressionType() ? GetCompressionType() : 2, GetCompressionLevel(), d.osize,
                      uint32_t(d.bytes.size())};
    const int rc = cmp.ztype == 1 || cmp.ztype == 2 ? inflater->Inflate(&cmp, job->data.data() + d.at, d.bytes.data())
                                                    : CMP_NO_MEMORY;
    job->damage = InflatedBlockDamage(rc, cmp.osize, d.osize);
    if (job->damage) {
      job->damageAt = d.sessionAt;
      job->data.resize(d.at);
      job->deflated.clear();
      return false;
    }
  }
  job->deflated.clear();
  return true;
}

void FileFinisher::Run(FinishJob* job, void* inflater) {
  const bool whole = Inflate(job, inflater);
  const unsigned char* p = job->data.data();
  std::size_t n = job->data.size();
  while (n > 0) {
    // A write may take only part of the data: after 4096 of 10000 bytes, p advances and 5904
    // remain for the next round.
    const ssize_t w = write(job->fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      job->writeErr = errno;
      break;
    }
    p += w;
    n -= std::size_t(w);
  }
  if (job->writeErr == 0 && whole) {
    // Mode, owner, the mode again when it has set-ID bits (a chown clears
    // them), then the times, last.
    if ((job->chmod && fchmod(job->fd, job->mode) != 0) ||
        (job->chown && fchown(job->fd, job->uid, job->gid) != 0) ||
        ((job->mode & (S_ISUID | S_ISGID)) && fchmod(job->fd, job->mode) != 0))
      job->ownerErr = errno;
    // Tried even when setting the mode or owner failed, so ownerErr and timesErr can both be set.
    if (futimens(job->fd, job->times) != 0) job->timesErr = errno;
  }
  close(job->fd);
  job->fd = -1;
  job->data = {};
}

void FileFinisher::Work() {
  BlockInflater inflater;
  for (;;) {
    Batch batch;
    {
      std::unique_lock<std::mutex> lock(mu_);
      work_.wait(lock, [this] { return stop_ || !todo_.empty(); });
      // The queue is empty here only once stop_ is set, so batches still queued are finished
      // before a worker exits.
      if (todo_.empty()) return;
      batch = std::move(todo_.front());
      todo_.pop_front();
    }
    for (const std::unique_ptr<FinishJob>& job : batch) {
      if (abandon_) {
        job->skipped = true;
        job->deflated = {};
        close(job->fd);
        job->fd = -1;
        job->data = {};
        continue;
      }
      Run(job.get(), &inflater);
      if (job->writeErr) abandon_ = true;
    }
    {
      // Counters and done_ change under one lock, so a TakeDone that sees no batch in flight finds
      // the finished jobs already in done_.
      std::lock_guard<std::mutex> lock(mu_);
      jobsInFlight_ -= batch.size();
      --batchesInFlight_;
      for (std::unique_ptr<FinishJob>& job : batch) done_.push_back(std::move(job));
    }
    finished_.notify_all();
  }
}
