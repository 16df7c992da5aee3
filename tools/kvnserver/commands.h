// The commands of kvnserver: backup, list, restore, compare, export.
#pragma once

namespace kvn {

// The whole program: parses the command line and runs the command. Exit
// status 0 success, 1 failure or missed files, 2 usage error.
int KvnMain(int argc, char** argv);

}  // namespace kvn
