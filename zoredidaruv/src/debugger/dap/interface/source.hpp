#pragma once
// The entry parameters of an ILE RPG program read from its free-form source:
// the procedure that `main` names, the `dcl-pi` ... `end-pi` interface inside
// its `dcl-proc` block, one definition per parameter declaration. Column-bound
// sources are read from column 7; a small, fixed subset of declarations is
// understood and anything else becomes an unsupported definition. A source
// whose entry interface cannot be located unambiguously has none.

#include "zoredidaruv/src/debugger/mod.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace zoredidaruv::debugger::dap::interface::source {

inline constexpr std::size_t kMaxSourceBytes = 1048576;
inline constexpr std::size_t kMaxSourceTokens = 32768;
inline constexpr std::size_t kMaxSourceParameters = 16;

// None when no single entry interface can be trusted; an empty list when the
// main procedure declares no interface. Protocol errors: "source interface
// exceeds budget", "source token budget exceeded", "unterminated source
// literal", "source parameter limit exceeded".
Result<std::optional<std::vector<boost::json::object>>> discover_source_parameters(std::string_view text);

// The tokens of a source (words lower-cased in ASCII, "#literal" for a
// character literal, single other characters), bounded as above.
Result<std::vector<std::string>> source_tokens(std::string_view text);

}  // namespace zoredidaruv::debugger::dap::interface::source
