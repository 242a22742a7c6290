// SPDX-License-Identifier: MIT
// Fatal reports of the client: the usage text and the failures that end a run.
#include "client/client.h"
#include "client/output.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// One line of source per line of output; %s is the program name, %d the
// default port (never a -p value).
constexpr char USAGE_TEXT[] =
    "Usage: %s [-arsv] [-i IMS] [-h remote host] [-l local host] [-p port] [-m method] [-t count] [-I ping-interval] [-H 'strings'] url\n"
    "Options:\n"
    "    -P file      PUT request.\n"
    "    -a           Do NOT include Accept: header.\n"
    "    -r           Force cache to reload URL.\n"
    "    -s           Silent.  Do not print data to stdout.\n"
    "    -v           Verbose. Print outgoing message to stderr.\n"
    "    -i IMS       If-Modified-Since time (in Epoch seconds).\n"
    "    -h host      Retrieve URL from cache on hostname.  Default is localhost.\n"
    "    -l host      Specify a local IP address to bind to.  Default is none.\n"
    "    -p port      Port number of cache.  Default is %d.\n"
    "    -m method    Request method, default is GET.\n"
    "    -t count     Trace count cache-hops\n"
    "    -g count     Ping mode, \"count\" iterations (0 to loop until interrupted).\n"
    "    -I interval  Ping interval in seconds (default 1 second).\n"
    "    -H 'string'  Extra headers to send. Use '\\n' for new lines.\n";

// After the usage text of --help: first the short options that its first
// line leaves out, said in full, then one line per long option.
constexpr char LONG_OPTIONS_TEXT[] =
    "    -k           Ask for keep-alive (Proxy-Connection:, port 80 Connection:); replies end as framed.\n"
    "    -g count     Ping mode: count requests (0: until interrupted), timed, with a summary.\n"
    "    -P file      Send file (- for standard input) as the body; the method stays (-m PUT).\n"
    "    --help                     This text, on standard output.\n"
    "    --version                  The version, on standard output.\n"
    "    --timeout=SECONDS          Limit of one whole exchange (decimal, 0 for none).\n"
    "    --connect-timeout=SECONDS  Limit of the look-up and connect (decimal, 0 for none).\n"
    "    --interval=SECONDS         Ping interval, decimal (0: back to back).\n"
    "    --keep-going               Ping mode: count a failed request and go on.\n"
    "    --format=FORMAT            classic (default), detail (a line each) or json (JSON Lines).\n"
    "    --check                    Monitoring check (default -g 5 --interval=0.2 --deadline=10).\n"
    "    --warning=RANGE            With --check: WARNING for an average round trip (ms) outside RANGE (@: inside).\n"
    "    --critical=RANGE           With --check: CRITICAL for an average round trip (ms) outside RANGE.\n"
    "    --tls                      TLS to the cache, its certificate verified.\n"
    "    --cacert=FILE              With --tls: trust the certificates of FILE (PEM) alone.\n"
    "    --insecure                 With --tls: do not verify the cache's certificate.\n"
    "    --proxy-user=USER[:PASS]   Proxy-Authorization: Basic (no PASS: $CLIENT_PROXY_PASSWORD, or asked).\n"
    "    --http1.1                  An HTTP/1.1 request: Host, and Connection: close unless kept.\n"
    "    --persistent               Keep one connection for a series while the cache allows (HTTP/1.1).\n"
    "    --urls=FILE                A series over the URLs of FILE, one a line (- for standard input).\n"
    "    --deadline=SECONDS         End of the whole run (decimal; with --check 10, and --timeout as long).\n"
    "    --warning-loss=RANGE       With --check: WARNING for a loss (%) outside RANGE.\n"
    "    --critical-loss=RANGE      With --check: CRITICAL for a loss (%) outside RANGE.\n"
    "    --warning-hit-ratio=RANGE  With --check: WARNING for a hit ratio (%) outside RANGE (50: below 50).\n"
    "    --critical-hit-ratio=RANGE With --check: CRITICAL for a hit ratio (%) outside RANGE.\n"
    "    --expect-status=LIST       A reply of another status fails (200,304 or 2xx).\n"
    "    --expect-verdict=LIST      A reply of another verdict fails (HIT or HIT,REVALIDATED).\n"
    "    --concurrency=N            A load on N connections at once, each kept (10 s unless -g or --duration).\n"
    "    --rate=R                   A load of R requests a second over all connections (open loop, timed from due).\n"
    "    --duration=SECONDS         A load that starts no request after SECONDS (decimal).\n"
    "    --threads=T                A load's event loops (default: the smaller of N and the cores).\n"
    "    --records=all|none         With --format=json and a load: none leaves out the record of each request.\n"
    "    --merge FILE...            Every summary of load runs' JSON Lines (- for input), merged as one run.\n"
    "    --metrics=FILE             The run's figures for Prometheus at its end (- for standard output).\n";

constexpr int CHECK_UNKNOWN_STATUS = 3; // what a monitoring check exits with when it cannot tell
// Starts false and is set by fail_as_check alone; nothing here clears it. It decides both whether
// a failure is told on standard output and which status the process exits with.
bool runs_as_check = false;             // --check is on the command line

} // namespace

namespace {

// A check that cannot start tells why on standard output, as its one line.
void tell_check_unknown_v(const char *format, va_list args)
{
    // Outside a check this returns before args is touched, so callers can pass every failure
    // through here unconditionally.
    if (!runs_as_check)
        return;
    // A message that does not fit is cut to 5119 characters and its terminator.
    TextBuffer message;
    vsnprintf(message.data(), message.size(), format, args);
    show_unknown_check_line(message.data());
    // Flushed here, so that a failed write is noticed while it can still be reported and change
    // the exit status.
    if (fflush(stdout) != 0)
        fail_standard_output();
}

// The common end of every refused command line: the reason on standard error if said is true, the
// check's line if the run is a check, then the usage text and the exit. It never returns, so its
// callers leave out va_end.
[[noreturn]] void refuse_v(const char *argv0, bool said, const char *format, va_list args)
{
    // vfprintf uses up args, so the check's line needs a copy taken before the first formatting.
    // Reading args a second time would be undefined.
    va_list for_check;
    va_copy(for_check, args);
    if (said) {
        fputs("client: ", stderr);
        vfprintf(stderr, format, args);
        fputc('\n', stderr);
    }
    // Outside the condition above: a check tells its reason on standard output even where said is
    // false and standard error gets only the usage text.
    tell_check_unknown_v(format, for_check);
    va_end(for_check);
    // The arguments follow the order of the conversions in USAGE_TEXT, %s and then %d; a change to
    // that text must keep both in step.
    fprintf(stderr, USAGE_TEXT, argv0, DEFAULT_CACHE_PORT);
    exit(failure_status(1));
}

} // namespace

// The text given here reaches only a check's line; without a check, the usage text alone is shown.
void usage(const char *argv0)
{
    refuse_unsaid(argv0, "command line refused");
}

void refuse(const char *argv0, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    refuse_v(argv0, true, format, args);
}

// For a refusal whose reason is not written to standard error here; the format still matters,
// because a check puts it in its line.
void refuse_unsaid(const char *argv0, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    refuse_v(argv0, false, format, args);
}

// Returns to its caller, unlike the refusals and fail, and does nothing unless the run is a check.
void tell_check_unknown(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    tell_check_unknown_v(format, args);
    va_end(args);
}

// Must come before whatever may fail: a failure reported earlier exits with its ordinary status
// and leaves standard output without the check's line.
void fail_as_check()
{
    runs_as_check = true;
}

// Every failing exit in this file takes its status from here: failure_status(1) gives 1 in an
// ordinary run and 3 in a check.
int failure_status(int status)
{
    return runs_as_check ? CHECK_UNKNOWN_STATUS : status;
}

void print_help(const char *argv0)
{
    printf(USAGE_TEXT, argv0, DEFAULT_CACHE_PORT);
    // Written with fputs, not as a format, because the text holds bare percent signs such as "loss
    // (%)".
    fputs(LONG_OPTIONS_TEXT, stdout);
    // Checked before the exit, since exit(0) would report success even if its own flush failed.
    if (fflush(stdout) != 0)
        fail_standard_output();
    exit(0);
}

void print_version()
{
    printf("client %s\n", CLIENT_VERSION);
    if (fflush(stdout) != 0)
        fail_standard_output();
    exit(0);
}

// Ends the run with a message written as given: the caller supplies the prefix and the line feed.
void fail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list for_check;
    va_copy(for_check, args);
    vfprintf(stderr, format, args);
    va_end(args);
    tell_check_unknown_v(format, for_check);
    va_end(for_check);
    exit(failure_status(1));
}

void fail_with_errno(const char *text)
{
    // Taken before perror, whose own output may change errno.
    const char *reason = strerror(errno);
    perror(text);
    // The text goes in as an argument, so a percent sign in it is not read as a conversion.
    tell_check_unknown("%s: %s", text, reason);
    exit(failure_status(1));
}

// Does not tell the check's line: that would go to the output that has just failed, and
// tell_check_unknown_v would call this function again. Callers must come here with errno still as
// the failed write left it.
void fail_standard_output()
{
    // What is still buffered cannot be written either: the process ends
    // without flushing it (with SIGPIPE caught, each try would add a
    // message). Standard error is unbuffered, so the report is out.
    perror("client: ERROR: write to standard output");
    _exit(failure_status(1));
}

// Only fills the record; nothing is printed and the run goes on. Setting the kind is what makes
// exchange_failed true.
void note_failure(ExchangeRecord &record, FailureKind kind, const char *format, ...)
{
    record.failure = kind;
    va_list args;
    va_start(args, format);
    vsnprintf(record.error.data(), record.error.size(), format, args);
    va_end(args);
}

// Takes the error number as a parameter, so it need not still be in errno when the failure is
// noted.
void note_failure_errno(ExchangeRecord &record, FailureKind kind, const char *text, int error)
{
    note_failure(record, kind, "%s: %s\n", text, strerror(error));
}

void report_failure(ExchangeRecord &record, FailureKind kind, const char *format, ...)
{
    record.failure = kind;
    va_list args;
    va_start(args, format);
    int length = vsnprintf(record.error.data(), record.error.size(), format, args);
    va_end(args);
    if (length < 0)
        length = 0;
    // A message longer than the buffer (a host name near its limit) is
    // written whole; the record keeps its start.
    va_start(args, format);
    // vsnprintf returns the length the whole message needs, without the terminator: 5119 just
    // fits, while 5120 has already lost its last character and is formatted again. That is why
    // args was started a second time.
    if (length >= TEXT_BUF_SIZE)
        vfprintf(stderr, format, args);
    else
        fputs(record.error.data(), stderr);
    va_end(args);
}

// Reads errno on entry, so call it before anything else can change it.
void report_failure_errno(ExchangeRecord &record, FailureKind kind, const char *text)
{
    report_failure(record, kind, "%s: %s\n", text, strerror(errno));
}
