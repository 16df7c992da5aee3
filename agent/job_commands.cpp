// Job commands are not part of this build yet: a job configured with one is
// told so and the command counts as failed, so nothing runs unannounced.
#include "agent/job_commands.h"

#include "messages/agent_log.h"

int DoPrePostProcess(int kind, int) {
  PAGLogMsg(3, 523, 0, "Pre- and post-job commands are not supported by this agent yet (kind %d)", kind);
  return -1;
}

int ParseKVDBDCFG(char* dir) {
  PAGLogMsg(1, 0, 0, "%s Failed in stat(%s), %s", "ParseKVDBDCFG", dir ? dir : "",
            "the local database configuration is not supported by this agent yet");
  return -1;
}
