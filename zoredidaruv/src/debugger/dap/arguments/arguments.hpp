#pragma once
// The `launch` and `attach` requests of a DAP client turned into what native
// start-up takes: the program, module, view, library list and the confirmed
// entry parameters, each argument encoded into the exact bytes the program
// receives. The contract is strict: every key of the `zezuz` block is
// checked, unknown keys are refused, and options the debugger does not
// implement must carry the one value it does. Argument values may be
// confidential: every encoding, supplied value and rendering is wiped before
// its memory is released. Pure functions: no host traffic.

#include "zoredidaruv/src/debugger/mod.hpp"

#include "zoredidaruv/src/debugger/dap/native/object_identity.hpp"

#include "base/secure_buffer.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zoredidaruv::debugger::dap::arguments {

// The parameter types the debugger encodes, in the order clients are shown them.
inline constexpr std::array<std::string_view, 6> kParameterTypeNames = {"int16",        "int32",        "char",
                                                                        "packedDecimal", "zonedDecimal", "varchar"};

inline constexpr std::size_t kMaxParameters = 16;
inline constexpr std::size_t kMaxArgumentBytes = 8192;
inline constexpr std::size_t kMaxRenderedArguments = 511;

// A fixed character argument whose CCSID is the target job's, known only at
// start-up; it reaches the host as a character literal the job converts.
struct DeferredCharacterArgument {
    base::SecureString text;
    std::uint64_t width = 0;
};

// The confirmed entry parameters. Mode: discovered when `supplied` is
// present, confirmed-none when the lists are empty, manual otherwise.
struct LaunchParameters {
    // The definition objects as confirmed, in position order.
    std::vector<boost::json::object> definitions;
    // One entry per position; empty for a deferred character argument.
    std::vector<base::SecureBuffer> encoded;
    std::vector<std::optional<DeferredCharacterArgument>> deferred;
    // Discovered mode: the values, in position order.
    std::optional<std::vector<base::SecureString>> supplied;
    // 0 for none; 1 in discovered mode; in manual mode 1 when a parameter is
    // not int32.
    std::uint8_t declared = 0;

    bool discovered() const { return supplied.has_value(); }
};

// The confirmation object (`parameters` of a launch) in confirmed-none or
// manual mode; `allow_deferred` lets a char definition without a CCSID wait
// for the job's.
Result<LaunchParameters> parse_launch_parameters(const boost::json::value& confirmation, bool allow_deferred);

// The encoded arguments as one CL parameter text: X'hex' items, deferred
// characters as ('text' (*CHAR width)), separated by one space.
base::SecureString render_declared_arguments(const LaunchParameters& parameters);

struct LaunchEnvironment {
    std::optional<std::string> current_library;
    std::optional<std::vector<std::string>> library_list;
};

struct LaunchArguments {
    std::string library;
    std::string name;
    std::optional<std::string> module;
    LaunchParameters parameters;
    LaunchEnvironment environment;
    std::int32_t request_seq = 0;
};

// A `launch` request (its message object, already validated as a DAP
// request) as LaunchArguments.
Result<LaunchArguments> parse_launch_arguments(const boost::json::object& request);

// The declared arguments fit a launch: nothing to measure in discovered
// mode; otherwise their rendering is at most 511 bytes.
Result<void> bounded_declared_arguments(const LaunchArguments& launch);

enum class CompiledViewPreference : std::uint8_t { Source = 0, Auto = 1, Listing = 2 };

// Absent or "source", "auto", "listing"; else InvalidInput "unsupported
// compiled view preference".
Result<CompiledViewPreference> parse_view_preference(const boost::json::value* view_kind);

struct AttachArguments {
    std::string library;
    std::string name;
    // NUMBER/USER/NAME, upper case.
    std::string job;
    std::optional<std::string> module;
    std::int32_t request_seq = 0;
    native::NativeObjectKind kind = native::NativeObjectKind::Program;
    CompiledViewPreference view = CompiledViewPreference::Source;
};

Result<AttachArguments> parse_attach_arguments(const boost::json::object& request);

// ---- key sets and small readers of the argument objects ----

bool is_definition_key(std::string_view key);
bool has_unknown_definition_key(const boost::json::object& definition);
bool has_unknown_attach_key(const boost::json::object& zezuz);
std::optional<std::string_view> first_unknown_program_key(const boost::json::object& program);
bool has_unknown_job_key(const boost::json::object& job);
// validate_object_name of a JSON string; else InvalidInput "explicit attach
// system name is required".
Result<std::string> attach_system_name(const boost::json::value* value);
// The text of `key`; else InvalidInput "attach job components must be strings".
Result<std::string> attach_job_field(const boost::json::object& job, std::string_view key);
ZezuzError qualified_job_error();
// Connection "native preparation exchange deadline exceeded".
ZezuzError exchange_deadline_error();

// ---- helpers shared by the encoders ----

// The number of Unicode scalar values of a UTF-8 text.
std::uint64_t character_count(std::string_view text);
// The text converted to `ccsid` in a wiped buffer; none when it does not convert.
std::optional<base::SecureBuffer> encode_wiped(std::string_view text, std::uint16_t ccsid);
// Overwrites the texts of the `value` members of a confirmation's values.
void wipe_value_texts(boost::json::object& confirmation);

// True for a JSON integer (not a fraction).
bool is_integer(const boost::json::value* value);
std::optional<std::int64_t> integer_value(const boost::json::value* value);

}  // namespace zoredidaruv::debugger::dap::arguments
