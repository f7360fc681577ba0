#pragma once
// The capability report of `--capabilities`: the configuration features this
// build understands, printed without connecting to anything.

#include <boost/json/object.hpp>

#include <string>

namespace voduzo::main {

// {"mcpCommandPolicyVersion":1,"mcpSqlPolicyVersion":1,"mountPaths":true,
//  "sqlCompletion":true,"version":1}
boost::json::object print_capabilities();

// The report written compactly with its keys in byte order (no line end).
std::string capabilities_line();

}  // namespace voduzo::main
