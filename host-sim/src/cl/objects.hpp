#pragma once
// Object lookups shared by commands and programs: *LIBL / *CURLIB / QTEMP
// resolution for one job.

#include "host-sim/src/net/host.hpp"
#include "host-sim/src/state/job.hpp"

#include <optional>
#include <string>

namespace hostsim::cl {

// The library key that holds `name` of `type` for a job: explicit libraries
// (QTEMP mapped to the job's own), *CURLIB, or the first *LIBL entry holding
// it. std::nullopt when the object is nowhere.
std::optional<std::string> locate(Host& host, const state::Job& job, const std::string& library,
                                  const std::string& name, const std::string& type);

// The library key a new object goes into (*CURLIB: the current library or QGPL).
std::string target_library(const state::Job& job, const std::string& library);

// A library key as users see it (the job's QTEMP key shows as QTEMP).
std::string shown(const std::string& library_key);

}  // namespace hostsim::cl
