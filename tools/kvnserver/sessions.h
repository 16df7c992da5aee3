// Session management and finding: restore and list of a backup's whole tree
// (--at), delete, prune, stats, find, diff.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "tools/kvnserver/catalog.h"
#include "tools/kvnserver/cli.h"

namespace kvn {

// Restores one session: the whole of it (rows null) or only those objects.
using RestoreOne = std::function<int(int64_t session, const std::vector<ObjectRow>* rows)>;

// Every command returns the exit status (0, 1 misses or differences, 2 usage,
// 3 or 1 failures as the other commands do) and prints its own errors.
int RestoreAtCommand(const CommandLine& cl, Catalog& cat, const RestoreOne& restore);
int ListAtCommand(const CommandLine& cl, Catalog& cat);
// list SESSION PATH: the objects at or below PATH.
int ListSubtreeCommand(const CommandLine& cl, Catalog& cat, int64_t session);
int DeleteCommand(const CommandLine& cl, Catalog& cat);
int PruneCommand(const CommandLine& cl, Catalog& cat);
int StatsCommand(const CommandLine& cl, Catalog& cat);
int FindCommand(const CommandLine& cl, Catalog& cat);
int DiffCommand(const CommandLine& cl, Catalog& cat);

}  // namespace kvn
