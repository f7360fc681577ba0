#pragma once
// The header of a CL program's source: the PGM statement that names its
// parameters and the DCL statements before the first executable statement.
// `parse_cl_header` takes it as advisory interface information within a
// small bounded profile (every parameter a *CHAR variable of explicit
// length), `cl_declarations` lists the declared variable names. One
// statement reader (comments, quoted strings, + and - continuations) serves
// both; every input is bounded while it is read.

#include "zoredidaruv/src/debugger/mod.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zoredidaruv::debugger::dap::interface::cl_header {

inline constexpr std::string_view kOutsideProfile = "CL header is outside the bounded advisory profile";
inline constexpr std::string_view kContradictsCounts = "CL advisory arguments contradict native counts";
inline constexpr std::string_view kDeclarationsUnavailable = "compiled CL declaration names are unavailable";

// One definition per PGM parameter (type "char", its LEN, by reference, for
// input, no CCSID), checked against the native counts that are given.
Result<std::vector<boost::json::object>> parse_cl_header(std::string_view text, std::optional<std::uint32_t> minimum,
                                                         std::optional<std::uint32_t> maximum);

// The declared variable names ("&NAME"), in declaration order, each once.
Result<std::vector<std::string>> cl_declarations(std::string_view text);

// A header parameter: its CL variable and length, in PGM order.
struct HeaderParameter {
    std::string name;
    std::uint64_t length = 0;
};
std::vector<boost::json::object> header_definitions(const std::vector<HeaderParameter>& parameters);

}  // namespace zoredidaruv::debugger::dap::interface::cl_header
