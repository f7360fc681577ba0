#pragma once
// A compile run so that its diagnostics can be placed on the lines of the
// compiled member: in sessions of its own it prepares the member and a
// private event file, runs the compile command unchanged, exports the event
// file (and a precompiler's generated input) to stream files, reads, removes
// and decodes them, and cleans up every host object it made. A command or
// member it cannot locate runs as an evidence command instead. Whatever goes
// wrong after the compile ran keeps the observed command outcome and only
// weakens the locations; an error means the compile's run was not observed.

#include "rudiv/src/compile_diagnostics/locations.hpp"
#include "rudiv/src/one_shot/run.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace rudiv::one_shot::diagnostics {

struct LocatedCompileOutcome {
    CommandOutcome command;
    compile_diagnostics::DiagnosticLocations locations;
};

boost::asio::awaitable<zezuz::Result<LocatedCompileOutcome>> locate_compile_diagnostics(
    OperationState& state, std::string command, std::optional<MemberIdentity> member,
    qsys::LibraryEnvironment libraries,
    const compile_diagnostics::EventDecoders& decoders = compile_diagnostics::built_in_decoders());

}  // namespace rudiv::one_shot::diagnostics
