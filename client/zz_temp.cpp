// Placeholders while the pieces are built in parallel: weak, so the real ones take their place. Removed before the work is done.
#include "client/client.h"
#include "client/output.h"
#include <cstdio>
#include <cstring>
#include <cstdlib>
__attribute__((weak)) TlsSession *tls_session_start(int, const RunSettings &, TextBuffer &r) { snprintf(r.data(), r.size(), "temp"); return nullptr; }
__attribute__((weak)) int tls_session_handshake(TlsSession *, TextBuffer &) { return -1; }
__attribute__((weak)) void tls_session_protocol(const TlsSession *, TextBuffer &t) { t[0] = 0; }
__attribute__((weak)) ssize_t tls_session_receive(TlsSession *, char *, size_t, TextBuffer &) { return -1; }
__attribute__((weak)) ssize_t tls_session_send(TlsSession *, const char *, size_t, TextBuffer &) { return -1; }
__attribute__((weak)) bool tls_session_pending(const TlsSession *) { return false; }
__attribute__((weak)) void tls_session_end(TlsSession *) {}
__attribute__((weak)) void show_load_summary(const RunSettings &settings, const SeriesStats &series)
{
    // Static, so these 64 KiB stay off the stack; the next call overwrites them.
    static char text[1 << 16];
    int n = format_json_summary(text, sizeof text, series);
    // The summary reaches standard output only when the JSON format is set.
    fwrite(text, 1, n, settings.format == OutputFormat::JSON ? stdout : stderr);
    fprintf(stderr, "rps %.1f bps %.1f asked %.1f achieved %.3f late %lld latep99 %lld errors", series.load.requests_per_s, series.load.bytes_per_s,
            series.load.rate_asked, series.load.rate_achieved, (long long)series.load.late, (long long)histogram_percentile(series.load.lateness, 99));
    // Continues the line after "errors" with one count per failure kind, in index order.
    for (int i = 0; i < FAILURE_KIND_COUNT; i++) fprintf(stderr, " %lld", (long long)series.load.errors[i]);
    fputc('\n', stderr);
}
__attribute__((weak)) int format_progress_line(char *b, size_t n, const SeriesStats &s, int64_t e) { return snprintf(b, n, "%lld requests %lld us", (long long)s.sent, (long long)e); }
__attribute__((weak)) void run_merge(const RunSettings &) { exit(1); }
