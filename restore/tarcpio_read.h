// Reading tar and cpio member headers on restore and compare: the codec calls
// the stream parser makes for tape formats 2 and 3.
//
// Entry kinds (the `type` out-values): 1 directory, 2 character device,
// 3 block device, 4 regular file, 5 symbolic link, 6 socket, 7 FIFO, 8 a later
// name of a hard-linked object that is not a regular file, 9 a later name of a
// hard-linked regular file.
//
// This build does not read tar or cpio sessions yet: each reader reports the
// format as not supported and fails, so the parser ends such a job with its
// message instead of guessing.
#pragma once
#include <sys/stat.h>

#include <cstdint>

// A 512-byte tar block into a status, the member name (at least 257 bytes),
// the link text (at least 101), the padding after the data, the data length
// and the kind. 0, 10 for an empty block, -1 for a block that is no header.
int UagReadTarHeader(const unsigned char* tarhd, struct stat* sbuf, char* fname, char* lnkname,
                     int* pad, uint64_t* skip, int* type);
// 0 when at least 76 bytes start with "070707", else -1.
int cpio_id(const unsigned char* blk, int size);
// A 76-byte cpio header into a status, the name size, the link-text size and
// the kind. 0, or -1 when the header cannot be decoded.
int UagReadCpioHeader(const unsigned char* cpiohd, struct stat* sbuf, int* n_nlen, int* ln_nlen,
                      int* type);
// Hard-link bookkeeping of a member: 0 first name, 1 a later name (kind and
// link name set), -1 no table or no memory.
int chk_lnk(struct stat* ss, int* type, int* nlen, char* ln_name, const char* fname);
