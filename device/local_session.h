// The local halves of the session's end: the catalogue the server sends back
// into the ring, the local session trailer with its positions, the zero
// padding to a 64 KiB boundary and CMD_EOS.
#pragma once

// Writes the local session trailer (after the catalogue): 0 or the failure.
int LocalWriteSessionTrailer();
// Zero bytes to the end of the current chunk set, then elements up to a
// multiple of four: 0 or the ring failure.
int AppendSessionFor64KBAlignment();
// Asks the server for the session's catalogue and writes it into the ring,
// telling the device agent where it starts: 0 or the failure.
int PAGWriteCatalogFile();
