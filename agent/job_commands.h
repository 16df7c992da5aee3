// Pre- and post-job commands (kinds 1 pre-backup, 2 pre-restore, 3
// post-backup, 4 post-restore) and the local database configuration read for
// local backups.
#pragma once

// 0 when no command file exists or the command was started (and waited for);
// -1 for an unknown kind or a failed start.
int DoPrePostProcess(int kind, int timeoutMinutes);
// Starts the command file at path under the job's user with the job's
// environment, then waits timeoutMinutes (keep-alives to the server once a
// minute); a timeout below 1 lets it run on. 0 or -1.
int ExecutePrePostProcess(const char* path, int timeoutMinutes);
// Replaces dir (1024 bytes) by the database home path: 0 or -1.
int ParseKVDBDCFG(char* dir);

// Seconds in one minute of the wait for a job command (60; the debug option
// -?minute N shortens it for tests).
extern int PrePostMinuteSeconds;
