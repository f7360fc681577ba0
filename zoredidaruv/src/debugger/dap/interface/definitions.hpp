#pragma once
// The parameter definition every description of a program's entry produces
// (PCML, RPG source, CL header): one JSON object per parameter with its
// position, name, type, sizes, passing, usage and CCSID, and whether the
// debugger can pass it (`supported`) or why not (`issueCodes`). The debugger
// passes parameters by reference, for input, in the types it encodes; the
// builders never fail and record what they cannot accept.

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zoredidaruv::debugger::dap::interface {

inline constexpr std::string_view kTypeUnresolved = "parameter_type_unresolved";
inline constexpr std::string_view kAbiUnsupported = "parameter_abi_unsupported";
inline constexpr std::string_view kByteLengthUnresolved = "parameter_byte_length_unresolved";
inline constexpr std::string_view kEncodingUnresolved = "parameter_encoding_unresolved";
inline constexpr std::string_view kEncodingUnsupported = "parameter_encoding_unsupported";
inline constexpr std::string_view kShapeUnsupported = "parameter_shape_unsupported";
inline constexpr std::string_view kDeclarationUnsupported = "parameter_declaration_unsupported";
inline constexpr std::string_view kCcsidDynamicUnsupported = "parameter_ccsid_dynamic_unsupported";

using OptionalText = std::optional<std::string>;

boost::json::object build_parameter_definition(std::uint64_t position, const OptionalText& name,
                                               const OptionalText& type, std::optional<std::uint64_t> byte_length,
                                               const OptionalText& passing, const OptionalText& usage,
                                               std::optional<std::uint16_t> ccsid);

boost::json::object build_varchar_definition(std::uint64_t position, const OptionalText& name,
                                             std::optional<std::uint64_t> capacity,
                                             std::optional<std::uint64_t> prefix, const OptionalText& passing,
                                             const OptionalText& usage, std::optional<std::uint16_t> ccsid);

boost::json::object build_decimal_definition(std::uint64_t position, const OptionalText& name, const std::string& type,
                                             std::optional<std::uint64_t> digits, std::optional<std::uint64_t> scale,
                                             const OptionalText& passing, const OptionalText& usage);

// A definition whose declaration the reader could not accept: `supported`
// false and `issueCodes` exactly [code].
void mark_unsupported(boost::json::object& definition, std::string_view code);

}  // namespace zoredidaruv::debugger::dap::interface
