// What the stand-in walk saw of each call (see walk_doubles.inc).
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "backup/estimate.h"
#include "backup/job_report.h"
#include "backup/session_driver.h"
#include "backup/walk.h"

struct WalkCall {
  std::string fullpath;
  std::string cwd;
  std::vector<std::string> names;
  int parseIt = 0;
};

struct WalkRecord {
  std::vector<WalkCall> calls;
  std::vector<int> results;         // result of the n-th walk (0 beyond)
  std::vector<unsigned> sentKb;     // kilobytes the n-th walk "sent"
  std::vector<std::pair<int, std::string>> failures;
  int rootDirs = 0;
  int retries = 0;
  int estimateResult = 0;
  void (*estimateHook)() = nullptr;  // runs inside the estimate
};
extern WalkRecord g_walk;
