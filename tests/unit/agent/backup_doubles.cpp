// The backup engine's walk, senders, estimate and report stand-ins, shared
// with the backup tests. Delete with tests/unit/backup_driver/walk_doubles.inc when
// those units exist.
#include "unit/backup_driver/walk_doubles.inc"
