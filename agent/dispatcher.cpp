// The job dispatcher. For now it takes the job script and logs the settings the
// job would run with; the job kinds (backup, restore, compare, estimate) are
// added with the pipelines.
#include <unistd.h>

#include <cstdio>

#include "agent/startup.h"
#include "common/settings.h"
#include "messages/agent_log.h"
#include "net/jobscript.h"

int pushAgent() {
  // A debugger attaches here and clears BreakPoint to let the job go on.
  while (*static_cast<volatile char*>(&BreakPoint)) sleep(1);
  STATISTICS_BLOCK* st = nullptr;
  int rc = PAGGetSTBlock(&st, nullptr);
  if (rc != 0) {
    PAGLogMsg(1, 0, 0, "pushAgent: no job script received (%d)", rc);
    return rc;
  }
  log_parameters(0);
  return 0;
}
