// SPDX-License-Identifier: MIT
// Runs of the client in namespaces that the test makes: files of the system
// of its own (a mount namespace), and addresses that never answer (a network
// namespace).
#ifndef TESTS_NAMESPACES_H
#define TESTS_NAMESPACES_H

#include "tests/harness.h"

#include <string>
#include <vector>

// Files of the system that a run of the client sees in a mount namespace of
// its own, and its limit of open files.
struct PrivateFiles {
    std::string hosts;    // /etc/hosts
    std::string resolver; // /etc/resolv.conf, when not empty
    std::string gai;      // /etc/gai.conf (the order of addresses), when not empty
    int open_files = 0;   // ulimit -n, when not 0
};

struct PrivateRun {
    ClientProcess process; // its pid is the client's once unshare and sh have exec'd it
    std::vector<std::string> paths; // the files, removed when the run is finished
};

// Runs with files of their own need private_mount_unavailable() (harness.h)
// to be empty.
PrivateRun start_with_files(const PrivateFiles &files, const std::vector<std::string> &args,
                            const RunOptions &options = {});
RunResult finish_with_files(PrivateRun &run);
RunResult run_with_files(const PrivateFiles &files, const std::vector<std::string> &args,
                         const RunOptions &options = {});
// Runs the client in a mount namespace of its own whose /etc/hosts is hosts.
RunResult run_with_hosts(const std::string &hosts, const std::vector<std::string> &args,
                         const RunOptions &options = {});

// Silent addresses need private_network_unavailable() (harness.h) to be
// empty. Moves the test process into a network namespace of its own, where
// 192.0.2.0/24 and 2001:db8::/64 lie behind an interface that drops
// everything: their addresses never answer, and 192.0.2.1 is this host's.
// False when it could not.
bool enter_silent_network();

// A hosts file naming many.test: silent addresses from 192.0.2.2 on, then
// 192.0.2.1. With PRECEDENCE as gai.conf the resolver keeps that order
// (it would sort this host's own address first).
std::string silent_hosts(int silent);
extern const std::string PRECEDENCE;

#endif
