/*
 * Builds the report from a fixed list of keys and serializes it with the sorting writer, so the
 * line's text is the same on each call.
 */
#include "mount/src/main/capabilities.hpp"

#include "base/json/writer.hpp"

namespace voduzo::main {

boost::json::object print_capabilities() {
    return {{"version", 1},
            {"mountPaths", true},
            {"mcpCommandPolicyVersion", 1},
            {"sqlCompletion", true},
            {"mcpSqlPolicyVersion", 1}};
}

std::string capabilities_line() {
    // Constants only: writing them cannot fail.
    return base::json::write_sorted(print_capabilities()).value_or(std::string());
}

}  // namespace voduzo::main
