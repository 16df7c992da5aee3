// The local plain path of the data streams: a file's bytes read straight into
// the chunk ring behind a reserved stream header, one set at a time.
#pragma once
#include "tape/file_writer.h"

// Writes the stream of `fd` into the ring (see PAGWriteLocalFileStreamData):
// 0 with s->count (and s->readErrno or s->cancel), or the ring failure.
int SHMWriteStreamFd(int fd, LocalStreamFd* s);
