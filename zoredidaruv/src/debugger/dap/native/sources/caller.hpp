#pragma once
// The compiled views of a program that called the debugged one, reported
// with a stop that returned into it: which entries of such an inventory may
// join the session's sources (admitted by the session's view preference,
// well formed, never replacing a registered view, and new only for the
// program the stack verified as the caller), and their registration with
// the `loadedSource` events that announce them.

#include "zoredidaruv/src/debugger/dap/native/sources.hpp"

#include <boost/json/object.hpp>

#include <vector>

namespace zoredidaruv::debugger::dap::native::sources::caller {

inline constexpr std::size_t kMaxCallerInventory = 768;

// The verified caller of the stack.
struct VerifiedCaller {
    std::string library;
    std::string program;
    std::uint32_t kind = 0;
};

// The entries to keep, in inventory order; the registry is not changed.
Result<std::vector<ProgramViewRow>> select_caller_sources(const CompiledSources& sources,
                                                          const std::vector<ProgramViewRow>& inventory,
                                                          const VerifiedCaller& caller);

// The entries whose view name has no registered source.
std::vector<ProgramViewRow> retain_unregistered_sources(const CompiledSources& sources,
                                                        std::vector<ProgramViewRow> entries);

// Registers the new caller views under fresh references and returns one
// `loadedSource` event per new source, in ascending reference order.
Result<std::vector<boost::json::object>> announce_caller_sources(CompiledSources& sources,
                                                                 const std::vector<ProgramViewRow>& inventory,
                                                                 const VerifiedCaller& caller);

}  // namespace zoredidaruv::debugger::dap::native::sources::caller
