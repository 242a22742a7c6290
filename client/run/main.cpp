// SPDX-License-Identifier: MIT
// client: sends HTTP requests for a URL to a web proxy cache and tells what it
// did: one request whose reply it copies to standard output, a timed series
// (-g, a list of URLs), a monitoring check, a load over many connections, or
// a merge of the summaries of load runs.
#include "client/http/body.h"
#include "client/run/engine.h"
#include "client/run/exchange.h"
#include "client/report/merge.h"
#include "client/report/metrics.h"
#include "client/run/ping.h"
#include "client/records.h"
#include "client/report/report.h"
#include "client/http/request.h"
#include "client/run/settings.h"
#include "client/run/start.h"
#include "client/net/tls.h"
#include "client/net/wait.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

// A closed standard output or error is held by a read-only /dev/null, so that
// writes to it fail as they should and no socket or file is ever given its
// descriptor (the reply would otherwise be written back into the connection).
// One poll tells of both descriptors: a closed one reports POLLNVAL.
static void hold_closed_output_descriptors()
{
    pollfd outputs[] = {{STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
    if (poll(outputs, 2, 0) <= 0)
        return;
    for (const pollfd &output : outputs) {
        if ((output.revents & POLLNVAL) == 0)
            continue;
        int held = open("/dev/null", O_RDONLY);
        if (held >= 0 && held != output.fd) {
            dup2(held, output.fd);
            close(held);
        }
    }
}

int main(int argc, char **argv)
{
    hold_closed_output_descriptors();
    // Static, so that the pages of its buffers are touched only where a
    // run writes them (a cleared local would touch all of them).
    static RunSettings settings;
    parse_command_line(argc, argv, settings);
    if (settings.merge)
        run_merge(settings);
    rewrite_manager_url(settings);
    check_request_fields(settings);
    prepare_body_file(argv[0]);

    // A list of URLs composes the request of each as it is read.
    static TextBuffer request_text;
    if (settings.urls_file == nullptr) {
        compose_request(settings, request_text);
        echo_request(settings, settings.url.data(), request_text);
    }
    tls_prepare(settings);

    prepare_waits(settings);
    prepare_metrics(settings);
    // An interrupt before the start ends the run with nothing sent.
    if (!wait_for_start(settings))
        exit(1);
    if (settings.load)
        run_load(settings, request_text);
    run_exchange_loop(settings, request_text);
    print_ping_summary(settings);
    save_series_metrics(settings);

    if (fflush(stdout) != 0)
        fail_standard_output();
    exit(series_exit_status(settings));
}
