// The performance-operations and product-information calls that the agent
// makes around its work. On this platform they are our own in-process layer:
// the performance operations take no snapshot and return 0, and the product's
// install folder name is a setting.
#pragma once
#include <cstddef>

// Result of agp_doPreOperations meaning "a snapshot was made; its path is in
// the path buffer". This layer never returns it.
constexpr int AGP_SNAPSHOT_MADE = 11;
constexpr std::size_t AGP_PATH_BUFFER_SIZE = 512;

// path: the disk name (or "/"); op: 1 backup, 2 restore; pathBuffer: 512
// bytes, handed unchanged from the pre- to the post-operation; handle: the
// same. All return 0 and leave the buffer and handle as they are.
int agp_doPreOperations(const char* path, int op, char* pathBuffer, int* handle);
int agp_doPostOperations(const char* path, int op, char* pathBuffer, int* handle);
int agp_doCleanupOperations();

// The product's install folder name, looked for as a substring of the path of
// a locked file: a locked file inside it is skipped silently. Empty disables
// that skip.
constexpr std::size_t PRODUCT_FOLDER_NAME_MAX = 2048;
extern char ProductFolderName[PRODUCT_FOLDER_NAME_MAX];

// Sets the setting (null means empty); a longer name is refused with -1 and
// leaves the setting unchanged.
int SetProductFolderName(const char* name);

// Writes the setting into buffer (at least PRODUCT_FOLDER_NAME_MAX bytes).
// Returns 0, or -1 for a null buffer.
int getProductFolderName(char* buffer);
