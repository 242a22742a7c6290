// SPDX-License-Identifier: MIT
// Fatal reports of the client: the usage text and the failures that end a run.
#include "client/client.h"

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
    "    -k           Ask for a kept-alive connection (Proxy-Connection:, on port 80 Connection:).\n"
    "    -g count     Ping mode: count requests (0: until interrupted), timed, with a summary.\n"
    "    -P file      Send file (- for standard input) as the body; the method stays (-m PUT).\n"
    "    --help                     This text, on standard output.\n"
    "    --version                  The version, on standard output.\n"
    "    --timeout=SECONDS          Limit of one whole exchange (decimal, 0 for none).\n"
    "    --connect-timeout=SECONDS  Limit of the look-up and connect (decimal, 0 for none).\n"
    "    --interval=SECONDS         Ping interval, decimal (0: back to back).\n"
    "    --keep-going               Ping mode: count a failed request and go on.\n"
    "    --format=FORMAT            classic (default), detail (a line each) or json (JSON Lines).\n"
    "    --check                    Monitoring check (default -g 5 --interval=0.2).\n"
    "    --warning=MS               With --check: WARNING above this average round trip.\n"
    "    --critical=MS              With --check: CRITICAL above this average round trip.\n"
    "    --tls                      TLS to the cache, its certificate verified.\n"
    "    --cacert=FILE              With --tls: trust the certificates of FILE (PEM) alone.\n"
    "    --insecure                 With --tls: do not verify the cache's certificate.\n"
    "    --proxy-user=USER[:PASS]   Proxy-Authorization: Basic (no PASS: asked, or $CLIENT_PROXY_PASSWORD).\n";

constexpr int CHECK_UNKNOWN_STATUS = 3; // what a monitoring check exits with when it cannot tell
bool runs_as_check = false;             // --check is on the command line

} // namespace

void usage(const char *argv0)
{
    fprintf(stderr, USAGE_TEXT, argv0, DEFAULT_CACHE_PORT);
    exit(failure_status(1));
}

void fail_as_check()
{
    runs_as_check = true;
}

int failure_status(int status)
{
    return runs_as_check ? CHECK_UNKNOWN_STATUS : status;
}

void print_help(const char *argv0)
{
    printf(USAGE_TEXT, argv0, DEFAULT_CACHE_PORT);
    fputs(LONG_OPTIONS_TEXT, stdout);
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

void fail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    exit(failure_status(1));
}

void fail_with_errno(const char *text)
{
    perror(text);
    exit(failure_status(1));
}

void fail_standard_output()
{
    // What is still buffered cannot be written either: the process ends
    // without flushing it (with SIGPIPE caught, each try would add a
    // message). Standard error is unbuffered, so the report is out.
    perror("client: ERROR: write to standard output");
    _exit(failure_status(1));
}

void report_failure(ExchangeRecord &record, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int length = vsnprintf(record.error.data(), record.error.size(), format, args);
    va_end(args);
    if (length < 0)
        length = 0;
    // A message longer than the buffer (a host name near its limit) is
    // written whole; the record keeps its start.
    va_start(args, format);
    if (length >= TEXT_BUF_SIZE)
        vfprintf(stderr, format, args);
    else
        fputs(record.error.data(), stderr);
    va_end(args);
}

void report_failure_errno(ExchangeRecord &record, const char *text)
{
    report_failure(record, "%s: %s\n", text, strerror(errno));
}
