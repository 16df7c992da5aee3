// Pre- and post-job commands (kinds 1 pre-backup, 2 pre-restore, 3
// post-backup, 4 post-restore) and the local database configuration read for
// them.
#pragma once

// 0 when no command file exists or the command ran; -1 for an unknown kind or
// a failed start.
int DoPrePostProcess(int kind, int timeoutMinutes);
// Replaces dir (1024 bytes) by the database home path: 0 or -1.
int ParseKVDBDCFG(char* dir);
