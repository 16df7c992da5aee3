/*
 * Holds no-op operation hooks that report success, and one process-wide folder name that is
 * replaced whole or copied out.
 */
#include "platform/perf_hooks.h"

#include <cstring>

char ProductFolderName[PRODUCT_FOLDER_NAME_MAX] = "/opt/QZ/Orlodavodo";

int agp_doPreOperations(const char*, int, char*, int*) { return 0; }
int agp_doPostOperations(const char*, int, char*, int*) { return 0; }
int agp_doCleanupOperations() { return 0; }

int SetProductFolderName(const char* name) {
  if (!name) name = "";
  std::size_t n = strlen(name);
  // The terminating NUL needs a byte too: 2047 characters fit, 2048 are refused.
  if (n >= sizeof ProductFolderName) return -1;
  memcpy(ProductFolderName, name, n + 1);
  return 0;
}

int getProductFolderName(char* buffer) {
  if (!buffer) return -1;
  memcpy(buffer, ProductFolderName, strlen(ProductFolderName) + 1);
  return 0;
}
