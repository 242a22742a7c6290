// SPDX-License-Identifier: MIT
// Messages: fatal failures, refused command lines and the failures of an exchange.
#ifndef CLIENT_REPORT_REPORT_H
#define CLIENT_REPORT_REPORT_H

#include "client/records.h"

// Messages (report.cpp). Each fatal helper writes to standard error and exits.
[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char *format, ...);
[[noreturn]] void fail_with_errno(const char *text);
[[noreturn]] void fail_standard_output();
[[noreturn]] void usage(const char *argv0);
// A refused command line. A long option's reason is said on standard error
// as "client: REASON", followed by a line that points to --help (refuse); a
// short option's refusal is the usage text alone (refuse_unsaid); where
// getopt_long has said why, the pointer comes alone (point_to_help). The
// reason is the UNKNOWN line of a check that cannot start in every case.
[[noreturn]] __attribute__((format(printf, 2, 3))) void refuse(const char *argv0, const char *format, ...);
[[noreturn]] __attribute__((format(printf, 2, 3))) void refuse_unsaid(const char *argv0, const char *format, ...);
[[noreturn]] __attribute__((format(printf, 1, 2))) void point_to_help(const char *format, ...);
// Where the run is a check that cannot start, its UNKNOWN line, with the
// message that says why (its "client: " part and line feed left out).
__attribute__((format(printf, 1, 2))) void tell_check_unknown(const char *format, ...);
// From now on a run that cannot start (the usage text, a refused value, a
// body file that cannot be opened, TLS that cannot be had) ends as a
// monitoring check that cannot tell does: failure_status gives 3 then, and
// status otherwise. Unless verbose, nothing goes to standard error from now
// on: a scheduler that takes it with the check's line would show it as the
// state's text; the line's cause sums it up.
void fail_as_check(bool verbose);
int failure_status(int status);
[[noreturn]] void print_help();
[[noreturn]] void print_version();
// A failure of the exchange under way: its message goes to standard error as
// always and into the record, and the caller gives the exchange up. The
// exchange loop then ends the run, or goes on with the next request.
__attribute__((format(printf, 3, 4))) void report_failure(ExchangeRecord &record, FailureKind kind, const char *format,
                                                          ...);
// The same in the perror form: text, a colon, a blank and errno's text.
void report_failure_errno(ExchangeRecord &record, FailureKind kind, const char *text);
// The failure in the record alone, for the caller to tell (a load tells the
// first of each kind); with _errno in the perror form, with error's text.
__attribute__((format(printf, 3, 4))) void note_failure(ExchangeRecord &record, FailureKind kind, const char *format,
                                                        ...);
void note_failure_errno(ExchangeRecord &record, FailureKind kind, const char *text, int error);

#endif
