// client: sends one HTTP/1.0 request to a web cache and copies the reply to
// standard output; with -g it repeats and times the request.
#include "client/client.h"
#include "client/ping.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    RunSettings settings;
    parse_command_line(argc, argv, settings);
    rewrite_manager_url(settings);
    check_request_fields(settings);
    prepare_body_file(argv[0]);

    TextBuffer request_text;
    compose_request(settings, request_text);
    echo_request(settings, request_text);

    install_interrupt_handler(settings);
    run_exchange_loop(settings, request_text);
    print_ping_summary(settings);

    if (fflush(stdout) != 0)
        fail_with_errno("client: ERROR: write to standard output");
    exit(0);
}
