#pragma once
// `voduzo-mount --library-copy`: the tool mode's entry. It reads its
// environment in a fixed order, runs one of the two probes (refresh a copy
// destination on the source mount's drive, or show the selection behind the
// copy ticket) or the copy session, and writes the error line of a failed run.

#include "mount/src/main/args.hpp"
#include "mount/src/tool_lines/request_lines.hpp"

#include "base/error.hpp"
#include "base/secure_buffer.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace voduzo::library_copy {

// The variable's text; "Missing <name>" when it is absent, empty or not UTF-8.
base::Result<std::string> required_env(std::string_view name);

// Writes one message line to standard output.
base::Result<void> write_message(const boost::json::object& message);

// The tool mode. `source_password` is ZEZUZ_PASSWORD as the program took it
// from its environment at start (none when it was not set). The error, after
// its error line was written, is for the start-up code to report.
base::Result<void> run(const main::Args& args, std::optional<base::SecureString> source_password);

}  // namespace voduzo::library_copy
