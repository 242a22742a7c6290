// SPDX-License-Identifier: MIT
// Fatal reports of the client: the usage text, the help and the failures that
// end a run.
#include "client/report/output.h"
#include "client/records.h"
#include "client/report/report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

// The text of --help, on standard output: how to call the client, a line of
// what it does, the options in groups (each option once), then what TIME and
// RANGE mean and where the whole description is. One source line per output
// line, none wider than 79 columns.
constexpr char HELP_TEXT[] = "Usage: client [OPTION]... URL\n"
                             "  or:  client --merge [--format=FORMAT] FILE...\n"
                             "Fetch URL through a web proxy cache, or time, check or load the cache with it.\n"
                             "\n"
                             "Request:\n"
                             "  -h HOST                    the cache's host name or address (localhost)\n"
                             "  -p PORT                    the cache's port (3128)\n"
                             "  -l HOST                    bind each connection to this local address\n"
                             "  -m METHOD                  the request method (GET)\n"
                             "  -P FILE                    send FILE as the body (- for standard input)\n"
                             "  -i SECONDS                 If-Modified-Since, in seconds since the epoch\n"
                             "  -t COUNT                   a TRACE request with Max-Forwards: COUNT\n"
                             "  -H 'TEXT'                  extra header lines, each ended by a typed \\n\n"
                             "  -a                         do not send Accept: */*\n"
                             "  -r                         force a reload (Pragma: no-cache)\n"
                             "  -k                         ask for keep-alive; the reply ends as framed\n"
                             "      --http1.1              an HTTP/1.1 request, with a Host line\n"
                             "\n"
                             "Series and output:\n"
                             "  -g COUNT                   a timed series of COUNT requests (0: until\n"
                             "                               interrupted), then a summary\n"
                             "  -I SECONDS                 the interval between requests, whole seconds (1)\n"
                             "      --interval=TIME        the interval, to the millisecond (0: none)\n"
                             "      --keep-going           count a failed exchange and go on\n"
                             "      --deadline=TIME        end the whole run by then (0: no end)\n"
                             "      --expect-status=LIST   a reply of another status fails (200,304 or 2xx)\n"
                             "      --expect-verdict=LIST  a reply of another verdict fails (HIT, MISS,\n"
                             "                               REVALIDATED, STALE, BYPASS, NONE)\n"
                             "      --format=FORMAT        classic, detail (a line each) or json (JSON Lines)\n"
                             "      --percentiles=hdr      HdrHistogram's percentile table after a summary\n"
                             "      --metrics=FILE         the run's figures in the Prometheus text format\n"
                             "                               at its end (- for standard output)\n"
                             "  -s                         silent: do not copy the reply to standard output\n"
                             "  -v                         print the request on standard error\n"
                             "\n"
                             "Check:\n"
                             "      --check                a monitoring check: one line, status 0 to 3\n"
                             "                               (-g 5 --interval=0.2 --deadline=10)\n"
                             "  -w, --warning=RANGE        WARNING for an average round trip (ms) outside\n"
                             "                               RANGE\n"
                             "  -c, --critical=RANGE       CRITICAL for an average round trip outside RANGE\n"
                             "      --warning-loss=RANGE   WARNING for a loss (%) outside RANGE\n"
                             "      --critical-loss=RANGE  CRITICAL for a loss (%) outside RANGE\n"
                             "      --warning-hit-ratio=RANGE\n"
                             "                             WARNING for a hit ratio (%) outside RANGE\n"
                             "      --critical-hit-ratio=RANGE\n"
                             "                             CRITICAL for a hit ratio (%) outside RANGE\n"
                             "      --cert-days=WARN[,CRIT]\n"
                             "                             with --tls: WARNING or CRITICAL when the cache's\n"
                             "                               certificate expires within so many days\n"
                             "\n"
                             "TLS and credentials:\n"
                             "      --tls                  TLS to the cache, its certificate verified\n"
                             "      --cacert=FILE          trust the certificates of this PEM file alone\n"
                             "      --insecure             do not verify the cache's certificate\n"
                             "      --proxy-user=USER[:PASS]\n"
                             "                             Proxy-Authorization: Basic (without PASS:\n"
                             "                               $CLIENT_PROXY_PASSWORD, or asked for)\n"
                             "\n"
                             "Connections and lists:\n"
                             "      --persistent           keep one connection for a series (HTTP/1.1)\n"
                             "      --timeout=TIME         the limit of one whole exchange (0: none)\n"
                             "      --connect-timeout=TIME the limit of each look-up and connect (0: none)\n"
                             "      --urls=FILE            a series over the URLs of FILE, one a line\n"
                             "                               (- for standard input), in place of URL\n"
                             "\n"
                             "Load:\n"
                             "      --concurrency=N        a load over N connections at once, each kept\n"
                             "                               (for 10 s unless -g, --duration or --urls)\n"
                             "      --rate=R               R requests a second, each timed from when it is\n"
                             "                               due (an open loop)\n"
                             "      --duration=TIME        start no request after TIME\n"
                             "      --threads=T            event loops (the smaller of N and the cores)\n"
                             "      --records=all|none     with --format=json: none leaves out the record\n"
                             "                               of each request\n"
                             "      --start-at=WHEN        wait until this wall-clock time (RFC 3339, or\n"
                             "                               @EPOCH seconds; within 24 h), then start\n"
                             "      --label=TEXT           the runner's name in the JSON summary (the host\n"
                             "                               name; at most 64 printable bytes)\n"
                             "      --shard=I/N            take every N-th URL of --urls from the I-th,\n"
                             "                               and R/N of --rate\n"
                             "\n"
                             "Merge:\n"
                             "      --merge                send nothing: merge the summaries in the JSON\n"
                             "                               Lines of load runs, the FILEs (- for standard\n"
                             "                               input), and show them as one run\n"
                             "\n"
                             "  -?                         print the usage text (status 1)\n"
                             "      --help                 print this help and exit\n"
                             "  -V, --version              print the version and exit\n"
                             "\n"
                             "TIME is seconds (2.5) or a number with a unit: 500ms, 30s, 1m, 2h.\n"
                             "RANGE is a threshold range: 10, 10:, ~:10, 10:20 or @10:20.\n"
                             "The manual page client(1) describes each option, the output and the statuses.\n";

constexpr char TRY_HELP_TEXT[] = "Try 'client --help' for more information.\n";

constexpr int CHECK_UNKNOWN_STATUS = 3; // what a monitoring check exits with when it cannot tell
// Set by fail_as_check, with nothing here clearing it again. tell_check_unknown_v and
// failure_status both read it, so the line on standard output and the exit status change over
// together.
bool runs_as_check = false;             // --check is on the command line

} // namespace

namespace {

// A check that cannot start tells why on standard output, as its one line.
void tell_check_unknown_v(const char *format, va_list args)
{
    // Outside a check this is a no-op, which lets the fatal helpers call it without asking what
    // kind of run this is. It also leaves standard output untouched for ordinary runs.
    if (!runs_as_check)
        return;
    TextBuffer message;
    // Cuts a message that does not fit instead of overrunning the buffer. It also uses up args, so
    // a caller that prints the same arguments elsewhere has to hand over a copy made with va_copy.
    vsnprintf(message.data(), message.size(), format, args);
    show_unknown_check_line(message.data());
    // Flushed at once, because a write error on a buffered stream may show up no earlier than
    // this, and the flush done by exit() reports nothing to the caller. fail_standard_output does
    // not call back into this function, so a failing output cannot recurse.
    if (fflush(stdout) != 0)
        fail_standard_output();
}

// How a refused command line is told on standard error: the usage text
// alone (a short option's), the reason and a pointer to --help (a long
// option's), or the pointer alone (getopt_long has said why).
enum class Refusal { USAGE, REASON, POINTER };

// The common end of usage, refuse, refuse_unsaid and point_to_help, which differ in the Refusal
// they pass. The formatted reason reaches standard error for REASON alone; for USAGE and POINTER
// it serves just as the line of a check. argv0 is used for USAGE alone.
[[noreturn]] void refuse_v(const char *argv0, Refusal refusal, const char *format, va_list args)
{
    va_list for_check;
    // The reason may be formatted twice, on standard error and in the check's line, and a va_list
    // is spent after one pass. The copy has to be taken before vfprintf reads args.
    va_copy(for_check, args);
    if (refusal == Refusal::REASON) {
        fputs("client: ", stderr);
        vfprintf(stderr, format, args);
        fputc('\n', stderr);
    }
    // Called for each kind of refusal, so that a check gives its line on standard output even
    // where standard error gets no reason. It is flushed before the usage text or the pointer is
    // written.
    tell_check_unknown_v(format, for_check);
    va_end(for_check);
    if (refusal == Refusal::USAGE)
        fprintf(stderr, USAGE_TEXT, argv0, DEFAULT_CACHE_PORT);
    else
        fputs(TRY_HELP_TEXT, stderr);
    // Status 1 for an ordinary run, 3 once fail_as_check has been called.
    exit(failure_status(1));
}

} // namespace

// Refuses a command line without a particular reason: standard error gets the usage text, and the
// fixed words passed on are seen just in the line of a check.
void usage(const char *argv0)
{
    refuse_unsaid(argv0, "command line refused");
}

void refuse(const char *argv0, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // With REASON, a format such as "bad value %s" and the argument "x" gives "client: bad value
    // x" and a line feed, so format should carry neither the prefix nor the line feed itself.
    refuse_v(argv0, Refusal::REASON, format, args);
}

void refuse_unsaid(const char *argv0, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // USAGE keeps the formatted reason off standard error, so the message given here matters to a
    // check alone.
    refuse_v(argv0, Refusal::USAGE, format, args);
}

void point_to_help(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // The name is a placeholder to fill the parameter: refuse_v reads argv0 just for the usage
    // text, which POINTER does not print.
    refuse_v("client", Refusal::POINTER, format, args);
}

// The variadic form of tell_check_unknown_v. Unlike the refusals it returns to its caller, unless
// standard output cannot be written, so the caller still has to end the run.
void tell_check_unknown(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    tell_check_unknown_v(format, args);
    va_end(args);
}

// Takes effect from the call on: a failure before it still exits with its ordinary status and
// leaves no check line, so it has to come before the steps whose failures should count as UNKNOWN.
void fail_as_check(bool verbose)
{
    // Set before the test of verbose, since verbose decides about standard error alone; the status
    // and the line of a check apply either way.
    runs_as_check = true;
    if (verbose)
        return;
    // Every writer of standard error (the signal handlers' messages
    // included) writes to /dev/null instead, so that none can be missed.
    int quiet = open("/dev/null", O_WRONLY);
    // If /dev/null cannot be opened, standard error stays as it was. If standard error was closed,
    // open may return its very number; the descriptor is then already in place, and closing it
    // below would undo the redirection.
    if (quiet >= 0 && quiet != STDERR_FILENO) {
        // Replaces the descriptor itself and not the stdio stream, so that direct write() calls
        // are silenced along with fprintf and perror.
        dup2(quiet, STDERR_FILENO);
        // Descriptor 2 now refers to /dev/null by itself, so the extra one is released and does
        // not stay open for the rest of the run.
        close(quiet);
    }
}

// Maps the status of a run that could not do its work: failure_status(1) is 1 in an ordinary run
// and 3 in a check. A fatal exit that bypasses it would give a check the status 1, which
// monitoring takes for WARNING.
int failure_status(int status)
{
    return runs_as_check ? CHECK_UNKNOWN_STATUS : status;
}

void print_help()
{
    fputs(HELP_TEXT, stdout);
    // The text may still sit in the stdio buffer when fputs returns, so a full disk or a closed
    // pipe can first show here. Without this test the client would exit with 0 although the help
    // was not written.
    if (fflush(stdout) != 0)
        fail_standard_output();
    // A plain 0 and not failure_status, as asking for the help is no failure, even with --check on
    // the command line.
    exit(0);
}

void print_version()
{
    printf("client %s\n", CLIENT_VERSION);
    // The same test as in print_help: a version that could not be written must not end with status
    // 0.
    if (fflush(stdout) != 0)
        fail_standard_output();
    exit(0);
}

// Writes the message as given, with no prefix or line feed added, so format has to bring both. In
// a check the same message is then told on standard output and the status becomes 3.
void fail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list for_check;
    // Taken before vfprintf uses up args, for the second formatting in tell_check_unknown_v.
    va_copy(for_check, args);
    vfprintf(stderr, format, args);
    va_end(args);
    tell_check_unknown_v(format, for_check);
    va_end(for_check);
    exit(failure_status(1));
}

void fail_with_errno(const char *text)
{
    // errno is read before perror and the calls after it, which may change it; the check's line
    // then names the same error as standard error does.
    const char *reason = strerror(errno);
    perror(text);
    // text goes in as an argument and not as the format, so a percent sign in it, as a file name
    // may hold, is printed as it stands.
    tell_check_unknown("%s: %s", text, reason);
    exit(failure_status(1));
}

// Leaves out tell_check_unknown, unlike the other failures: the check's line would go to the very
// stream that has just failed, and its flush would lead back here. The status alone tells a
// check's caller.
void fail_standard_output()
{
    // What is still buffered cannot be written either: the process ends
    // without flushing it (with SIGPIPE caught, each try would add a
    // message). Standard error is unbuffered, so the report is out.
    perror("client: ERROR: write to standard output");
    // _exit skips the stdio flush and the atexit handlers that exit() would run.
    _exit(failure_status(1));
}

// Fills the record and prints nothing. A later call on the same record replaces both the kind and
// the message, so the last failure noted is the one kept.
void note_failure(ExchangeRecord &record, FailureKind kind, const char *format, ...)
{
    record.failure = kind;
    va_list args;
    va_start(args, format);
    // A message longer than the record's buffer is cut at its end and still terminated. Nothing
    // tells the caller of the cut.
    vsnprintf(record.error.data(), record.error.size(), format, args);
    va_end(args);
}

// Takes the error as a number instead of reading errno, so it suits errors that were saved earlier
// or came from elsewhere than errno. The message kept ends in a line feed.
void note_failure_errno(ExchangeRecord &record, FailureKind kind, const char *text, int error)
{
    note_failure(record, kind, "%s: %s\n", text, strerror(error));
}

// Does what note_failure does and also writes the message to standard error. It returns, so the
// caller has to abandon the exchange itself. The arguments may be walked twice, which is why args
// is started a second time below.
void report_failure(ExchangeRecord &record, FailureKind kind, const char *format, ...)
{
    record.failure = kind;
    va_list args;
    va_start(args, format);
    // Returns the length the whole message needs, terminator not counted, even when the buffer is
    // too small; that is how the cut is noticed below.
    int length = vsnprintf(record.error.data(), record.error.size(), format, args);
    va_end(args);
    if (length < 0)
        length = 0;
    // A message longer than the buffer (a host name near its limit) is
    // written whole; the record keeps its start.
    va_start(args, format);
    // A length equal to the size is already too long, since the terminator takes one byte: a
    // buffer of 10 holds 9 characters, so a message of 10 loses its last. Hence >= and not >.
    if (length >= TEXT_BUF_SIZE)
        vfprintf(stderr, format, args);
    else
        fputs(record.error.data(), stderr);
    va_end(args);
}

void report_failure_errno(ExchangeRecord &record, FailureKind kind, const char *text)
{
    // errno is read while the arguments are evaluated, before report_failure makes any call that
    // could change it. The caller has to come here straight after the failed call, with no cleanup
    // such as close() in between, or the text may name another error.
    report_failure(record, kind, "%s: %s\n", text, strerror(errno));
}
