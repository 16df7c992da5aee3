// The backup engine's walk, senders, estimate and report stand-ins, shared
// with the backup tests. Delete with tests/unit/backup/walk_doubles.cpp when
// those units exist.
#include "unit/backup/walk_doubles.cpp"
