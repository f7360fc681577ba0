#pragma once
// Breakpoints set in an editor on a source member opened from the drive
// instead of in the compiled source tab. Such a `setBreakpoints` request
// names its document and carries, under `arguments.zezuz.mountedSnapshot`,
// the identity of the mount and the document and the document's text (or
// why none can be given). The debugger never guesses a mapping: the points
// go onto the program's one compiled SOURCE view only when the document's
// text equals that view's text line for line, every point is a whole line
// and the document is not modified; otherwise every point is answered
// unverified with a sentence telling the user what to do.
//
// One editor owns a compiled source's breakpoints at a time: the compiled
// source tab or one mounted editor. A mounted request is admitted into the
// runtime's single deferred replacement, which waits for busy inspections
// and for the read of the view's text, then writes through the compiled
// source transaction and is answered on the document. Owner task only.

#include "zoredidaruv/src/debugger/mod.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zoredidaruv::debugger::protocol {
struct SourceEvent;
}  // namespace zoredidaruv::debugger::protocol

namespace zoredidaruv::debugger::dap::native::runtime {
struct NativeRuntimeState;
}  // namespace zoredidaruv::debugger::dap::native::runtime

namespace zoredidaruv::debugger::dap::native::runtime::breakpoints::mounted {

inline constexpr std::size_t kMaxSnapshotText = 262144;

// Two requests come from the same editor when all three texts are equal.
struct EditorIdentity {
    std::string mount_instance;
    std::string document_uri;
    std::string path;
    friend bool operator==(const EditorIdentity&, const EditorIdentity&) = default;
};

// Who owns a compiled source's breakpoints: a mounted editor, or the
// compiled source tab when there is no editor.
using BreakpointOwner = std::optional<EditorIdentity>;

struct MountedSnapshot {
    EditorIdentity identity;
    // Absent when the editor said why it cannot give one.
    std::optional<std::string> text;
};

// The one mounted request admitted and not yet carried out.
struct DeferredReplacement {
    EditorIdentity editor;
    std::optional<std::string> text;
    base::async::TimePoint deadline{};
    // The editor's request rewritten onto the compiled view.
    boost::json::object request;
    std::int32_t source = 0;
    // The read of the view's text for this replacement failed on its data.
    bool read_failed = false;
    // The editor removes all its breakpoints.
    bool clears = false;
};

// A setBreakpoints answer still to complete: on the mounted document
// (`source` is what every breakpoint shows) or, without `source`, from the
// compiled tab, whose clearing answer releases the ownership.
struct MountedRequestEntry {
    std::optional<boost::json::object> source;
    std::int32_t source_reference = 0;
    bool clears = false;
};

// The request's mounted options; none for a plain request. InvalidInput
// with the refusal text of the first rule broken.
Result<std::optional<MountedSnapshot>> parse_mounted_options(const boost::json::object& request);

// The request on the compiled view `reference`: without the mounted
// options, its `source` the view's, without `sourceModified` when `clears`.
Result<boost::json::object> rebind_request_source(const NativeRuntimeState& state, const boost::json::object& request,
                                                  std::int32_t reference, bool clears);

// Success with every requested breakpoint unverified and one message.
Result<boost::json::object> unverified_response(const NativeRuntimeState& state, const boost::json::object& request,
                                                std::string_view message);

// `setBreakpoints` as the dispatcher admits it: the compiled tab's request
// with its ownership recorded, or a mounted request admitted and carried
// as far as it can go now.
base::async::Awaitable<Result<std::vector<boost::json::object>>> set_breakpoints_request(
    NativeRuntimeState& state, const boost::json::object& request);

// Carries the deferred replacement on: nothing while it waits (busy
// inspections, the view's text being read), else its answers.
base::async::Awaitable<Result<std::vector<boost::json::object>>> replace_mounted_breakpoints(
    NativeRuntimeState& state);

// Whether a replacement or the read of its text is open.
bool replacement_open(const NativeRuntimeState& state);

// A page of the view's text read for the replacement; false when the page
// is not the replacement's.
Result<bool> apply_mounted_source_page(NativeRuntimeState& state, const protocol::SourceEvent& event);

// Completes every setBreakpoints answer of the list that has an entry:
// the document as each breakpoint's source, the binding note, the release
// of the ownership after a clear.
Result<std::vector<boost::json::object>> answer_set_breakpoints(NativeRuntimeState& state,
                                                                std::vector<boost::json::object> messages);

// At least one breakpoint verified, with `id` and `line` from 1 to 2,147,483,647.
bool any_breakpoint_verified(const boost::json::array& breakpoints);

inline constexpr std::string_view kCannotMapMessage =
    "Mounted source or breakpoint shape cannot map exactly to a complete unchanged native SOURCE; use whole-line "
    "breakpoints in the compiled source tab or recompile.";
inline constexpr std::string_view kOwnedElsewhereMessage =
    "Another editor owns this source's breakpoints; clear them there first.";
inline constexpr std::string_view kNothingOwnedMessage = "No breakpoint set is owned by this editor.";
inline constexpr std::string_view kNoUniqueSourceMessage =
    "Mounted breakpoints require one unambiguous compiled SOURCE in the configured target/module.";
inline constexpr std::string_view kValidatingMessage = "Another editor is validating this compiled source.";
inline constexpr std::string_view kSupersededByNewerMessage =
    "This unsent breakpoint replacement was superseded by a newer request.";
inline constexpr std::string_view kSupersededByControlMessage =
    "This unsent breakpoint replacement was superseded by execution control.";

}  // namespace zoredidaruv::debugger::dap::native::runtime::breakpoints::mounted
