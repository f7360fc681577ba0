#pragma once
// Breakpoints set in a source member an editor opened from the mounted
// drive rather than in the compiled source tab. The debugger never guesses
// a mapping between the document and the program: the breakpoints are
// placed on the compiled SOURCE view only when the document's text equals
// the view's line for line, the breakpoints are whole lines and the
// document is unmodified; otherwise every breakpoint is answered unverified
// with what to do. One editor owns a compiled source's breakpoints at a
// time; at most one mounted replacement waits, and a newer request of the
// same editor supersedes it. Owner task only.

#include "zoredidaruv/src/debugger/mod.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zoredidaruv::debugger::dap::native::runtime {
struct NativeRuntimeState;
}  // namespace zoredidaruv::debugger::dap::native::runtime

namespace zoredidaruv::debugger::dap::native::runtime::breakpoints::mounted {

struct EditorIdentity {
    std::string mount_instance;
    std::string document_uri;
    std::string path;
    friend bool operator==(const EditorIdentity&, const EditorIdentity&) = default;
};
// None: the compiled source tab.
using BreakpointOwner = std::optional<EditorIdentity>;

struct MountedSnapshot {
    EditorIdentity editor;
    std::optional<std::string> text;
    std::int32_t document_version = 0;
};

// A `setBreakpoints` answer to complete for its request.
struct MountedRequestEntry {
    std::optional<boost::json::object> source;
    std::int32_t source_reference = 0;
    bool clears = false;
};

// The one mounted replacement admitted and not yet carried out.
struct DeferredBreakpointReplacement {
    MountedSnapshot snapshot;
    base::async::TimePoint deadline{};
    // Rebound to the compiled source.
    boost::json::object request;
    std::int32_t source_reference = 0;
    bool mounted_read_failed = false;
    bool clears = false;
};

inline constexpr std::size_t kMaxMountedText = 262144;

inline constexpr std::string_view kOwnedElsewhere =
    "Another editor owns this source's breakpoints; clear them there first.";
inline constexpr std::string_view kNotMappable =
    "Mounted source or breakpoint shape cannot map exactly to a complete unchanged native SOURCE; use whole-line "
    "breakpoints in the compiled source tab or recompile.";

// Not mounted (none), the snapshot, or the InvalidInput refusal of its options.
Result<std::optional<MountedSnapshot>> parse_mounted_options(const boost::json::object& request);

// `setBreakpoints`, mounted or from the compiled source tab, with the ownership of its source.
base::async::Awaitable<Result<std::vector<boost::json::object>>> set_breakpoints_request(
    NativeRuntimeState& state, const boost::json::object& request);

// Carries a deferred replacement as far as it can; the owner runs it again
// while one waits.
base::async::Awaitable<Result<std::vector<boost::json::object>>> replace_mounted_breakpoints(NativeRuntimeState& state);

// Completes the `setBreakpoints` answers of mounted requests (their
// documents' source and binding) and releases a cleared source's owner.
Result<std::vector<boost::json::object>> answer_set_breakpoints(NativeRuntimeState& state,
                                                                std::vector<boost::json::object> messages);

// Success with every requested breakpoint unverified and the message.
Result<boost::json::object> unverified_response(const NativeRuntimeState& state, const boost::json::object& request,
                                                std::string_view message);

// The request with the compiled Source of the reference instead of the document, without its options.
Result<boost::json::object> rebind_request_source(const NativeRuntimeState& state, const boost::json::object& request,
                                                  std::int32_t source_reference, bool drop_source_modified);

}  // namespace zoredidaruv::debugger::dap::native::runtime::breakpoints::mounted
