// Which sessions prune keeps, on a calendar of sessions with fixed times.
#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "tools/kvnserver/chain.h"

namespace {

using kvn::DecidePrune;
using kvn::PruneCandidate;
using kvn::PruneRules;

// Noon, local time, of a day of January or February 2026 (day 32 is 1 February).
int64_t Day(int day, int hour = 12) {
  struct tm tm {};
  tm.tm_year = 126;
  tm.tm_mon = 0;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_isdst = -1;
  return int64_t(mktime(&tm));
}

struct Case {
  const char* name;
  PruneRules rules;
  std::set<int64_t> kept;
};

TEST(Prune, KeepsWhatTheRulesSayAndWholeChains) {
  // Sessions 1..: a full on the 1st and 15th of January and the 1st of
  // February, each followed by daily increments on the next two days; two on
  // 20 January (the later one counts for that day); a failed and an aborted one.
  std::vector<PruneCandidate> s;
  auto add = [&](int64_t n, int64_t t, int64_t base, const char* status = "ok", const char* group = "h\n/src") {
    s.push_back({n, t, group, status, base});
  };
  add(1, Day(1), 0);
  add(2, Day(2), 1);
  add(3, Day(3), 2);
  add(4, Day(15), 0);
  add(5, Day(16), 4);
  add(6, Day(17), 4);  // a differential
  add(7, Day(20, 9), 6);
  add(8, Day(20, 18), 7);
  add(9, Day(32), 0);
  add(10, Day(33), 9);
  add(11, Day(34), 10);
  add(12, Day(34, 13), 0, "failed");
  add(13, Day(34, 14), 0, "aborted");
  add(14, Day(2), 0, "ok", "h\n/other");  // another set of paths
  const std::vector<Case> cases = {
      {"last 1: the newest and its chain", {1, 0, 0, 0}, {9, 10, 11, 14}},
      {"last 2", {2, 0, 0, 0}, {9, 10, 11, 14}},
      {"daily 3: 3 Feb, 2 Feb, 1 Feb", {0, 3, 0, 0}, {9, 10, 11, 14}},
      {"daily 5 reaches 20 Jan (its later session)", {0, 5, 0, 0}, {4, 6, 7, 8, 9, 10, 11, 14}},
      // 1 February 2026 is a Sunday: 2 and 3 February begin the next week.
      {"weekly 2: both weeks in February", {0, 0, 2, 0}, {9, 10, 11, 14}},
      {"weekly 3 reaches the week of 20 January", {0, 0, 3, 0}, {9, 10, 11, 4, 6, 7, 8, 14}},
      {"monthly 2: the newest of February and of January", {0, 0, 0, 2}, {9, 10, 11, 4, 6, 7, 8, 14}},
      {"monthly 2 and last 1 together", {1, 0, 0, 2}, {9, 10, 11, 4, 6, 7, 8, 14}},
      {"monthly 12 keeps no more than months have", {0, 0, 0, 12}, {9, 10, 11, 4, 6, 7, 8, 14}},
      {"daily 100: every day's last", {0, 100, 0, 0}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<int64_t> kept;
    for (const auto& d : DecidePrune(s, c.rules)) {
      if (d.keep) kept.insert(d.session);
      if (d.session == 12 || d.session == 13) { EXPECT_FALSE(d.keep) << "failed and aborted sessions go"; }
    }
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(Prune, RunningSessionsStay) {
  std::vector<PruneCandidate> s = {{1, Day(1), "g", "running", 0}, {2, Day(2), "g", "ok", 0}};
  for (const auto& d : DecidePrune(s, {1, 0, 0, 0})) EXPECT_TRUE(d.keep) << d.session;
}

}  // namespace
