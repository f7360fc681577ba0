#pragma once
// Launch parameters tied to a discovered program interface: a client that
// relies on the interface the debugger found sends only the values; at
// start-up they are combined with the freshly discovered definitions into
// ordinary parameters. Also the probe that tells whether an interface can be
// launched with values alone, the checks of any parameters against an
// interface, and the check of character arguments against the target job's
// CCSID.

#include "zoredidaruv/src/debugger/dap/arguments/arguments.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <vector>

namespace zoredidaruv::debugger::dap::arguments::discovered {

inline constexpr std::size_t kMaxSuppliedBytes = 32768;

// {"mode": "discovered", "values": [...]}: the values, in discovered mode.
Result<LaunchParameters> parse_discovered_values(const boost::json::value& confirmation);

// The definitions a discovered interface gives: the definition members of
// each discovered parameter (its `supported` and `issueCodes`, and a null
// `name`, are left out: they describe the discovery, not the argument).
Result<std::vector<boost::json::object>> discovered_definitions(const boost::json::object& interface);

// Replaces discovered-mode parameters by manual ones made from the supplied
// values and the fresh interface; nothing changes outside discovered mode or
// on error.
Result<void> apply_supplied_values(LaunchParameters& parameters, const boost::json::object& interface);

// Whether the interface can be launched with values alone (placeholder
// values built, parsed and validated; every error dropped).
bool probe_discovered_arguments(const boost::json::object& interface);

}  // namespace zoredidaruv::debugger::dap::arguments::discovered

namespace zoredidaruv::debugger::dap::arguments {

Result<void> validate_discovered_parameters(const LaunchParameters& parameters, const boost::json::object& interface);
Result<void> check_argument_ccsid(const LaunchParameters& parameters, std::uint16_t job_ccsid);
Result<void> check_deferred_character(const DeferredCharacterArgument& deferred, std::uint16_t ccsid);

}  // namespace zoredidaruv::debugger::dap::arguments
