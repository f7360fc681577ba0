#pragma once
// The data area RETURNCODE in a job's QTEMP, which compilers and scripted
// commands leave behind as evidence of how they ended (*CHAR 400).

#include "host-sim/src/net/host.hpp"
#include "host-sim/src/state/job.hpp"

#include <string>

namespace hostsim::cl {

inline constexpr int kReturnCodeAreaLength = 400;

// Creates QTEMP/RETURNCODE when the job has none and sets its value.
void set_return_code_area(Host& host, const state::Job& job, const std::string& value);

}  // namespace hostsim::cl
