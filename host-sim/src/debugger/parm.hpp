#pragma once
// The entry parameters of a CALL as the called program receives them, from
// the PARM text of a start request: X'...' as its bytes, 'text' in the job's
// CCSID padded with blanks to 32 bytes (as CL passes a short literal),
// ('text' (*CHAR n)) padded or refused at n bytes, a number as packed
// decimal (15, 5).

#include "host-sim/src/wire/bytes.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace hostsim::debugger {

struct ParmError {
    std::string id;
    std::string text;
};

std::expected<std::vector<wire::Bytes>, ParmError> entry_parameters(std::string_view parm_text, std::uint32_t ccsid);

// Undoes the doubling of apostrophes that a text nested in a quoted string
// carries; fails on a lone apostrophe.
std::expected<std::string, ParmError> undouble_quotes(std::string_view text);

}  // namespace hostsim::debugger
