// SPDX-License-Identifier: MIT
// The settings a command line gives, parsed as the client parses its own
// (getopt started afresh), with the "mgr:" rewrite.
#ifndef TESTS_PARSE_SETTINGS_H
#define TESTS_PARSE_SETTINGS_H

#include <string>
#include <unistd.h>
#include <vector>

#include "client/records.h"
#include "client/run/settings.h"

inline RunSettings parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "client");
    std::vector<char *> argv;
    for (auto &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    optind = 0; // start getopt afresh
    RunSettings settings;
    parse_command_line(static_cast<int>(args.size()), argv.data(), settings);
    rewrite_manager_url(settings);
    return settings;
}

#endif
