// SPDX-License-Identifier: MIT
// The support library: checked allocation, strings and numbers, error texts,
// HTTP dates and time differences.
//
// Conventions shared by every routine:
// - the allocation family never returns null; on failure it hands its message
//   to alloc_failure_hook (or writes a perror line) and exits with status 1;
// - a routine that produces text returns its own static buffer, which the next
//   call of the same routine overwrites.
#ifndef SUPPORT_SUPPORT_H
#define SUPPORT_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <ctime>

// The routines of this header are the library's whole interface: a shared
// build exports them and keeps everything else hidden.
#define SUPPORT_API __attribute__((visibility("default")))

// A time as whole seconds and microseconds within that second.
struct TimeStamp {
    int32_t seconds;
    int32_t microseconds;
};

// Receives the message of a fatal allocation failure instead of standard
// error; null by default. The process still exits with status 1 afterwards.
SUPPORT_API extern void (*alloc_failure_hook)(const char *message);

// A new copy of text; a null text is fatal.
SUPPORT_API char *xstrdup(const char *text);

// Releases a block from the allocation family; null is ignored.
SUPPORT_API void xdispose(void *block);

// A new block of size bytes (1 for 0).
SUPPORT_API void *xmalloc(size_t size);

// A new zero-filled block of count elements of size bytes; a count below 1
// and a size of 0 each count as 1.
SUPPORT_API void *xcalloc(int count, size_t size);

// block resized to size bytes (1 for 0) as realloc does; null gives a new block.
SUPPORT_API void *xrealloc(void *block, size_t size);

// A new copy of at most limit - 1 characters of text, always terminated (a
// limit of 0 gives the empty text); a null text is fatal, as for xstrdup.
SUPPORT_API char *xstrdup_upto(const char *text, size_t limit);

// Hands block to free without a test of its own.
SUPPORT_API void xdispose_raw(void *block);

// Copies at most limit - 1 characters of src into dest and terminates it; a
// null src gives the empty text; a limit of 0 or a null dest writes nothing.
// Returns dest.
SUPPORT_API char *xstrcopy(char *dest, const char *src, size_t limit);

// The number of white-space characters at the start of text (0 for null).
SUPPORT_API int xleading_space(const char *text);

// Lower-cases the letters A to Z of text in place; null does nothing.
SUPPORT_API void xlowercase(char *text);

// value in decimal.
SUPPORT_API const char *xnumtext(int32_t value);

// numerator / denominator, or -1.0 when the denominator is zero.
SUPPORT_API double xratio(double numerator, double denominator);

// part as a percentage of whole, or -1.0 when whole is zero.
SUPPORT_API double xpercent_of(double part, double whole);

// The percentage rounded to nearest (halves away from zero), -1 when whole is
// zero; beyond the range of int it saturates, and a NaN gives -1.
SUPPORT_API int xpercent_rounded(double part, double whole);

// "(errno) text" for the current errno, or "Unknown" for a number the C
// library has no name for (negative numbers included).
SUPPORT_API const char *xerrtext();

// t as an RFC 1123 date in UTC, "Sun, 06 Nov 1994 08:49:37 GMT"; the empty
// text for a time the calendar cannot convert.
SUPPORT_API const char *http_date_text(time_t t);

// The UTC time an HTTP date names, in the RFC 1123, RFC 850 or asctime form
// and the years 1970 to 9999; -1 for null, a short text, a field out of range
// or a year of another width than its form's: four digits in RFC 1123 and
// asctime dates, two in RFC 850 ones (70 to 99 are 1970 to 1999, 00 to 69 are
// 2000 to 2069).
SUPPORT_API time_t http_date_parse(const char *text);

// *t as local time in log form with its offset, "06/Nov/1994:03:49:37 -0500";
// the empty text for a time the calendar cannot convert.
SUPPORT_API const char *log_time_text(const time_t *t);

// Microseconds from start to end, in 32 bits (about 35 minutes either way).
SUPPORT_API int32_t tv_diff_us(TimeStamp start, TimeStamp end);

// Seconds from start to end.
SUPPORT_API double tv_diff_secs(TimeStamp start, TimeStamp end);

// Milliseconds from start to end: whole seconds times 1000 plus the
// microsecond difference divided by 1000 (truncated toward zero).
SUPPORT_API int32_t tv_diff_ms(TimeStamp start, TimeStamp end);

#endif
