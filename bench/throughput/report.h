// The figures as tables: one column per run, one line per sweep step.
#pragma once

#include <vector>

#include "throughput/run.h"

namespace throughput {

// One column per run; failed runs and the runs' notes below the table.
void printTable(const Options& opt, const std::vector<RunResult>& all);
// One line for a sweep step.
void printStep(const RunResult& r);
// The highest rate without loss of each target.
void printSweep(const std::vector<SweepResult>& results);

}  // namespace throughput
