// The tar and cpio member readers the stream parser uses for tape formats 2
// and 3 (tape/tar_cpio.h has the codec and its entry kinds).
#pragma once
#include "tape/tar_cpio.h"
