// What kvnserver prints: the agent's messages and progress while a job runs
// (on standard error), listings in text or JSON, and the end-of-job lines.
#pragma once
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/kvnserver/catalog.h"
#include "tools/kvnserver/job.h"

namespace kvn {

class ConsoleObserver : public JobObserver {
 public:
  // quiet: only the agent's errors and warnings; progress only on a terminal.
  ConsoleObserver(bool quiet, FILE* out = stdout, FILE* err = stderr);
  void Message(uint32_t severity, uint32_t number, unsigned code, const std::string& text) override;
  void Progress(const JobProgress& p) override;
  void Note(const std::string& text) override;
  void SessionBegan(int64_t number) override;
  // Ends a progress line so that what follows starts on a fresh one.
  void EndProgress();

 private:
  bool quiet_;
  FILE* out_;
  FILE* err_;
  bool tty_;
  bool lineOpen_ = false;
  std::chrono::steady_clock::time_point last_{};
};

// Text quoted for JSON; bytes that are not UTF-8 become \u00XX.
std::string JsonString(const std::string& s);
// "2024-05-01 12:00:00" in local time, "-" for 0.
std::string TimeText(int64_t t);

void PrintSessions(FILE* out, const std::vector<SessionRow>& rows, bool json);
void PrintObjects(FILE* out, const SessionRow& session, const std::vector<ObjectRow>& rows, bool json);

}  // namespace kvn
