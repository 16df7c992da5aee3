/*
 * Defines one process-wide session header and a 4,096-byte buffer that starts zeroed.
 */
#include "tape/session_state.h"

SESSION_HEADER sh;
char CommonSrcDir[4096];
