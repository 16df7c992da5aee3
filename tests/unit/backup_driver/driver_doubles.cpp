// The session driver tested on its own: the walk and its neighbours are the
// recording stand-ins, linked strong.
#define DZ_STRONG_DOUBLES
#include "unit/backup_driver/walk_doubles.inc"
