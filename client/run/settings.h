// SPDX-License-Identifier: MIT
// The command line into the settings of the run.
#ifndef CLIENT_RUN_SETTINGS_H
#define CLIENT_RUN_SETTINGS_H

#include "client/records.h"

// Command line (settings.cpp).
void parse_command_line(int argc, char **argv, RunSettings &settings);
void rewrite_manager_url(RunSettings &settings);
// The same rewrite of a URL of a list; false when the result does not fit.
bool rewrite_manager_url_in(const RunSettings &settings, TextBuffer &url);
void check_request_fields(const RunSettings &settings);

#endif
