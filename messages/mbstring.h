// String helpers that stay correct in multibyte locales, thin wrappers over the
// C library's string functions, and small text formatters for reports and logs.
//
// Path names may be written in multibyte encodings (Shift_JIS, EUC, GBK, ...)
// where an ASCII byte such as the backslash can also be the second byte of a
// two-byte character. While the locale is multibyte (IsSingleByte == 0, set by
// the catalogue initialisation) the character helpers walk strings character
// by character and only ever match whole one-byte characters; in single-byte
// locales they are the plain byte functions. IsSingleByte is tested on every
// call, so a locale switch takes effect at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

// ---- Shared buffers and constants ------------------------------------------

// The agent's shared text buffer for the text of the last failure.
constexpr std::size_t TMP_BUFFER2_SIZE = 1050624;
extern char TmpBuffer2[TMP_BUFFER2_SIZE];
extern char* TmpMesg;  // points at TmpBuffer2

// Line breaks the report writers put between report lines.
extern const char blank_line[];  // "\n"
extern const char blank_ln2[];   // "\n\n"

// Static buffer of Unix_get_attribute: ten mode letters and the terminator.
extern char a_bits[11];

// Room the formatters need in their output buffers, terminator included.
constexpr std::size_t UAG_LONG_TEXT_MAX = 20;  // UAGLongToString: "4,294,967,295"
constexpr std::size_t LONG_STR_TEXT_MAX = 17;  // LongToStr: sign and 15 digits
constexpr std::size_t HMS_TEXT_MAX = 256;      // SecondToHMS
constexpr std::size_t TIME_STAMP_MAX = 50;     // CurrentTimeStamp_Loc

// ---- Character-aware helpers -------------------------------------------------

// First / last occurrence of the one-byte character ch, or null. ch == '\0'
// finds the terminator, as strchr does.
char* UAG_strchr(char* str, int ch);
const char* UAG_strchr(const char* str, int ch);
char* UAG_strrchr(char* str, int ch);
const char* UAG_strrchr(const char* str, int ch);

// First occurrence of sub in str, starting on a character boundary; an empty
// sub gives str.
char* UAG_strstr(char* str, const char* sub);
const char* UAG_strstr(const char* str, const char* sub);

// 1 when path equals parent or continues it with a "/" character, else 0:
// "/a/b" is the parent of "/a/b" and "/a/b/c", not of "/a/bc".
int UAG_IsParentDir(const char* parent, const char* path);

// 1 when the first characters of a and b are the same character, else 0.
int UAG_IsTheSame(const char* a, const char* b);

// 1 when str is not empty and ends with the one-byte character c, else 0.
int UAG_IsLastTheSame(const char* str, int c);

// One line of at most n - 1 bytes, like fgets: buf, or null at end of file.
char* UAG_fgets(char* buf, int n, FILE* stream);

// IsSingleByte: 1 in single-byte locales, 0 in multibyte ones.
int UseSingleBye();

// ---- Wrappers with the C library's semantics ----------------------------------

char* UAG_strcat(char* dst, const char* src);
char* UAG_strncat(char* dst, const char* src, std::size_t n);
// Source and destination may overlap: the path code shifts text inside one buffer.
char* UAG_strcpy(char* dst, const char* src);
// strncpy semantics (zero fill up to n, no terminator when src is n or longer);
// overlap is allowed here too.
char* UAG_strncpy(char* dst, const char* src, std::size_t n);
int UAG_strcmp(const char* a, const char* b);
int UAG_strncmp(const char* a, const char* b, std::size_t n);
int UAG_strncasecmp(const char* a, const char* b, std::size_t n);

// ---- Formatters ----------------------------------------------------------------

// Decimal with "," between groups of three digits ("1,234,567") into out
// (UAG_LONG_TEXT_MAX bytes); returns out.
char* UAGLongToString(uint32_t value, char* out);

// Plain decimal of at most 15 digits (a larger magnitude keeps its lowest 15)
// into out (LONG_STR_TEXT_MAX bytes); a negative value gets a leading "-".
// Returns out.
char* LongToStr(int64_t value, char* out);

// The ten mode letters of a long directory listing ("drwxr-xr-x"), in a_bits.
char* Unix_get_attribute(unsigned mode);

// Duration text " <hours><minutes><seconds>" from the catalogue's hour, minute
// and second formats; hours and minutes only when non-zero. out holds
// HMS_TEXT_MAX bytes; a negative duration counts as 0. Returns out.
char* SecondToHMS(long seconds, char* out);

// Local date and time ("%x %X") followed by blanks, in a static buffer.
char* CurrentTimeStamp_Loc();

// Stores the current time, in seconds since the epoch, in *t.
void zerotime(time_t* t);
