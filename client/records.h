// SPDX-License-Identifier: MIT
// The records every part of the client shares: the settings of a run, the
// record of one exchange, the text buffer and the kinds of failure.
#ifndef CLIENT_RECORDS_H
#define CLIENT_RECORDS_H

#include <array>
#include <cstdint>

#include "client/http/head.h"
#include "client/report/stats.h"
#include "support/support.h"

constexpr int TEXT_BUF_SIZE = 5120;      // every text and I/O buffer, terminator included
constexpr int DEFAULT_CACHE_PORT = 3128; // also the number the usage text shows

using TextBuffer = std::array<char, TEXT_BUF_SIZE>;

// How the exchanges are shown: today's lines, a detailed line each, or JSON Lines.
enum class OutputFormat { CLASSIC, DETAIL, JSON };

// The settings of one run: filled once from the command line, then only read.
struct RunSettings {
    TextBuffer url{};                     // URL of the request line
    const char *method = "GET";           // request method, verbatim
    const char *cache_host = "localhost"; // host name or address of the cache
    const char *bind_host = nullptr;      // local address to bind to, or none
    int32_t port = DEFAULT_CACHE_PORT;    // TCP port of the cache
    bool force_reload = false;            // -r: Pragma: no-cache
    bool omit_accept = false;             // -a: no Accept line
    bool send_keep_alive = false;         // -k: keep-alive line
    int verbose = 0;                      // -v count: echo the request
    bool print_reply = true;              // copy the reply to standard output
    int32_t if_modified_since = 0;        // -i: 0 means no If-Modified-Since line
    int32_t hop_limit = -1;               // -t: negative means no Max-Forwards line
    bool ping_mode = false;               // -g
    int32_t ping_count = 0;               // -g: 0 means until interrupted
    int32_t ping_interval_ms = 1000;      // -I seconds times 1000
    TextBuffer extra_headers{};           // -H text, inserted verbatim
    // Long options: behaviour beside the short ones, off unless given.
    int64_t timeout_us = 0;                      // --timeout: the limit of one whole exchange; 0 for none
    int64_t connect_timeout_us = 0;              // --connect-timeout: of its look-ups and connect; 0 for none
    bool keep_going = false;                     // --keep-going: a failed exchange is counted, the series goes on
    OutputFormat format = OutputFormat::CLASSIC; // --format
    bool check = false;                          // --check: a monitoring check over a series
    bool tls = false;                            // --tls: TLS to the cache
    const char *ca_file = nullptr;               // --cacert: the bundle that replaces the system's store
    bool insecure = false;                       // --insecure: the cache's certificate is not verified
    TextBuffer proxy_credentials{};              // --proxy-user: base64 of USER:PASSWORD; empty for none
    bool http11 = false;                         // --http1.1: HTTP/1.1 with a Host line
    bool persistent = false;                     // --persistent: one connection for the series, where the cache allows
    const char *urls_file = nullptr;             // --urls: the list of URLs ("-": standard input); none without
    bool urls_cycle = false;                     // with -g: the list is gone through again until the count is reached
    int64_t deadline_us = 0;                     // --deadline: the end of the whole run; 0 for none
    CheckRules check_rules;                      // --warning, --critical and the rest: what --check judges
    std::array<bool, 1000> expected_statuses{};  // --expect-status: by status; none given: any
    bool statuses_expected = false;              // --expect-status was given
    unsigned expected_verdicts = 0;              // --expect-verdict: a bit per Verdict; 0 for any
    // A load: many exchanges at once, or at a rate, for a time.
    bool load = false;            // --concurrency, --rate or --duration: the load's engine and summary
    int32_t concurrency = 1;      // --concurrency: connections at once
    double rate = 0;              // --rate: requests per second over all connections; 0 for a closed loop
    int64_t duration_us = 0;      // --duration: no request starts after this long; 0 for no such end
    int32_t threads = 0;          // --threads: event loops; 0 for the smaller of concurrency and the cores
    bool records = true;          // --records=none: JSON without a record per exchange
    bool merge = false;           // --merge: the summaries of earlier runs' JSON merged, no request sent
    char **merge_files = nullptr; // with --merge: the files named ("-": standard input)
    int merge_file_count = 0;
    bool percentiles_hdr = false; // --percentiles=hdr: HdrHistogram's percentile table after the summary
    // Runs started together on many machines, sharing the work.
    int64_t start_at_wall_us = -1; // --start-at: the wall clock (us since the epoch) of the first request; -1 for now
    const char *label = nullptr;   // --label: the runner's name in the summary; none for the host name
    int32_t shard_index = 0;       // --shard=I/N: I, from 1; 0 for none
    int32_t shard_count = 0;       // N; 0 for none
    const char *metrics_file = nullptr; // --metrics: the run's figures for Prometheus ("-": standard output)
};

// Whether a reply ends at its framed end rather than at the close.
inline bool replies_end_at_framing(const RunSettings &settings)
{
    return settings.send_keep_alive || settings.persistent;
}

// A monotonic stamp in microseconds, wide enough for any stamp.
inline int64_t stamp_us(TimeStamp stamp)
{
    return int64_t{stamp.seconds} * 1000000 + stamp.microseconds;
}

// The stamps of one pass on the monotonic clock: just before the socket of
// the attempt that connected was made, and just before its connect.
struct ConnectStamps {
    TimeStamp socket;
    TimeStamp connect;
};

// Why an exchange failed: the step that failed, or TIMEOUT where a time
// limit (the exchange's or the run's) cut it.
// REQUEST: the request could not be made (a bad line of a list of URLs).
// The end of a load: UNFINISHED, an exchange still under way when the
// grace after the duration ran out; UNSENT, a request due (or taken) that
// had sent nothing when the load ended; INTERRUPTED, an exchange under way
// when an interrupt (or SIGTERM) stopped the load.
enum class FailureKind {
    NONE,
    LOOKUP,
    CONNECT,
    TLS,
    SEND,
    READ,
    TIMEOUT,
    FRAMING,
    UNEXPECTED,
    REQUEST,
    UNFINISHED,
    UNSENT,
    INTERRUPTED
};
static_assert(static_cast<int>(FailureKind::INTERRUPTED) + 1 == FAILURE_KIND_COUNT);

// What one exchange did, filled as its pass runs and only read afterwards:
// by the timing line, the statistics and every other rendering. Durations
// are in microseconds, -1 where the exchange never got that far.
struct ExchangeRecord {
    int32_t seq = 0;                 // 1, 2, ... in the series
    int64_t started_wall_us = 0;     // wall clock when the pass began
    TimeStamp started{};             // monotonic, when the pass began
    ConnectStamps stamps{};          // of the attempt that connected
    bool connected = false;          // stamps hold a connect
    TimeStamp finished{};            // just after the close
    int64_t lookup_us = 0;           // this pass's look-ups; 0 when none was made
    int64_t connect_us = -1;         // from just before the first connect attempt to connected
    int64_t tls_us = -1;             // the TLS handshake alone; -1 without TLS
    TextBuffer tls{};                // its protocol version and cipher; empty without TLS
    bool certificate_told = false;   // --cert-days: the handshake showed the cache's certificate
    int64_t certificate_left_s = 0;  // seconds until it expires (negative: since it expired)
    int64_t first_byte_us = -1;      // from just before the connect to the first reply byte
    int64_t total_us = -1;           // from just before the connect to just after the close
    int32_t total_ms = -1;           // the same in the whole milliseconds of the classic lines
    int status = 0;                  // of the reply's status line; 0 when it has none
    Verdict verdict = Verdict::NONE; // what the cache says it did
    int64_t bytes = 0;               // reply bytes received
    TextBuffer address{};            // the numeric address that answered; empty when none did
    TextBuffer error{};              // the message of a failed exchange; empty when it did not fail
    bool reused = false;             // it went on a connection that an earlier request used
    int32_t connection = 0;          // the number of its connection from 1; 0 when none was made
    bool resent = false;             // sent again on a new connection after a kept one had gone
    const char *url = nullptr;       // the URL as requested; none for a bad line of a list
    const char *method = nullptr;    // the request's method
    // Why the exchange failed; NONE when it did not.
    FailureKind failure = FailureKind::NONE;
};

inline bool exchange_failed(const ExchangeRecord &record)
{
    return record.failure != FailureKind::NONE;
}

#endif
