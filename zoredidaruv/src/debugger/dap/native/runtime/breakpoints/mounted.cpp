/*
 * Decides whether breakpoints set in an editor on a mounted document may go onto the program's
 * compiled SOURCE view, and completes the answers sent back. A request without mounted options
 * goes to the compiled tab path, which records ownership and writes at once. A mounted one is
 * validated, given a target view and parked in the single deferred slot of the runtime state. The
 * replacement step is called repeatedly: it waits, reads the view's text page by page, compares,
 * then writes or answers unverified. The maps of owners and of open requests in that state tie a
 * later answer to its editor, so entries are recorded before a write and erased when it fails.
 */
#include "zoredidaruv/src/debugger/dap/native/runtime/breakpoints/mounted.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/arguments/arguments.hpp"
#include "zoredidaruv/src/debugger/dap/message/message.hpp"
#include "zoredidaruv/src/debugger/dap/native/responses.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/breakpoints.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/breakpoints/transaction.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/inspections.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/runtime.hpp"
#include "zoredidaruv/src/debugger/dap/native/sources/pages.hpp"
#include "zoredidaruv/src/debugger/dap/native/writes.hpp"
#include "zoredidaruv/src/debugger/try.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace zoredidaruv::debugger::dap::native::runtime::breakpoints::mounted {

namespace json = boost::json;
using base::async::Awaitable;
using Messages = std::vector<json::object>;

namespace {

constexpr std::size_t kMaxUriBytes = 8192;
constexpr std::size_t kMaxPathBytes = 4096;
// The accepted reasons for giving no text. They are checked for membership only; which one was
// sent is not kept, since an absent text is all that the later steps look at.
constexpr std::array<std::string_view, 4> kUnavailableReasons = {"dirty", "closed", "oversized", "unavailable"};
constexpr std::array<std::string_view, 4> kUnavailableKeys = {"contractVersion", "mountInstance", "documentUri",
                                                              "unavailable"};
constexpr std::array<std::string_view, 5> kTextKeys = {"contractVersion", "mountInstance", "documentUri", "text",
                                                       "documentVersion"};

// Exactly 32 hexadecimal digits in either case. The lambda takes unsigned char because
// std::isxdigit is undefined for negative values, which a plain char could hold for non-ASCII
// bytes.
bool is_mount_instance(const json::value* value) {
    if (!value || !value->is_string()) return false;
    const auto text = std::string_view(value->get_string());
    return text.size() == 32 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

bool is_document_uri(const json::value* value) {
    if (!value || !value->is_string()) return false;
    const auto text = std::string_view(value->get_string());
    return text.size() >= 8 && text.size() <= kMaxUriBytes && text.starts_with("file:///") &&
           !message::has_control_character(text) && text.find_first_of("?#") == std::string_view::npos;
}

bool is_document_path(const json::value* value) {
    if (!value || !value->is_string()) return false;
    const auto text = std::string_view(value->get_string());
    return !text.empty() && text.size() <= kMaxPathBytes && !message::has_control_character(text);
}

// An empty string passes, because an empty document is still a text that can be compared. A NUL
// byte anywhere refuses the text, and the size limit is in bytes.
bool is_snapshot_text(const json::value* value) {
    if (!value || !value->is_string()) return false;
    const auto text = std::string_view(value->get_string());
    return text.size() <= kMaxSnapshotText && text.find('\0') == std::string_view::npos;
}

// Keys in a JSON object are unique, so N members that all occur in a list of N names means exactly
// that list: nothing missing and nothing extra. With the four unavailable keys, an object that
// also carries `text` has five members and fails on size alone.
template <std::size_t N>
bool keys_within(const json::object& object, const std::array<std::string_view, N>& keys) {
    return object.size() == N && std::all_of(object.begin(), object.end(), [&](const auto& member) {
               return std::find(keys.begin(), keys.end(), std::string_view(member.key())) != keys.end();
           });
}

// A missing `breakpoints` counts as a clear just like an empty array. A value of another type is
// not a clear; on the mounted path valid_mounted_set has refused it before this is asked.
bool is_clearing(const json::object& arguments) {
    const auto* requested = arguments.if_contains("breakpoints");
    return !requested || (requested->is_array() && requested->get_array().empty());
}

// `breakpoints` absent, or an array of at most 128 objects with a valid line.
bool valid_mounted_set(const json::object& arguments) {
    const auto* requested = arguments.if_contains("breakpoints");
    if (!requested) return true;
    if (!requested->is_array() || requested->get_array().size() > kMaxRequestedBreakpoints) return false;
    return std::all_of(requested->get_array().begin(), requested->get_array().end(), [](const json::value& element) {
        return element.is_object() && is_line_value(element.get_object().if_contains("line"));
    });
}

// The mere presence of `column` counts, whatever its value, because a mounted point is mapped by
// whole lines only.
bool any_column(const json::object& arguments) {
    const auto* requested = arguments.if_contains("breakpoints");
    if (!requested || !requested->is_array()) return false;
    return std::any_of(requested->get_array().begin(), requested->get_array().end(), [](const json::value& element) {
        return element.is_object() && element.get_object().contains("column");
    });
}

// Only a boolean true marks the source modified; an absent member or a value of another type reads
// as unmodified.
bool source_modified(const json::object& arguments) {
    const auto* modified = arguments.if_contains("sourceModified");
    return modified && modified->is_bool() && modified->get_bool();
}

// The one compiled SOURCE view of the configured program and module.
std::optional<std::int32_t> unique_source_view(const NativeRuntimeState& state) {
    // An empty result means either no match or more than one: the second match ends the search, so
    // one of several views is never picked by order. The module filter applies only when a module
    // was requested.
    std::optional<std::int32_t> found;
    for (const auto& [reference, source] : state.sources.sources) {
        if (source.view.view_kind != sources::kSourceView) continue;
        if (state.requested_module && source.view.module != *state.requested_module) continue;
        if (found) return std::nullopt;
        found = reference;
    }
    return found;
}

// The first source, by reference, that this editor owns.
std::optional<std::int32_t> owned_by(const NativeRuntimeState& state, const EditorIdentity& editor) {
    // Entries holding an empty owner belong to the compiled tab and are passed over, so this finds
    // sources held by a mounted editor only.
    for (const auto& [reference, owner] : state.breakpoint_owners)
        if (owner && *owner == editor) return reference;
    return std::nullopt;
}

Result<Messages> one_unverified(const NativeRuntimeState& state, const json::object& request,
                                std::string_view message) {
    DEBUGGER_TRY(response, unverified_response(state, request, message));
    return one_message(std::move(*response));
}

// While one of these is outstanding the deferred replacement stays parked, so that its own text
// read or write does not start in the middle of another inspection.
bool inspection_busy(const NativeRuntimeState& state) {
    return state.pending_evaluation || state.evaluated_inspection.read ||
           state.locals_selection.pending_inspection || state.pending_source_request;
}

// Handles a plain request. Ownership is recorded only when the request names a compiled source the
// session knows; a request on anything else goes straight to set_breakpoints and leaves the owner
// map alone.
Awaitable<Result<Messages>> compiled_tab_request(NativeRuntimeState& state, const json::object& request,
                                                 const json::object& arguments) {
    const auto* source = arguments.if_contains("source");
    const auto reference = source && source->is_object()
                               ? arguments::integer_value(source->get_object().if_contains("sourceReference"))
                               : std::nullopt;
    // The range is tested before the narrowing cast. A reference of 2147483648 would not fit an
    // int32 and could otherwise be taken for a different source.
    const bool bound = reference && *reference > 0 && *reference <= std::numeric_limits<std::int32_t>::max() &&
                       sources::find_source(state.sources, static_cast<std::int32_t>(*reference));
    if (!bound) {
        auto unbound = set_breakpoints(state, request);
        co_return co_await std::move(unbound);
    }
    const auto key = static_cast<std::int32_t>(*reference);
    const auto owner = state.breakpoint_owners.find(key);
    // The owner map has three cases: no entry means unclaimed, an entry with an empty optional
    // means the compiled tab, and an entry with an identity means a mounted editor. Only the last
    // refuses the tab.
    if (owner != state.breakpoint_owners.end() && owner->second)
        co_return one_unverified(state, request, kOwnedElsewhereMessage);
    // A second set for a source whose write is still out is refused, not queued. If the tab also
    // reports the source modified, the request in flight is first recorded as superseded.
    if (state.breakpoint_write && state.breakpoint_write->source == key) {
        if (source_modified(arguments)) {
            state.superseded_breakpoint_requests[key] = state.breakpoint_write->request_seq;
            regroup_entries(state, key);
        }
        co_return std::unexpected(
            conflict_error("the previous native mutation must settle before replacing its editor set"));
    }
    const bool clearing = is_clearing(arguments);
    // Taken before the assignment below, which creates the tab's entry. Later it would no longer
    // tell a tab that already owned the source from one claiming it with this request.
    const bool owned_before = owner != state.breakpoint_owners.end();
    state.breakpoint_owners[key] = std::nullopt;
    const auto seq = request_seq_of(request);
    // Recorded before the write so that answer_set_breakpoints can find it by request number. The
    // empty first field says the answer's breakpoints keep the source they already have.
    state.mounted_requests[seq] = MountedRequestEntry{std::nullopt, key, clearing};
    // A clear from the tab that owns the source is never refused for a
    // modified document: removing points needs no text.
    json::object plain = request;
    if (clearing && owned_before) {
        if (auto* copy = plain["arguments"].if_object()) copy->erase("sourceModified");
    }
    auto placing = set_breakpoints(state, plain);
    auto placed = co_await std::move(placing);
    if (!placed) {
        // Without this the entry of a failed request would stay and could be matched by a later
        // answer that carries the same number.
        state.mounted_requests.erase(seq);
        pending_entry(state, key);
    }
    co_return placed;
}

// Admission runs from cheap refusals to state changes: the shape of the set, the phase, the target
// view, its owner, a write in flight, and last the deferred slot. Only a request that passes them
// all takes ownership and is parked, so the order of the checks decides which refusal the editor
// sees.
Awaitable<Result<Messages>> mounted_request(NativeRuntimeState& state, const json::object& request,
                                            const json::object& arguments, MountedSnapshot snapshot) {
    // Refers into the by-value snapshot, which lives in the coroutine frame. Only the text is
    // moved out of the snapshot further down, so the identity stays intact for the comparisons and
    // copies.
    const auto& me = snapshot.identity;
    const auto held = owned_by(state, me);
    if (!valid_mounted_set(arguments)) {
        if (held) regroup_entries(state, *held);
        co_return std::unexpected(invalid_input_error("invalid mounted breakpoint set"));
    }
    if (!breakpoint_updates_allowed(state))
        co_return std::unexpected(conflict_error("mounted breakpoint update cannot run in this phase"));
    const bool clearing = is_clearing(arguments);
    std::int32_t key = 0;
    // A clear goes to the source this editor holds and needs no unique view; a set goes to the
    // unique view. If the editor holds source 3 and a second matching SOURCE, 7, is loaded, a
    // clear still reaches 3 while a new set is answered with kNoUniqueSourceMessage.
    if (clearing) {
        if (!held) co_return one_unverified(state, request, kNothingOwnedMessage);
        key = *held;
    } else {
        const auto unique = unique_source_view(state);
        if (!unique) {
            if (held) regroup_entries(state, *held);
            co_return one_unverified(state, request, kNoUniqueSourceMessage);
        }
        key = *unique;
    }
    // Points, a write or an untrusted state nobody claimed belong to the tab.
    if (!state.breakpoint_owners.contains(key) && !breakpoint_entry_state(state, key))
        state.breakpoint_owners[key] = std::nullopt;
    // Comparing the optional owner with an identity makes an empty owner unequal too, so ownership
    // by the compiled tab refuses the mounted editor just as another editor's does.
    if (const auto owner = state.breakpoint_owners.find(key);
        owner != state.breakpoint_owners.end() && owner->second != me)
        co_return one_unverified(state, request, kOwnedElsewhereMessage);
    // A write in flight on any source blocks admission, but only one on the same source is marked
    // as superseded by this request.
    if (state.breakpoint_write) {
        if (state.breakpoint_write->source == key) {
            state.superseded_breakpoint_requests[key] = state.breakpoint_write->request_seq;
            regroup_entries(state, key);
        }
        co_return std::unexpected(conflict_error("native breakpoint mutation is already pending"));
    }
    Messages messages;
    // The slot holds one replacement. The same editor may replace its own: the older request is
    // answered unverified at once and that answer goes first in the list. A different editor is
    // turned away and the waiting request stays untouched.
    if (auto& waiting = state.deferred_breakpoint_replacement) {
        if (waiting->editor != me) co_return one_unverified(state, request, kValidatingMessage);
        DEBUGGER_CO_TRY(superseded, unverified_response(state, waiting->request, kSupersededByNewerMessage));
        messages.push_back(std::move(*superseded));
        waiting.reset();
    }
    // Claimed at admission, not when the write succeeds, so that other editors are refused while
    // this replacement is still waiting or reading.
    state.breakpoint_owners[key] = me;
    DEBUGGER_CO_TRY(rebound, rebind_request_source(state, request, key, clearing));
    DeferredReplacement replacement;
    replacement.editor = me;
    replacement.text = std::move(snapshot.text);
    // One deadline is set here and reused for the page read and for the write receipts, so a slow
    // step uses up the time of the ones after it.
    replacement.deadline = deadline_from_now(state);
    replacement.request = std::move(*rebound);
    replacement.source = key;
    replacement.clears = clearing;
    state.deferred_breakpoint_replacement = std::move(replacement);
    // Tries to carry the replacement on immediately. An empty list is a normal result and means it
    // is parked; its answer then comes from a later call.
    auto replacing = replace_mounted_breakpoints(state);
    auto replaced = co_await std::move(replacing);
    if (!replaced) co_return std::unexpected(std::move(replaced).error());
    for (auto& message : *replaced) messages.push_back(std::move(message));
    co_return messages;
}

// NotRead is not a verdict: the view's text has to be fetched first and the question asked again.
enum class Mapping { Maps, DoesNotMap, NotRead };

Result<Mapping> decide(const NativeRuntimeState& state, const DeferredReplacement& replacement) {
    // Comes first because removing points needs no text. A clear therefore goes through even when
    // the editor sent an unavailable snapshot or its document is modified.
    if (replacement.clears) return Mapping::Maps;
    const auto* arguments = replacement.request.at("arguments").if_object();
    // A failed read has to be caught before the comparison. If the comparison reported NotRead
    // again, the same read would be started over instead of the request being answered.
    if (replacement.read_failed || !arguments || source_modified(*arguments) || any_column(*arguments) ||
        !replacement.text)
        return Mapping::DoesNotMap;
    DEBUGGER_TRY(match, sources::mounted_text_matches(state.sources, replacement.source, *replacement.text));
    switch (*match) {
    case sources::MountedTextMatch::Same: return Mapping::Maps;
    case sources::MountedTextMatch::NotRead: return Mapping::NotRead;
    case sources::MountedTextMatch::NotComparable: break;
    }
    return Mapping::DoesNotMap;
}

// Starts the read of the view's text for the replacement: its first page
// goes out now; the rest follows the page replies.
Awaitable<Result<void>> read_view_text(NativeRuntimeState& state, const DeferredReplacement& replacement) {
    if (auto begun = sources::begin_source_read(state.sources, replacement.source); !begun)
        co_return std::unexpected(std::move(begun).error());
    // This marker does two jobs: it stops replace_mounted_breakpoints from acting until the read
    // ends, and it makes apply_mounted_source_page take the incoming pages. It is set before the
    // send can suspend, so a reply arriving meanwhile is recognised.
    state.mounted_page_pending = replacement.source;
    state.source_page_receipt_deadline = replacement.deadline;
    auto page = sources::pages::build_page_request(state.sources);
    if (!page) co_return std::unexpected(std::move(page).error());
    state.outbox.push_back({505, server::channel::CommandKind::Inspection, std::move(*page)});
    auto sending = send_outgoing_requests(state);
    co_return co_await std::move(sending);
}

// The configurationDone answer is held back while a write, a parked replacement or a text read is
// open. An empty success here means "not yet", so callers run this again after each step that
// closes one of them.
Result<void> append_configuration_done(NativeRuntimeState& state, Messages& messages) {
    if (state.breakpoint_write || state.deferred_breakpoint_replacement || state.mounted_page_pending) return {};
    return answer_configuration_done(state, messages);
}

}  // namespace

// Has three outcomes: an error, an empty optional for a plain request, and a snapshot. The
// identity and the source are checked first, then the snapshot must have exactly one of two
// shapes, a reason for having no text or the text with its version.
Result<std::optional<MountedSnapshot>> parse_mounted_options(const json::object& request) {
    const auto* arguments_value = request.if_contains("arguments");
    const auto* arguments = arguments_value ? arguments_value->if_object() : nullptr;
    if (!arguments) return std::unexpected(invalid_input_error("native debugger request arguments are required"));
    const auto* options = arguments->if_contains("zezuz");
    if (!options) return std::optional<MountedSnapshot>();
    if (!options->is_object()) return std::unexpected(invalid_input_error("invalid mounted breakpoint options"));
    // One member in total, together with the lookup that follows, means `mountedSnapshot` is the
    // only option accepted.
    if (options->get_object().size() != 1)
        return std::unexpected(invalid_input_error("unknown mounted breakpoint option"));
    const auto* snapshot_value = options->get_object().if_contains("mountedSnapshot");
    if (!snapshot_value || !snapshot_value->is_object())
        return std::unexpected(invalid_input_error("mountedSnapshot is required"));
    const auto& snapshot = snapshot_value->get_object();
    const auto version = arguments::integer_value(snapshot.if_contains("contractVersion"));
    if (!version || *version != 1) return std::unexpected(invalid_input_error("unsupported mounted snapshot contract"));
    if (!is_mount_instance(snapshot.if_contains("mountInstance")))
        return std::unexpected(invalid_input_error("invalid mounted snapshot instance"));
    if (!is_document_uri(snapshot.if_contains("documentUri")))
        return std::unexpected(invalid_input_error("invalid mounted document URI"));
    const auto* source = arguments->if_contains("source");
    if (!source || !source->is_object()) return std::unexpected(invalid_input_error("mounted source is required"));
    const auto& document = source->get_object();
    if (!is_document_path(document.if_contains("path")))
        return std::unexpected(invalid_input_error("mounted document path is required"));
    // Only an absent reference or an integer 0 passes. A value that is not an integer yields an
    // empty optional, which also compares unequal to 0 and is refused. `adapterData` is refused
    // whatever it holds, because the compiled view is chosen here and not by the editor.
    if (const auto* reference = document.if_contains("sourceReference");
        (reference && arguments::integer_value(reference) != 0) || document.contains("adapterData"))
        return std::unexpected(invalid_input_error("mounted source cannot assert a compiled binding"));

    MountedSnapshot parsed;
    parsed.identity = EditorIdentity{std::string(snapshot.at("mountInstance").get_string()),
                                     std::string(snapshot.at("documentUri").get_string()),
                                     std::string(document.at("path").get_string())};
    // This shape returns with `text` unset. Such a request is still admitted; decide then lets a
    // clear through and reports a set as not mapping.
    if (const auto* unavailable = snapshot.if_contains("unavailable")) {
        const bool known = unavailable->is_string() &&
                           std::find(kUnavailableReasons.begin(), kUnavailableReasons.end(),
                                     std::string_view(unavailable->get_string())) != kUnavailableReasons.end();
        if (!known || !keys_within(snapshot, kUnavailableKeys))
            return std::unexpected(invalid_input_error("invalid unavailable mounted snapshot"));
        return std::optional<MountedSnapshot>(std::move(parsed));
    }
    if (!keys_within(snapshot, kTextKeys)) return std::unexpected(invalid_input_error("invalid mounted text snapshot"));
    if (!is_snapshot_text(snapshot.if_contains("text")))
        return std::unexpected(invalid_input_error("invalid or oversized mounted source text"));
    // The version is only checked to be in range; it is not stored in the snapshot or compared
    // later.
    if (!is_line_value(snapshot.if_contains("documentVersion")))
        return std::unexpected(invalid_input_error("invalid native DAP reference"));
    parsed.text = std::string(snapshot.at("text").get_string());
    return std::optional<MountedSnapshot>(std::move(parsed));
}

Result<json::object> rebind_request_source(const NativeRuntimeState& state, const json::object& request,
                                           std::int32_t reference, bool clears) {
    json::object rebound = request;
    // On the copy, operator[] inserts a null when `arguments` is missing, so the pointer is null
    // and the error below is returned.
    auto* arguments = rebound["arguments"].if_object();
    if (!arguments) return std::unexpected(invalid_input_error("native debugger request arguments are required"));
    arguments->erase("zezuz");
    DEBUGGER_TRY(source, sources::compiled_source_object(state.sources, reference));
    (*arguments)["source"] = std::move(*source);
    if (clears) arguments->erase("sourceModified");
    // The rewritten request is decoded once more, so one that the message rules would refuse fails
    // here and not during the write. The decoded result itself is not used.
    DEBUGGER_TRY(checked, message::decode_client_message(json::value(rebound)));
    return rebound;
}

Result<json::object> unverified_response(const NativeRuntimeState& state, const json::object& request,
                                         std::string_view message) {
    const auto* arguments_value = request.if_contains("arguments");
    const auto* arguments = arguments_value ? arguments_value->if_object() : nullptr;
    if (!arguments) return std::unexpected(invalid_input_error("native debugger request arguments are required"));
    json::array answers;
    if (const auto* requested = arguments->if_contains("breakpoints"); requested && requested->is_array()) {
        if (requested->get_array().size() > kMaxRequestedBreakpoints)
            return std::unexpected(invalid_input_error("oversized breakpoint set"));
        for (const auto& element : requested->get_array()) {
            const auto* line = element.is_object() ? element.get_object().if_contains("line") : nullptr;
            if (!is_line_value(line)) return std::unexpected(invalid_input_error("invalid native DAP reference"));
            answers.emplace_back(
                json::object{{"verified", false}, {"line", *arguments::integer_value(line)}, {"message", message}});
        }
    }
    return response_envelope(state, request, json::object{{"breakpoints", std::move(answers)}});
}

// `request` is held by reference across the suspensions, so the caller must keep it alive until
// the awaitable has finished.
Awaitable<Result<Messages>> set_breakpoints_request(NativeRuntimeState& state, const json::object& request) {
    DEBUGGER_CO_TRY(arguments, require_arguments(request));
    DEBUGGER_CO_TRY(snapshot, parse_mounted_options(request));
    if (!*snapshot) {
        auto placing = compiled_tab_request(state, request, **arguments);
        co_return co_await std::move(placing);
    }
    auto admitting = mounted_request(state, request, **arguments, std::move(**snapshot));
    co_return co_await std::move(admitting);
}

bool replacement_open(const NativeRuntimeState& state) {
    return state.deferred_breakpoint_replacement.has_value() || state.mounted_page_pending.has_value();
}

// One step of the parked replacement, meant to be called again whenever something it waited for
// has changed. Each call ends in one of three ways: nothing yet with the slot kept, a read started
// with the slot kept, or the slot emptied and the request answered or failed.
Awaitable<Result<Messages>> replace_mounted_breakpoints(NativeRuntimeState& state) {
    if (state.mounted_page_pending || !state.deferred_breakpoint_replacement) co_return Messages{};
    auto& waiting = *state.deferred_breakpoint_replacement;
    if (state.pending_control) {
        // `waiting` refers to the object inside the slot, so its content has to be moved out
        // before the reset destroys it.
        auto replacement = std::move(waiting);
        state.deferred_breakpoint_replacement.reset();
        DEBUGGER_CO_TRY(answer, unverified_response(state, replacement.request, kSupersededByControlMessage));
        pending_entry(state, replacement.source);
        co_return one_message(std::move(*answer));
    }
    if ((state.shutdown && is_cancelled(*state.shutdown)) || inspection_busy(state)) co_return Messages{};
    // Reaching the deadline exactly counts as exceeded. The test comes after the busy check, so a
    // parked replacement is not timed out here while an inspection is still open.
    if (state.clock->now() >= waiting.deadline)
        co_return std::unexpected(category_error(zezuz::ErrorCategory::Connection, "mounted source preflight deadline exceeded"));
    DEBUGGER_CO_TRY(mapping, decide(state, waiting));
    // The slot stays filled during the read. Once the last page has cleared the marker, the next
    // call comes back to decide with the text available.
    if (*mapping == Mapping::NotRead) {
        auto reading = read_view_text(state, waiting);
        if (auto read = co_await std::move(reading); !read) co_return std::unexpected(std::move(read).error());
        co_return Messages{};
    }

    // The slot is emptied before the answer or the write: the local copy survives the suspension
    // below, and append_configuration_done would otherwise still see an open replacement and hold
    // its answer back.
    auto replacement = std::move(waiting);
    state.deferred_breakpoint_replacement.reset();
    Messages messages;
    if (*mapping == Mapping::DoesNotMap) {
        regroup_entries(state, replacement.source);
        DEBUGGER_CO_TRY(answer, unverified_response(state, replacement.request, kCannotMapMessage));
        messages.push_back(std::move(*answer));
        pending_entry(state, replacement.source);
        DEBUGGER_CO_TRY(configured, append_configuration_done(state, messages));
        co_return messages;
    }

    const auto seq = request_seq_of(replacement.request);
    // Registered before the write so that its answer can be matched. The source object gives the
    // document's path with reference 0, which makes the answer point at the mounted document and
    // not at the compiled view the write used.
    state.mounted_requests[seq] =
        MountedRequestEntry{json::object{{"path", replacement.editor.path}, {"sourceReference", 0}},
                            replacement.source, replacement.clears};
    auto writing = set_breakpoints(state, replacement.request);
    auto written = co_await std::move(writing);
    // A write that finished but used up the time is turned into a failure. One still in flight is
    // left out, as it gets the same deadline further down and is judged by its receipts.
    if (written && state.clock->now() >= replacement.deadline && !state.breakpoint_write)
        written = std::unexpected(category_error(zezuz::ErrorCategory::Connection, "mounted breakpoint write deadline exceeded"));
    if (!written) {
        state.mounted_requests.erase(seq);
        pending_entry(state, replacement.source);
        const auto category = written.error().category();
        // These four categories concern the request itself and become a failure response to the
        // editor. Any other category, or a failure while a write is still in flight, goes up to
        // the caller as an error.
        const bool answerable = category == zezuz::ErrorCategory::Conflict || category == zezuz::ErrorCategory::InvalidInput ||
                                category == zezuz::ErrorCategory::Unsupported || category == zezuz::ErrorCategory::Data;
        if (state.breakpoint_write || !answerable) co_return std::unexpected(std::move(written).error());
        messages.push_back(native_failure_response(state, replacement.request, category));
    } else {
        for (auto& message : *written) messages.push_back(std::move(message));
    }
    // The receipts of the write answer by the replacement's deadline.
    if (state.breakpoint_write) state.breakpoint_write->deadline = replacement.deadline;
    DEBUGGER_CO_TRY(answered, answer_set_breakpoints(state, std::move(messages)));
    DEBUGGER_CO_TRY(configured, append_configuration_done(state, *answered));
    co_return std::move(*answered);
}

Result<bool> apply_mounted_source_page(NativeRuntimeState& state, const protocol::SourceEvent& event) {
    if (!state.mounted_page_pending) return false;
    auto applied = sources::pages::apply_source_receipt(state.sources, event, state.message_limit);
    if (!applied) {
        // Only a Data error is absorbed, by way of `read_failed`; other categories end the
        // operation for the caller.
        if (applied.error().category() != zezuz::ErrorCategory::Data) return std::unexpected(std::move(applied).error());
        // A text the session cannot hold cannot be compared: the
        // replacement is answered as one that does not map.
        state.mounted_page_pending.reset();
        state.source_page_receipt_deadline.reset();
        if (state.deferred_breakpoint_replacement) state.deferred_breakpoint_replacement->read_failed = true;
        return true;
    }
    // The next page is only put in the outbox here, not sent, and the marker and deadline stay set
    // because the read is still open.
    if (std::holds_alternative<sources::pages::ContinueRead>(*applied)) {
        DEBUGGER_TRY(page, sources::pages::build_page_request(state.sources));
        state.outbox.push_back({505, server::channel::CommandKind::Inspection, std::move(*page)});
        return true;
    }
    // The read is complete, but nothing is compared here. Clearing the marker is what lets the
    // next replace_mounted_breakpoints call go on.
    state.mounted_page_pending.reset();
    state.source_page_receipt_deadline.reset();
    return true;
}

// Messages of other kinds, and answers without an entry, pass through unchanged and in place, so a
// mixed list can be handed in. An entry is consumed by the first answer that matches it, so
// passing the same answer in twice does not complete it twice.
Result<Messages> answer_set_breakpoints(NativeRuntimeState& state, Messages messages) {
    for (auto& message : messages) {
        const auto* type = message.if_contains("type");
        const auto* command = message.if_contains("command");
        if (!type || *type != "response" || !command || *command != "setBreakpoints") continue;
        const auto seq = arguments::integer_value(message.if_contains("request_seq"));
        if (!seq || *seq < std::numeric_limits<std::int32_t>::min() || *seq > std::numeric_limits<std::int32_t>::max())
            continue;
        const auto found = state.mounted_requests.find(static_cast<std::int32_t>(*seq));
        if (found == state.mounted_requests.end()) continue;
        auto entry = std::move(found->second);
        state.mounted_requests.erase(found);
        // The contains test comes first because operator[] would add a null `body` to an answer
        // that has none.
        auto* body = message.contains("body") ? message["body"].if_object() : nullptr;
        auto* answers = body && body->contains("breakpoints") ? (*body)["breakpoints"].if_array() : nullptr;
        if (entry.source && answers)
            for (auto& answer : *answers)
                if (auto* object = answer.if_object()) (*object)["source"] = *entry.source;
        if (entry.clears) pending_entry(state, entry.source_reference);
        DEBUGGER_TRY(bounded, bounded_response(state, std::move(message)));
        message = std::move(*bounded);
        const auto* success = message.if_contains("success");
        if (!entry.source || !success || *success != true || !answers || !any_breakpoint_verified(*answers))
            continue;
        // From here on the answer is already complete and the binding note is an extra: when a
        // lookup finds nothing, the loop moves on and the answer goes out without the note.
        auto compiled = sources::compiled_source_object(state.sources, entry.source_reference);
        if (!compiled) continue;
        const auto* adapter = compiled->if_contains("adapterData");
        const auto* zezuz = adapter && adapter->is_object() ? adapter->get_object().if_contains("zezuz") : nullptr;
        const auto* binding =
            zezuz && zezuz->is_object() ? zezuz->get_object().if_contains("sourceBinding") : nullptr;
        if (!binding || !binding->is_string()) continue;
        // The note is added to a copy. If the larger message is refused by bounded_response, the
        // version without the note is still there to be sent.
        json::object noted = message;
        noted["body"].as_object()["__zezuz"] = json::object{{"contractVersion", 1},
                                                            {"compiledSourceReference", entry.source_reference},
                                                            {"compiledSourceBinding", binding->get_string()}};
        if (auto bounded_note = bounded_response(state, std::move(noted))) message = std::move(*bounded_note);
    }
    return messages;
}

// The verified flag alone is not enough: `{"verified": true, "line": 5}` has no `id` and does not
// count. Elements that are not objects are passed over, and an empty array gives false.
bool any_breakpoint_verified(const json::array& breakpoints) {
    return std::any_of(breakpoints.begin(), breakpoints.end(), [](const json::value& element) {
        const auto* object = element.if_object();
        if (!object) return false;
        const auto* verified = object->if_contains("verified");
        return verified && verified->is_bool() && verified->get_bool() && is_line_value(object->if_contains("id")) &&
               is_line_value(object->if_contains("line"));
    });
}

}  // namespace zoredidaruv::debugger::dap::native::runtime::breakpoints::mounted
