// SPDX-License-Identifier: MIT
// The engine of a load.
#ifndef CLIENT_RUN_ENGINE_H
#define CLIENT_RUN_ENGINE_H

#include "client/records.h"

// A load (engine.cpp): the run's exchanges on settings.concurrency
// connections at once, driven by settings.threads event loops, in a closed
// loop or at settings.rate; records as the format asks, then the load's
// summary, and the exit status of the run.
[[noreturn]] void run_load(const RunSettings &settings, const TextBuffer &request_text);

#endif
