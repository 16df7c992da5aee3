// The read callbacks of the data writers. Regular files of uff sessions are
// read ahead 256 KiB at a time so that the writer's smaller requests do not
// each reach the file system (requests of 16 KiB and more go straight to the
// file); the other formats read each request directly.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backup/walk.h"

namespace {

// Requests of at least this many bytes, made while the cache is empty, are
// read directly into the caller's buffer.
constexpr int kDirectRead = 16384;

alignas(4096) char aCacheBuffer[READ_CACHE_SIZE];
int iCacheSize = 0;          // bytes in the cache not yet delivered
char* pCachePtr = aCacheBuffer;
int iEOFEncountered = 0;
int iLastRead = 0;           // result of the last refill: 0 at end of file, -1 after an error
int iPreloadErrno = 0;       // why the read of a preloaded file failed

ssize_t ReadRetry(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t r = read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

void ResetReadCache() {
  iCacheSize = 0;
  iEOFEncountered = 0;
  iLastRead = 0;
  iPreloadErrno = 0;
  pCachePtr = aCacheBuffer;
}

void PreloadReadCache(char* data, long got, bool eof, int readErr) {
  ResetReadCache();
  // The bytes stay where they were read; a refill (a file that grew past
  // them) goes back to the cache's own buffer.
  pCachePtr = data;
  iCacheSize = int(got);
  iEOFEncountered = eof || readErr ? 1 : 0;
  if (readErr) {
    iLastRead = -1;
    iPreloadErrno = readErr;
  }
}

int PutDataToBuffer(char* buffer, int length) {
  if (length <= 0) return 0;
  return int(ReadRetry(CurrentFd, buffer, size_t(length)));
}

int PutCacheToBuffer(char* buffer, int length) {
  if (length <= 0) return 0;
  if (iCacheSize == 0 && length >= kDirectRead) {
    // A request this large gains nothing from the cache: one read straight
    // into the writer's buffer saves copying every byte once more.
    if (iEOFEncountered) {
      if (iLastRead < 0 && iPreloadErrno) errno = iPreloadErrno;
      return iLastRead;
    }
    ssize_t got = ReadRetry(CurrentFd, buffer, size_t(length));
    if (got < 0) {
      iLastRead = -1;
      iEOFEncountered = 1;
      return -1;
    }
    if (got < length) iEOFEncountered = 1;  // a short read of a regular file is its end
    return int(got);
  }
  int copied = 0;
  while (length - copied > iCacheSize) {
    if (iCacheSize > 0) {
      memcpy(buffer + copied, pCachePtr, size_t(iCacheSize));
      copied += iCacheSize;
      iCacheSize = 0;
    }
    pCachePtr = aCacheBuffer;
    if (iEOFEncountered) break;
    ssize_t got = ReadRetry(CurrentFd, aCacheBuffer, READ_CACHE_SIZE);
    if (got < 0) {
      iLastRead = -1;
      iEOFEncountered = 1;
      break;
    }
    iCacheSize = int(got);
    if (got < READ_CACHE_SIZE) iEOFEncountered = 1;
    if (got == 0) break;
  }
  if (length - copied <= iCacheSize) {
    int rest = length - copied;
    memcpy(buffer + copied, pCachePtr, size_t(rest));
    pCachePtr += rest;
    iCacheSize -= rest;
    copied += rest;
  } else if (iCacheSize > 0) {
    memcpy(buffer + copied, pCachePtr, size_t(iCacheSize));
    copied += iCacheSize;
    pCachePtr += iCacheSize;
    iCacheSize = 0;
  }
  if (copied > 0) return copied;
  if (iLastRead < 0 && iPreloadErrno) errno = iPreloadErrno;
  return iLastRead;
}
