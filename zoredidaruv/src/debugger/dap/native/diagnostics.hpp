#pragma once
// What a failed or stopped native start-up reports: where it stopped (its
// origin and stage), in what state the pieces were, and what the last native
// event said about the requested program. Each report is one flat JSON
// object of named facts holding only booleans, numbers and strings; keys are
// written in ascending byte order and a later fact replaces an earlier one
// under the same key. Building a report never fails.

#include "zoredidaruv/src/debugger/mod.hpp"

#include "zoredidaruv/src/debugger/dap/native/runtime/state.hpp"
#include "zoredidaruv/src/debugger/protocol.hpp"

#include "base/async/clock.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zoredidaruv::debugger::dap::native::diagnostics {

enum class StartupOrigin : std::uint8_t {
    AttachStartup = 0,
    LaunchStartup = 1,
    NativeOwner = 2,
};

// The steps of an attach start-up in their order, the launch as one step,
// and the running session's steps on its native channel.
enum class StartupStage : std::uint8_t {
    MetadataConnect = 0,
    ProgramLookup = 1,
    TargetLookup = 2,
    HubAuthentication = 3,
    ServerAcquisition = 4,
    BootstrapWrite = 5,
    StartedReceipt = 6,
    StartedValidation = 7,
    TargetRecheck = 8,
    LaunchPreparation = 9,
    NativeRead = 10,
    NativeObserve = 11,
    NativeWrite = 12,
};

std::string_view origin_text(StartupOrigin origin);
std::string_view stage_text(StartupStage stage);
// "Connection", "Authentication", ... "Unknown".
std::string_view category_text(zezuz::ErrorCategory category);

// The facts of a start-up: its failure's category, origin and stage, the
// runtime's phase and state when one exists (read at `clock`'s now), the
// kind of the event concerned, the event's own diagnostics (which win
// over everything else) and whether a module was requested.
boost::json::object startup_diagnostics(zezuz::ErrorCategory category, StartupOrigin origin, StartupStage stage,
                                        const runtime::NativeRuntimeState* state, protocol::NativeEventKind event_kind,
                                        std::optional<boost::json::object> event_diagnostics,
                                        bool requested_module_present, base::async::Clock& clock);

// The facts of one native event about the requested program: console
// messages, compiled views, the context of a stop; nothing for the kinds
// that have none (and for the runtime's kinds without a runtime state).
std::optional<boost::json::object> event_diagnostics(const protocol::NativeEvent& event,
                                                     const runtime::NativeRuntimeState* state, std::string_view library,
                                                     std::string_view program,
                                                     const std::optional<std::string>& requested_module);

// One entry as texts: "true"/"false", a number's JSON text, a string as it is.
std::pair<std::string, std::string> scalar_text(std::string_view key, const boost::json::value& value);
// Every entry, sorted by key.
std::map<std::string, std::string> flat_text(const boost::json::object& diagnostics);

}  // namespace zoredidaruv::debugger::dap::native::diagnostics
