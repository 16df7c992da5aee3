// Waiting for another process to finish something that usually takes a
// moment: short naps first, each twice the last, up to a limit, so that a
// quick end is seen at once and a slow one costs few wake-ups.
#pragma once
#include <time.h>

#include <algorithm>

namespace dz {

class Backoff {
 public:
  explicit Backoff(long maxMicroseconds = 20000, long firstMicroseconds = 50)
      : next_(firstMicroseconds), max_(maxMicroseconds) {}
  void Pause() {
    timespec ts{next_ / 1000000, (next_ % 1000000) * 1000};
    nanosleep(&ts, nullptr);
    waited_ += next_;
    next_ = std::min(next_ * 2, max_);
  }
  // Microseconds slept so far.
  long waited() const { return waited_; }

 private:
  long next_;
  long max_;
  long waited_ = 0;
};

}  // namespace dz
