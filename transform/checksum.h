// The running file checksum stored in every file trailer and recomputed by
// compare: CRC-32 over the reflected IEEE polynomial 0xEDB88320, started at 0
// and never complemented, so it differs from the usual CRC-32 convention.
#pragma once
#include <cstddef>
#include <cstdint>

// Continues *crc over length bytes of buffer. A new object starts with *crc = 0.
void VRSCheckSum(const void* buffer, size_t length, uint32_t* crc);
