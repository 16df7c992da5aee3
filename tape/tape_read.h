// Reading a session back: the restore and compare readers fetch the session's
// bytes from the server (or, in local mode, from a device agent on this host)
// exactly as they were written; parsing them is the restore parser's job.
//
//   bulk read     READ_TAPE_DATA (41) with (piece size, piece count); one answer
//                 packet per piece: a 4-byte status word, then the piece's bytes
//   session read  command 65 with (size, 0) once; the server then streams
//                 packets of a status word and up to `size` bytes, with 32-bit
//                 lengths (high half in the header's status field)
//   positioning   FS_QFA_LOCATE (26) with (chunk, offset); answer word 0 when
//                 positioned
//
// Integers of requests and answers are most significant byte first. A status
// word 0 means data follow, 162 the end of the session, anything else is the
// server's error. A KVN_ABORT packet marks the job aborted and ends the call
// with 100.
#pragma once
#include <cstddef>
#include <cstdint>

// Piece size of bulk reads: the chunk unit of tape positions.
constexpr size_t TAPE_READ_PIECE = 16384;

// Reads up to size bytes of the session into buffer; *got = bytes placed.
// 0, 162 (UAG_END_SESS) when the end of the session was met (*got counts the
// bytes before it), 100 on abort or transfer failure, or the server's status.
int PAGReadTapeDataBulk(void* buffer, size_t size, size_t* got);

// One packet of the streamed session read into buffer, which must hold
// size + 4 bytes: the 4-byte status word, then the data. first sends the
// request. *got = size, 0 at the end. 0, 162, or an error.
int PAGReadTapeDataSession(void* buffer, size_t size, size_t* got, int first);

// Positions the session at (chunk, offset): 0 when positioned, non-zero
// otherwise.
int PAGQFALocate(uint32_t chunk, uint32_t offset);

// Receives one packet whose length is 32 bits into buffer (size bytes at
// most; a longer packet is cut and the excess dropped, so the next receive
// starts at the next header). 0, 162 for a 4-byte payload of 162, 100 for
// an abort, or the receive's error.
int rec_data_session(void* buffer, size_t size);

// The device layer's bulk read for local mode; null until a device layer is
// installed, and then a local bulk read fails with a message naming the call.
using LocalBulkReadFn = int (*)(void* buffer, size_t size, size_t* got);
extern LocalBulkReadFn localReadTapeDataBulk;

// Device-agent command that positions the local media.
constexpr int DAGENT_CMD_QFA_LOCATE = 2;
