#pragma once
// The host records that tell where a program's entry interface is described:
// the PCML documents of its modules in an RPII0100 receiver, and the source
// member of its entry module in a PGML0100 bound-module list behind a user
// space's list header. Every offset, count and length is checked against the
// receiver before it is used; receivers come complete from the callers.
// Also the rule that turns the definitions found into the interface's state.

#include "zoredidaruv/src/debugger/dap/interface/interface.hpp"

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zoredidaruv::debugger::dap::interface::discovery {

inline constexpr std::size_t kMaxRpiiBytes = 1048576;
inline constexpr std::size_t kMaxModuleEntries = 1024;

// The entry module's names as the record must show them (upper case).
struct ExpectedProgram {
    std::string_view library;
    std::string_view program;
    std::string_view module;
    std::string_view module_library;
};

// The PCML texts of the module entries that are the expected module, in
// list order (normally none or one), after checking the whole record.
Result<std::vector<std::string>> parse_interface_metadata(ByteSpan receiver, std::uint16_t ccsid,
                                                          const ExpectedProgram& expected);

// Where the entry module's source is, names validated and in upper case.
struct EntryModuleSource {
    std::string library;
    std::string file;
    std::string member;
    friend bool operator==(const EntryModuleSource&, const EntryModuleSource&) = default;
};

// The entry module's recorded source from a bound-module list (the user
// space from its start), or none when the module is not listed or its source
// location is blank.
Result<std::optional<EntryModuleSource>> parse_bound_modules(ByteSpan space, std::uint16_t ccsid,
                                                             const ExpectedProgram& expected);

// Sets `state`, `provenance`, `parameters` and `issueCodes` of the
// interface from the definitions found ("pcml" or "source"); Protocol
// "discovered entry contradicts native parameter count" against the native
// counts.
Result<void> classify_entry_parameters(LaunchInterface& launch, std::vector<boost::json::object> definitions,
                                       std::string_view provenance);

// Protocol "cannot decode PCML CCSID".
ZezuzError pcml_ccsid_error();

}  // namespace zoredidaruv::debugger::dap::interface::discovery
