/*
 * Mirrors transfer statistics and status from KVN_s into the shared ring's environment block, and
 * fills the path fields of the per-file report. Either block may be absent, so each is tested
 * before use.
 */
#include "restore/dmn_env.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "net/jobscript.h"
#include "net/shm_ring.h"
#include "restore/summary_batch.h"
#include "tape/reports.h"

namespace {

// Cuts text that is too long, still terminated; null becomes an empty string.
void CopyText(char* dst, size_t size, const char* src) { snprintf(dst, size, "%s", src ? src : ""); }

}  // namespace


void InitDmnEnv(const char* destDir) {
  if (KVN_s) {
    KVN_s->nameSpace = 2;
    KVN_s->dataXferStartTime = uint32_t(time(nullptr));
    KVN_s->fileSize = KVN_s->HBfileSize = 0;
    KVN_s->xferSize = KVN_s->HBxferSize = 0;
    KVN_s->kBytesToTarget = KVN_s->kBytesFromTarget = 0;
    KVN_s->filesToTarget = KVN_s->filesFromTarget = 0;
    KVN_s->kBytesToTape = KVN_s->kBytesFromTape = 0;
    KVN_s->nFilesMissed = 0;
  }
  if (!shmbuff) return;
  // Reuses the stamp taken above, so both blocks hold the same start time.
  shmbuff->e.xferStartTime = KVN_s ? KVN_s->dataXferStartTime : uint32_t(time(nullptr));
  shmbuff->e.h_xferSize = 0;
  CopyText(shmbuff->e.rootPath, sizeof shmbuff->e.rootPath, destDir);
}

void SetENVShm(int status) {
  if (!shmbuff) return;
  ENV_VAR& e = shmbuff->e;
  // Without KVN_s the counters keep their earlier values, but the status below is still published.
  if (KVN_s) {
    e.howmanymissed = e.howmanychanged = KVN_s->nFilesMissed;
    e.xferSize = KVN_s->xferSize;
    e.h_xferSize = KVN_s->HBxferSize;
    e.kBytesToTarget = e.kBytesFromTarget = KVN_s->kBytesToTarget;
    e.filesToTarget = e.filesFromTarget = KVN_s->filesToTarget;
  }
  e.da_err = status;
  // An entry code such as 213 yields 0 here and shows only in da_err.
  e.da_ret = (status == 100 || status == 109 || status == -2) ? -2 : status == -1 ? -1 : 0;
}

void disp_u_path(char* dst, const char* path) {
  const char* slash = strrchr(path, '/');
  // With no "/" dst stays untouched, so the caller's old text remains.
  if (!slash) return;
  size_t n = slash == path ? 1 : size_t(slash - path);
  if (n < 79) {
    memcpy(dst, path, n);
    dst[n] = '\0';
    return;
  }
  // The head of the path and the 45 characters that end at its last "/".
  snprintf(dst, 80, "%30.30s....%45.45s", path, slash - 45);
}

void mylog_rsd(const char* path, const char* relativePath) {
  if (!KVN_s || !path) return;
  const char* rel = relativePath ? relativePath : "";
  // "/data" with "/a/b" gives "/data/a/b", hence destPath "/data/a" and fileName "b".
  if (*rel == '/') ++rel;
  char full[8192];
  size_t n = strlen(path);
  snprintf(full, sizeof full, "%s%s%s", path, n && path[n - 1] == '/' ? "" : "/", rel);
  disp_u_path(KVN_s->destPath, full);
  const char* slash = strrchr(full, '/');
  snprintf(KVN_s->fileName, sizeof KVN_s->fileName, "%.32s", slash ? slash + 1 : full);
  SummaryLogRsd();
}
