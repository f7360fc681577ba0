#pragma once
// What the agent configuration operations share: the action named on the
// command line and the outcome codes they print ("installed",
// "config-changed", ...). An outcome is a handled result, never an error.

#include <string>

namespace quovanta::installer {

enum class AgentAction { Install, Remove };

// The outcome code, lower-case words joined by "-".
using AgentConfigOutcome = std::string;

// The connector's entry key in both agents' configurations.
inline constexpr const char* kMountSqlEntry = "quovanta_mount_sql";

}  // namespace quovanta::installer
