// Packed DOS and session-stamp times.
#include "tape/record_time.h"

#include <algorithm>

namespace {

constexpr int kDosFirstYear = 80;   // 1980, in years since 1900
constexpr int kDosLastYear = 207;   // 2107

// Brings a time into the DOS range; false when it had to be moved.
bool ClampToDosRange(const std::tm& in, std::tm* out) {
  *out = in;
  // The year alone decides; the other fields pass through unchecked when it is within 1980..2107.
  if (in.tm_year < kDosFirstYear) {
    *out = std::tm{};
    out->tm_year = kDosFirstYear;
    // A zeroed tm already means January, but its day is 0, and days count from 1.
    out->tm_mday = 1;
    return false;
  }
  if (in.tm_year > kDosLastYear) {
    *out = std::tm{};
    out->tm_year = kDosLastYear;
    out->tm_mon = 11;
    out->tm_mday = 31;
    out->tm_hour = 23;
    out->tm_min = 59;
    out->tm_sec = 59;
    return false;
  }
  return true;
}

// A leap second (tm_sec 60) counts as the last second of its minute.
unsigned Seconds(const std::tm& t) { return static_cast<unsigned>(std::clamp(t.tm_sec, 0, 59)); }

uint16_t DosTimeInRange(const std::tm& t) {
  // 13:45:31 packs as 15 | 45 << 5 | 13 << 11 = 0x6DAF; the odd second is dropped.
  return static_cast<uint16_t>(Seconds(t) / 2 | unsigned(t.tm_min) << 5 | unsigned(t.tm_hour) << 11);
}

uint16_t DosDateInRange(const std::tm& t) {
  // 2024-03-15 packs as 15 | 3 << 5 | 44 << 9 = 0x586F. A year below 1980 would underflow the
  // subtraction, so callers clamp first.
  return static_cast<uint16_t>(unsigned(t.tm_mday) | unsigned(t.tm_mon + 1) << 5 |
                               unsigned(t.tm_year - kDosFirstYear) << 9);
}

}  // namespace

uint16_t DosTime(const std::tm& t) {
  std::tm c;
  ClampToDosRange(t, &c);
  return DosTimeInRange(c);
}

uint16_t DosDate(const std::tm& t) {
  std::tm c;
  ClampToDosRange(t, &c);
  return DosDateInRange(c);
}

int PackDosDateTime(const std::tm& t, uint32_t* out) {
  std::tm c;
  const bool fits = ClampToDosRange(t, &c);
  *out = uint32_t(DosDateInRange(c)) << 16 | DosTimeInRange(c);
  return fits ? 0 : -1;
}

bool LocalTime(time_t t, std::tm* out) {
  struct Entry {
    time_t t;
    bool ok;
    std::tm tm;
  };
  static Entry cache[8];
  static bool filled[8];
  // A tzset since the last call (a new zone) makes every answer stale.
  static long zone = 0;
  static const char* names[2] = {nullptr, nullptr};
  if (zone != timezone || names[0] != tzname[0] || names[1] != tzname[1]) {
    zone = timezone;
    names[0] = tzname[0];
    names[1] = tzname[1];
    for (bool& f : filled) f = false;
  }
  // The low three bits pick the slot, so t and t + 1, which rounding asks for in turn, do not
  // evict each other.
  Entry& e = cache[size_t(t) & 7];
  bool& f = filled[size_t(t) & 7];
  // The filled flag is needed because a zeroed entry would otherwise pass for a cached answer to
  // time stamp 0.
  if (!f || e.t != t) {
    e.t = t;
    // A failure is remembered too; the caller's tm is then left untouched.
    e.ok = localtime_r(&t, &e.tm) != nullptr;
    f = true;
  }
  if (e.ok) *out = e.tm;
  return e.ok;
}

int DosDateTimeFromTime(time_t t, uint32_t* out, bool roundUpSeconds) {
  std::tm tm{};
  if (!LocalTime(t, &tm)) {
    // The zeroed tm means year 1900, which clamps to 1980-01-01 00:00:00, packed as 0x00210000.
    PackDosDateTime(std::tm{}, out);
    return -1;
  }
  // Rounding through the time stamp lets localtime carry the second.
  if (roundUpSeconds && tm.tm_sec % 2 != 0) {
    // 23:59:59 becomes 00:00:00 of the next day. From the last second of 2107 this lands in 2108,
    // which the final packing clamps back and reports with -1.
    const time_t next = t + 1;
    if (!LocalTime(next, &tm)) {
      PackDosDateTime(std::tm{}, out);
      return -1;
    }
  }
  return PackDosDateTime(tm, out);
}

void UnpackDosDateTime(uint32_t packed, std::tm* out) {
  const unsigned date = packed >> 16, time = packed & 0xFFFF;
  *out = std::tm{};
  out->tm_sec = int(time & 0x1F) * 2;
  out->tm_min = int(time >> 5 & 0x3F);
  out->tm_hour = int(time >> 11);
  out->tm_mday = int(date & 0x1F);
  // Nothing is validated: a stored month of 0 comes out as tm_mon -1.
  out->tm_mon = int(date >> 5 & 0x0F) - 1;
  out->tm_year = int(date >> 9) + kDosFirstYear;
  out->tm_isdst = -1;
}

uint32_t PackStampTime(const std::tm& t) {
  // Unlike the DOS form there is no clamping. Second 59 is stored as 14 and reads back as 56.
  return Seconds(t) / 4 | uint32_t(t.tm_min) << 5 | uint32_t(t.tm_hour) << 11 |
         uint32_t(t.tm_mday) << 16 | uint32_t(t.tm_mon + 1) << 21 |
         (uint32_t(t.tm_year) & 0x7F) << 25;
}

uint32_t StampSvrDateTime() {
  const time_t now = time(nullptr);
  std::tm tm{};
  if (localtime_r(&now, &tm) == nullptr) return 0;
  return PackStampTime(tm);
}

void UnpackStampTime(uint32_t stamp, std::tm* out) {
  *out = std::tm{};
  out->tm_sec = int(stamp & 0x1F) * 4;
  out->tm_min = int(stamp >> 5 & 0x3F);
  out->tm_hour = int(stamp >> 11 & 0x1F);
  out->tm_mday = int(stamp >> 16 & 0x1F);
  out->tm_mon = int(stamp >> 21 & 0x0F) - 1;
  int year = int(stamp >> 25);
  // Stored 0..79 become 128..207 (2028..2107), while 80..127 stay 1980..2027.
  if (year < kDosFirstYear) year += 128;  // the 7-bit year wrapped
  out->tm_year = year;
  out->tm_isdst = -1;
}
