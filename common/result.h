// Result codes that travel unchanged through the layers.
#pragma once

constexpr int UAG_OK = 0;
constexpr int UAG_ABORT = 100;         // job aborted or transfer failed
constexpr int UAG_END_SESS = 162;      // end of session
constexpr int UAG_FAIL = -1;           // local failure
constexpr int UAG_ABANDONED = -2;      // job abandoned (dispatcher) / still locked (check_lock)
constexpr int UAG_BAD_FORMAT = -101;   // unknown tape format
constexpr int UAG_RING_FAIL = -102;    // ring failure
