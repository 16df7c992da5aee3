// Copying C strings into fixed buffers.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace dz {

// Copies at most max bytes of src (all of it by default) into dst of `size`
// bytes, cut to fit, always terminated (like snprintf "%.*s", without the
// formatting machinery). The length copied.
inline size_t CopyCString(char* dst, size_t size, const char* src, size_t max = size_t(-1)) {
  if (size == 0) return 0;
  size_t n = src ? strnlen(src, max < size - 1 ? max : size - 1) : 0;
  if (n) memcpy(dst, src, n);
  dst[n] = '\0';
  return n;
}

// snprintf that says whether all of it fit; the buffer holds the cut text
// when it did not.
__attribute__((format(printf, 3, 4))) inline bool FormatFits(char* dst, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(dst, size, format, ap);
  va_end(ap);
  return n >= 0 && size_t(n) < size;
}

}  // namespace dz
