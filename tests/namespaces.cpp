// SPDX-License-Identifier: MIT
// Runs of the client in namespaces that the test makes.
#include "tests/namespaces.h"

#include <cstdlib>
#include <sched.h>
#include <unistd.h>

// Builds a command line in which unshare makes a mount namespace, sh binds temporary files over
// the system's own, and exec turns sh into the client. Starting and finishing are separate steps,
// joined by the run's process and paths; finishing must come last, because it waits for the client
// before it removes the files. The network half works on the calling process instead, so clients
// started later inherit it.
PrivateRun start_with_files(const PrivateFiles &files, const std::vector<std::string> &args,
                            const RunOptions &options)
{
    PrivateRun run;
    // An empty content still takes its place, so the three paths line up with $1, $2 and $3 below.
    for (const std::string *content : {&files.hosts, &files.resolver, &files.gai})
        run.paths.push_back(content->empty() ? "" : make_temp_file(*content));
    // The bind of $1 has no guard as the other two have, so hosts must not be empty.
    std::vector<std::string> command = {
        "--mount", "--propagation", "private", "sh", "-c",
        "mount --bind \"$1\" /etc/hosts && { [ -z \"$2\" ] || mount --bind \"$2\" /etc/resolv.conf; } && "
        "{ [ -z \"$3\" ] || mount --bind \"$3\" /etc/gai.conf; } && { [ \"$4\" = 0 ] || ulimit -n \"$4\"; } && "
        "shift 4 && exec \"$@\"",
        "sh", run.paths[0], run.paths[1], run.paths[2], std::to_string(files.open_files),
        options.fault.empty() ? CLIENT_BINARY : CLIENT_DYNAMIC_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    run.process = start_program_process("/usr/bin/unshare", command, options);
    return run;
}

RunResult finish_with_files(PrivateRun &run)
{
    RunResult result = finish_client(run.process);
    for (const std::string &path : run.paths)
        if (!path.empty())
            remove_temp_file(path);
    return result;
}

RunResult run_with_files(const PrivateFiles &files, const std::vector<std::string> &args,
                         const RunOptions &options)
{
    PrivateRun run = start_with_files(files, args, options);
    return finish_with_files(run);
}

RunResult run_with_hosts(const std::string &hosts, const std::vector<std::string> &args,
                         const RunOptions &options)
{
    return run_with_files({hosts}, args, options);
}

bool enter_silent_network()
{
    return unshare(CLONE_NEWNET) == 0 &&
           system("ip link set lo up && { ip link add silent0 type dummy 2>/dev/null || "
                  "ip link add silent0 type ifb; } && ip link set silent0 up && "
                  "ip addr add 192.0.2.1/24 dev silent0 && ip -6 addr add 2001:db8::1/64 dev silent0 nodad") == 0;
}

std::string silent_hosts(int silent)
{
    std::string hosts;
    for (int i = 2; i < 2 + silent; i++)
        hosts += "192.0.2." + std::to_string(i) + " many.test\n";
    return hosts + "192.0.2.1 many.test\n";
}

const std::string PRECEDENCE = "precedence ::1/128 50\nprecedence ::/0 40\nprecedence ::ffff:0:0/96 35\n"
                               "precedence ::ffff:192.0.2.1/128 1\n";
