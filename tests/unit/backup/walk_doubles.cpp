// Stand-ins for the directory walk, the file senders, the estimate and the job
// report, which are built in their own units: they record what the session
// driver asked of them so the tests can check it. They are weak: wherever the
// real unit is linked into a test program, its definitions take over.
#include "unit/backup/walk_doubles.h"

#include <unistd.h>

#include <cstdlib>

#define DZ_DOUBLE __attribute__((weak))

DZ_DOUBLE FILE_LIST flist{};
DZ_DOUBLE char** flist_tbl = nullptr;
DZ_DOUBLE dev_t PreferFS = 0;
DZ_DOUBLE dir_list* bk_head = nullptr;
DZ_DOUBLE unixDIR dirInfo{};
DZ_DOUBLE int ParseItFlag = 0;
DZ_DOUBLE int raw_pad = 0;

WalkRecord g_walk;

DZ_DOUBLE int push_ws_backup(struct stat* st, int) {
  WalkCall c;
  c.fullpath = fullpath;
  char cwd[4096];
  c.cwd = getcwd(cwd, sizeof cwd) ? cwd : "";
  for (uint32_t i = 0; i < flist.nFiles; ++i) c.names.push_back(flist_tbl[i]);
  c.parseIt = ParseItFlag;
  g_walk.calls.push_back(c);
  size_t n = g_walk.calls.size() - 1;
  if (n < g_walk.sentKb.size() && KVN_s) KVN_s->kBytesFromTarget += g_walk.sentKb[n];
  return n < g_walk.results.size() ? g_walk.results[n] : 0;
}
DZ_DOUBLE int dir_cntl(const char*, dir_list**) { return 0; }
DZ_DOUBLE void FreeDirCntlList(dir_list**) {}
DZ_DOUBLE int init_stack() { return 0; }
DZ_DOUBLE int free_stack() { return 0; }
DZ_DOUBLE int Unix_SendDir(unixDIR*, u_stat*, const char*) {
  ++g_walk.rootDirs;
  return 0;
}
DZ_DOUBLE int UagSendDBDetail(unixDIR*, const char*) { return 0; }
DZ_DOUBLE int push_send_stat(struct stat*, const char*, int, int*) { return 0; }
DZ_DOUBLE int pbk_fail(int reason, const char* path) {
  g_walk.failures.push_back({reason, path});
  return 0;
}
DZ_DOUBLE void CallRetryFiles() { ++g_walk.retries; }
DZ_DOUBLE int FreeRetryFileList() {
  free(retry_filelist);
  retry_filelist = retry_pointer = nullptr;
  return 0;
}
DZ_DOUBLE int DoEstimate(KVDDISK*, const char*) {
  if (g_walk.estimateHook) g_walk.estimateHook();
  return g_walk.estimateResult;
}
DZ_DOUBLE void ReportBeginBackup() {}
DZ_DOUBLE void ReportEndBackUp() {}
DZ_DOUBLE void ReportBeginCompare() {}
