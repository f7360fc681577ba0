#pragma once
// What the debugger knows of a host program before it is called: the
// object-name rule every explicit host name passes, the bounded readers of
// host metadata receivers, and the launch interface made from a program's
// PGMI0100 record (its model, parameter counts and what can be said about its
// parameters), with the revision that identifies the metadata it came from.
// Pure functions; no host traffic.

#include "zoredidaruv/src/debugger/mod.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zoredidaruv::debugger::dap::interface {

using ByteSpan = std::span<const std::uint8_t>;

inline constexpr std::string_view kInvalidObjectName = "invalid explicit debugger program/library name";

// The text in upper case when it is 1 to 10 bytes, the first an ASCII letter
// or one of # $ @, the others ASCII letters, digits, # $ @ or _; otherwise
// InvalidInput "invalid explicit debugger program/library name".
Result<std::string> validate_object_name(std::string_view text);

// Equal texts when ASCII letters are compared without regard to case.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// The program a launch or attach names.
struct ProgramIdentity {
    std::string library;
    std::string name;
    std::string kind;
    friend bool operator==(const ProgramIdentity&, const ProgramIdentity&) = default;
};

// A program's interface as the launch and the command pipe's description
// see it: the PGMI0100 attribute, the interface object handed to clients,
// whether the program is ILE, and whether the OPM CL preview marked it (its
// parameters then come from an unverified recorded source).
struct LaunchInterface {
    std::string attribute;
    boost::json::object interface;
    bool ile = false;
    bool preview_unverified = false;
};

// The big-endian 32-bit field at `offset`: Protocol "truncated interface
// metadata" past the receiver, "negative interface metadata offset/count"
// with the top bit set.
Result<std::uint32_t> read_metadata_u32(ByteSpan receiver, std::size_t offset);

// `length` bytes at `offset` decoded from `ccsid`, trailing blanks (U+0020)
// removed: Protocol "truncated interface metadata name" past the receiver,
// "invalid interface metadata text" when they do not convert.
Result<std::string> read_metadata_text(ByteSpan receiver, std::size_t offset, std::size_t length,
                                       std::uint16_t ccsid);

inline constexpr std::string_view kInvalidPgmi = "invalid PGMI0100 debug interface metadata";

// The launch interface of a PGMI0100 receiver for the expected library and
// program (object names in upper case); every refusal is Protocol "invalid
// PGMI0100 debug interface metadata".
Result<LaunchInterface> build_launch_interface(ByteSpan receiver, std::uint16_t ccsid, std::string_view library,
                                               std::string_view program);

// True only when `minimumParameters` and `maximumParameters` are both JSON
// integers equal to 0.
bool entry_has_no_parameters(const boost::json::object& interface);
// Whether an interface allows a launch without arguments: both counts
// present, no parameters, and state "unavailable" (minimum null or 0, maximum
// null or below 65,536) or "knownZero" (minimum 0 and maximum 0, or maximum
// null or below 65,536 when the provenance is "pcml" or "source").
bool is_consistent_discovery(const boost::json::object& interface);
// An OPM CL program the preview marked.
bool is_clp_attribute(const LaunchInterface& launch);
// An ILE CL program.
bool is_ile_cl_attribute(const LaunchInterface& launch);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const ByteSpan> pieces);
// Folds host bytes into `snapshotRevision`: the digest of the current value's
// bytes (when it is a text) followed by `bytes`.
void renew_snapshot_revision(boost::json::object& interface, ByteSpan bytes);

}  // namespace zoredidaruv::debugger::dap::interface
