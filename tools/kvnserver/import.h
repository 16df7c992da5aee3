// Importing an archive that another program wrote (ustar tar, or odc cpio)
// as a session of the store: its media are a session-header member of our
// own followed by the archive's bytes as they are, and its objects are
// catalogued from the archive's headers, each at the position of its header,
// so that the agent restores and compares it like any session of that type.
#pragma once
#include <cstdint>
#include <string>

#include "tools/kvnserver/seal.h"
#include <vector>

namespace kvn {

class Catalog;

struct ImportResult {
  int64_t session = 0;
  int64_t objects = 0;
  uint64_t archiveBytes = 0;
  std::string format;     // "tar" or "cpio"
  std::string root;       // the session root the members are placed below
  std::string problem;    // why the archive was not read to its end ("" when it was)
};

// format: "tar", "cpio" or "" (taken from the archive's first header); root: the
// directory the member names are relative to ("" gives a root of the session's own).
// False with *error when nothing was stored; a damaged or cut-off archive is
// stored (as far as it goes) with the session incomplete and result.problem set.
bool ImportArchive(Catalog& catalog, const std::string& dataDir, const std::string& file, const std::string& format,
                   const std::string& root, ImportResult* result, std::string* error,
                   const SealKey* seal = nullptr);

}  // namespace kvn
