// SPDX-License-Identifier: MIT
// The merge of earlier runs' summaries.
#ifndef CLIENT_REPORT_MERGE_H
#define CLIENT_REPORT_MERGE_H

#include "client/records.h"

// --merge (merge.cpp): reads the last summary line of each file of
// settings.merge_files (JSON Lines of earlier load runs, "-" for standard
// input), shows the summary of them all as if they had been one run, and
// ends the run (1 with the reason for a file that cannot be read or merged).
[[noreturn]] void run_merge(const RunSettings &settings);

#endif
