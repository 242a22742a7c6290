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

#include <cstdint>
#include <ctime>

// A time as whole seconds and microseconds within that second.
struct TimeStamp {
    int32_t seconds;
    int32_t microseconds;
};

// Receives the message of a fatal allocation failure instead of standard
// error; null by default. The process still exits with status 1 afterwards.
extern void (*alloc_failure_hook)(const char *message);

// A new copy of text; a null text is fatal.
char *xstrdup(const char *text);

// Releases a block from the allocation family; null is ignored.
void xdispose(void *block);

// "(errno) text" for the current errno, or "Unknown" for a number the C
// library has no name for (negative numbers included).
const char *xerrtext();

// t as an RFC 1123 date in UTC, "Sun, 06 Nov 1994 08:49:37 GMT".
const char *http_date_text(time_t t);

// Milliseconds from start to end: whole seconds times 1000 plus the
// microsecond difference divided by 1000 (truncated toward zero).
int32_t tv_diff_ms(TimeStamp start, TimeStamp end);

#endif
