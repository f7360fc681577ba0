/*
 * Answers a request for the text of a value retained at the current stop, one chunk at a time. A
 * first request carries a selection, which is parsed, resolved to a captured node of the Locals
 * tree or of an evaluated result, and stored in the state's full_values under a reference number.
 * Later requests carry that number and go straight to the stored capture. Both paths then fetch
 * the text through captured_value_text, which compares the capture with the present stop state,
 * and cut it with read_value_chunk. Errors travel as Result values up to
 * answer_full_value_request, which turns them into one fixed failure response.
 */
#include "zoredidaruv/src/debugger/dap/native/runtime/full_value.hpp"

#include "base/utf8.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"
#include "zoredidaruv/src/debugger/dap/arguments/arguments.hpp"
#include "zoredidaruv/src/debugger/dap/native/responses.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/inspections.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/runtime.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/watch.hpp"
#include "zoredidaruv/src/debugger/dap/session/outgoing.hpp"
#include "zoredidaruv/src/debugger/try.hpp"

#include <limits>

namespace zoredidaruv::debugger::dap::native::runtime::full_value {

namespace json = boost::json;

namespace {

constexpr std::string_view kFailure = "Captured value is unavailable, stale or outside the supported limits.";
constexpr std::size_t kMaxSelectorBytes = 4096;

// Accepts a null pointer, so callers can pass the result of if_contains directly and a missing
// member counts as invalid. The limit counts bytes, not characters, and a text with an embedded
// NUL is refused.
bool valid_text(const json::value* value) {
    return value && value->is_string() && !value->get_string().empty() &&
           value->get_string().size() <= kMaxSelectorBytes &&
           std::string_view(value->get_string()).find('\0') == std::string_view::npos;
}

// Accepts 1 up to the largest 32-bit signed value, so the cast at the end cannot lose bits. Zero
// and negative numbers are refused here, before they reach a lookup.
Result<std::int32_t> reference_of(const json::value* value) {
    const auto number = arguments::integer_value(value);
    if (!number || *number < 1 || *number > std::numeric_limits<std::int32_t>::max())
        return std::unexpected(invalid_input_error("invalid native DAP reference"));
    return static_cast<std::int32_t>(*number);
}

// Rejects unknown members only. It does not notice missing ones, so callers test for the required
// members themselves.
bool members_among(const json::object& object, std::initializer_list<std::string_view> names) {
    for (const auto& member : object)
        if (std::find(names.begin(), names.end(), std::string_view(member.key())) == names.end()) return false;
    return true;
}

// Reads the member as a string without testing its type, so the caller must have run valid_text on
// it first. A missing member gives nullopt, which later means that the selector does not filter on
// it.
std::optional<std::string> optional_text(const json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    return value ? std::optional<std::string>(std::string(value->get_string())) : std::nullopt;
}

// While a control request is pending or an inspection receipt is still draining, the retained
// values are not read.
bool busy(const NativeRuntimeState& state) {
    return state.pending_control.has_value() || inspection_receipts_draining(state);
}

// Stores the snapshot number and the frame beside the handle, so that a later read can tell
// whether the handle still belongs to the same tree.
Result<CapturedValue> capture_local(const NativeRuntimeState& state, locals::LocalsHandle handle) {
    DEBUGGER_TRY(snapshot, locals::snapshot_frame(state.locals_selection));
    return CapturedLocal{std::move(handle), snapshot->first, snapshot->second};
}

// Generations are kept per root, not per node. A child captured deep in a result therefore carries
// its root's number and goes stale together with the whole result.
Result<CapturedValue> capture_evaluated(const NativeRuntimeState& state, WatchRootPath handle) {
    DEBUGGER_TRY(frame, verified_stop_position(state));
    const auto& generations = state.evaluated_inspection.evaluation_generations;
    const auto generation = generations.find(handle.root);
    if (generation == generations.end()) return std::unexpected(invalid_input_error("Watch value unavailable"));
    return CapturedEvaluated{std::move(handle), generation->second, (*frame)->id};
}

// Finds exactly one direct child and extends the container's path by its index. With a container
// path of {2} and a match at index 3, the captured path is {2, 3}.
Result<CapturedValue> capture_named_child(const NativeRuntimeState& state, const WatchRootPath& container,
                                          std::string_view name, const std::optional<std::string>& evaluate_name) {
    const auto* node = watch_node(state, container);
    if (!node) return std::unexpected(invalid_input_error("stale native variable tree"));
    std::optional<std::uint64_t> found;
    for (std::uint64_t i = 0; i < node->children.size(); ++i) {
        const auto& child = node->children[i];
        if (child.name != name || (evaluate_name && child.expression != *evaluate_name)) continue;
        // Two children may share a name. Without an evaluate name to tell them apart the request
        // fails, as picking the first could show the wrong value.
        if (found) return std::unexpected(invalid_input_error("value child unavailable or ambiguous"));
        found = i;
    }
    if (!found) return std::unexpected(invalid_input_error("value child unavailable or ambiguous"));
    auto path = container;
    path.path.push_back(*found);
    return capture_evaluated(state, std::move(path));
}

// Turns each of the three selector forms into a capture, or fails when nothing or more than one
// node fits. It only reads the state; the caller decides whether the capture is stored.
Result<CapturedValue> resolve_selection(const NativeRuntimeState& state, const ValueSelection& selection) {
    const auto& locals = state.locals_selection;
    if (const auto* by_reference = std::get_if<ByReference>(&selection)) {
        // Locals are asked before the evaluated results. A number that neither side knows is
        // reported as stale.
        if (auto handle = locals::handle_of_reference(locals, by_reference->reference))
            return capture_local(state, std::move(*handle));
        if (const auto found = state.watch_references.find(by_reference->reference);
            found != state.watch_references.end())
            return capture_evaluated(state, found->second);
        return std::unexpected(invalid_input_error("stale value reference"));
    }
    if (const auto* by_container = std::get_if<ByContainer>(&selection)) {
        const auto container = by_container->container;
        // The Locals scope itself is tested apart from the node references, since its children are
        // selectable by name just as those of an expanded node.
        if (locals.locals_scope_reference == container || locals::contains_reference(locals, container)) {
            DEBUGGER_TRY(children, locals::container_children(locals, container));
            std::optional<locals::LocalsHandle> kept;
            for (const auto& child : *children) {
                DEBUGGER_TRY(matches, locals::child_matches_name(locals, child, by_container->name,
                                                                 by_container->evaluate_name));
                if (!*matches) continue;
                // The loop goes on after a match for this test: a second match makes the name
                // ambiguous and fails the request.
                if (kept) return std::unexpected(invalid_input_error("value child unavailable or ambiguous"));
                kept = child;
            }
            if (!kept) return std::unexpected(invalid_input_error("value child unavailable or ambiguous"));
            return capture_local(state, std::move(*kept));
        }
        // The children of this scope are the evaluated roots. They are matched by the name they
        // show, but the capture needs the map key, so the key is what is kept.
        if (state.evaluated_scope_reference == container) {
            std::optional<std::string> kept;
            for (const auto& [root, node] : state.watch_roots) {
                if (node.name != by_container->name ||
                    (by_container->evaluate_name && node.expression != *by_container->evaluate_name))
                    continue;
                if (kept) return std::unexpected(invalid_input_error("value child unavailable or ambiguous"));
                kept = root;
            }
            if (!kept) return std::unexpected(invalid_input_error("value child unavailable or ambiguous"));
            // An empty path stands for the root node itself.
            return capture_evaluated(state, WatchRootPath{*kept, {}});
        }
        if (const auto found = state.watch_references.find(container); found != state.watch_references.end())
            return capture_named_child(state, found->second, by_container->name, by_container->evaluate_name);
        return std::unexpected(invalid_input_error("stale value container"));
    }
    const auto& by_watch = std::get<ByWatch>(selection);
    // The expression must equal a cached root's key exactly. Nothing is evaluated here to fill a
    // missing one.
    if (!state.watch_roots.contains(by_watch.watch_expression))
        return std::unexpected(invalid_input_error("Watch root is not cached"));
    WatchRootPath root{by_watch.watch_expression, {}};
    // Without a name the root is the value; with one, a direct child of it is.
    if (!by_watch.name) return capture_evaluated(state, std::move(root));
    return capture_named_child(state, root, *by_watch.name, by_watch.evaluate_name);
}

// The current text of a captured value, after checking it is still the same value.
Result<locals::ValueText> captured_value_text(const NativeRuntimeState& state, const CapturedValue& captured) {
    // The checks run from the widest to the narrowest: the stop, then work in progress, then the
    // frame, then the snapshot or generation. The text is fetched only after all of them pass, so
    // a handle is not followed into a tree it was not taken from.
    DEBUGGER_TRY(stop, stop_is_verified(state));
    if (busy(state)) return std::unexpected(conflict_error("value inspection unavailable"));
    if (const auto* local = std::get_if<CapturedLocal>(&captured)) {
        const auto& selection = state.locals_selection;
        if (!selection.selection || *selection.selection != local->frame)
            return std::unexpected(invalid_input_error("Locals belongs to a different inspection frame"));
        DEBUGGER_TRY(snapshot, locals::snapshot_frame(selection));
        // The same frame can get a new snapshot, so an equal frame alone does not prove that the
        // handle still names the same node.
        if (snapshot->first != local->snapshot || snapshot->second != local->frame)
            return std::unexpected(invalid_input_error("stale Locals value"));
        return locals::value_text_of(selection, local->handle);
    }
    const auto& evaluated = std::get<CapturedEvaluated>(captured);
    DEBUGGER_TRY(frame, verified_stop_position(state));
    const auto& generations = state.evaluated_inspection.evaluation_generations;
    const auto generation = generations.find(evaluated.handle.root);
    if (generation == generations.end()) return std::unexpected(invalid_input_error("Watch value unavailable"));
    // Both must match: the generation shows that the root's result is the captured one, and the
    // frame id that the stop position is.
    if (generation->second != evaluated.generation || (*frame)->id != evaluated.frame_identity)
        return std::unexpected(invalid_input_error("stale Watch value"));
    const auto* node = watch_node(state, evaluated.handle);
    if (!node) return std::unexpected(invalid_input_error("stale native variable child"));
    // The false marks the bytes as UTF-8, which sends read_value_chunk down its direct slicing
    // path.
    return locals::ValueText{false, node->value.str()};
}

// The next character of a big-endian UTF-16 text as its UTF-8 length, or none when it does not decode.
std::optional<std::size_t> next_utf16be_length(std::string_view bytes, std::size_t& at) {
    // Reads two bytes without a bounds check. The caller has already refused texts of odd length
    // and calls only while at is below the size, so the first unit is whole.
    const auto unit = [&](std::size_t i) {
        return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[i]) << 8) |
                                          static_cast<unsigned char>(bytes[i + 1]));
    };
    const auto first = unit(at);
    at += 2;
    if (first >= 0xD800 && first <= 0xDBFF) {
        // A high surrogate at the very end of the text has no partner, and reading on would pass
        // the end of the buffer.
        if (at + 2 > bytes.size()) return std::nullopt;
        const auto second = unit(at);
        if (second < 0xDC00 || second > 0xDFFF) return std::nullopt;
        at += 2;
        // A surrogate pair encodes a code point from 0x10000 up, which takes four bytes in UTF-8.
        return 4;
    }
    // A low surrogate that does not follow a high one is not a character.
    if (first >= 0xDC00 && first <= 0xDFFF) return std::nullopt;
    // For example 0x41 gives 1, 0xE9 gives 2 and 0x20AC gives 3.
    return first < 0x80 ? 1 : first < 0x800 ? 2 : 3;
}

// Expects a range that next_utf16be_length has just accepted: two bytes for a single unit or four
// for a surrogate pair. It repeats no validity check.
void append_utf8(std::string& out, std::string_view bytes, std::size_t start, std::size_t end) {
    std::uint32_t code = (static_cast<unsigned char>(bytes[start]) << 8) | static_cast<unsigned char>(bytes[start + 1]);
    if (end - start == 4) {
        const std::uint32_t low =
            (static_cast<unsigned char>(bytes[start + 2]) << 8) | static_cast<unsigned char>(bytes[start + 3]);
        // Each surrogate carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    base::append_utf8(out, code);
}

// The text is the same for every cause and only the category differs, so the messages of the inner
// errors do not reach the client.
json::object failure_response(std::int32_t request_seq, zezuz::ErrorCategory category) {
    session::ErrorDetails details;
    details.id = 1003;
    details.show_user = false;
    return session::error_response(request_seq, "zezuz/readValue", kFailure, category, details);
}

// Validates the arguments, finds the captured value, then builds a response and shrinks the chunk
// until the response can be made.
Result<json::object> read_full_value(NativeRuntimeState& state, const json::object& request) {
    const auto* arguments_value = request.if_contains("arguments");
    if (!arguments_value || !arguments_value->is_object())
        return std::unexpected(invalid_input_error("native debugger request arguments are required"));
    const auto& arguments = arguments_value->get_object();
    const auto* version = arguments.if_contains("contractVersion");
    const bool by_selection = arguments.contains("selection");
    // Five names are allowed but exactly four members must be present, with one and only one of
    // selection and valueReference. That leaves no choice for the other three, so offset and
    // maxBytes are known to exist without a test of their own.
    if (arguments.size() != 4 || !version || arguments::integer_value(version) != 1 ||
        !members_among(arguments, {"contractVersion", "selection", "valueReference", "offset", "maxBytes"}) ||
        by_selection == arguments.contains("valueReference"))
        return std::unexpected(invalid_input_error("invalid full-value arguments"));
    const auto offset = arguments::integer_value(arguments.if_contains("offset"));
    // An offset equal to the limit is let through, because a read at the very end of a value of
    // that size is a valid empty read.
    if (!offset || *offset < 0 || static_cast<std::uint64_t>(*offset) > kMaxValueBytes)
        return std::unexpected(invalid_input_error("invalid full-value offset"));
    const auto max_bytes = arguments::integer_value(arguments.if_contains("maxBytes"));
    // The lower bound of 4 is the longest UTF-8 character, so an accepted chunk size has room for
    // at least one whole character.
    if (!max_bytes || *max_bytes < static_cast<std::int64_t>(kMinChunk) ||
        *max_bytes > static_cast<std::int64_t>(kMaxChunk))
        return std::unexpected(invalid_input_error("invalid full-value chunk size"));
    if (by_selection && *offset != 0)
        return std::unexpected(invalid_input_error("first value read must start at zero"));
    DEBUGGER_TRY(stop, stop_is_verified(state));
    if (busy(state)) return std::unexpected(conflict_error("value inspection unavailable"));

    std::int32_t reference = 0;
    CapturedValue captured;
    if (by_selection) {
        DEBUGGER_TRY(selection, parse_value_selection(arguments.at("selection")));
        DEBUGGER_TRY(resolved, resolve_selection(state, *selection));
        captured = std::move(*resolved);
        // Values that changed since they were captured are forgotten.
        std::erase_if(state.full_values, [&](const auto& entry) { return !captured_value_text(state, entry.second); });
        // Selecting an equal value again gives back its existing reference, so repeated first
        // reads do not use up the budget. Stale entries are already gone at this point.
        const auto same = std::find_if(state.full_values.begin(), state.full_values.end(),
                                       [&](const auto& entry) { return entry.second == captured; });
        if (same != state.full_values.end()) {
            reference = same->first;
        } else {
            // Counted after the stale entries were removed, so only captures that can still be
            // read take up the budget.
            if (state.full_values.size() >= kMaxFullValues)
                return std::unexpected(invalid_input_error("full-value reference budget exceeded"));
            DEBUGGER_TRY(drawn, allocate_reference());
            reference = *drawn;
        }
    } else {
        DEBUGGER_TRY(given, reference_of(arguments.if_contains("valueReference")));
        const auto found = state.full_values.find(*given);
        if (found == state.full_values.end()) return std::unexpected(invalid_input_error("stale full-value reference"));
        reference = *given;
        // Copied, so the stored entry stays for the next chunk. Finding it does not prove it is
        // current; the call below checks that.
        captured = found->second;
    }
    DEBUGGER_TRY(text, captured_value_text(state, captured));
    auto size = static_cast<std::uint64_t>(*max_bytes);
    for (;;) {
        DEBUGGER_TRY(chunk, read_value_chunk(*text, static_cast<std::uint64_t>(*offset), size));
        // An empty chunk before the end would return a next offset equal to the one sent, and a
        // client that follows it would repeat the same read forever.
        if (chunk->text.empty() && static_cast<std::uint64_t>(*offset) < chunk->total)
            return std::unexpected(invalid_input_error("value chunk cannot make progress"));
        // Computed before the text is moved into the body. The chunk is UTF-8 whatever the source
        // encoding, so its size is the distance in offset units.
        const auto next = static_cast<std::uint64_t>(*offset) + chunk->text.size();
        json::object body{{"contractVersion", 1},
                          {"valueReference", reference},
                          {"offset", *offset},
                          {"nextOffset", next},
                          {"totalBytes", chunk->total},
                          {"eof", next == chunk->total},
                          {"text", std::move(chunk->text)},
                          {"representation", "nativeFormattedText"}};
        auto response = response_envelope(state, request, std::move(body));
        if (!response) {
            // Only a Data error is worth another try with a smaller chunk; other errors are
            // returned at once. At size 4 the minimum has been tried, so that error is returned
            // too.
            if (response.error().category() != zezuz::ErrorCategory::Data || size < 5)
                return std::unexpected(std::move(response).error());
            // A size of 5 or more strictly shrinks here, so the loop ends: 65536 reaches 4 after
            // 14 halvings, and 7 goes straight to 4.
            size = std::max<std::uint64_t>(size / 2, kMinChunk);
            continue;
        }
        // Stored only once a response exists, so a failed first read leaves no entry behind that
        // the client has no number for.
        if (by_selection) state.full_values.insert_or_assign(reference, std::move(captured));
        return std::move(*response);
    }
}

}  // namespace

// Tries the three forms in turn. Each form lists the members it allows, so a selection that mixes
// two of them, such as containerReference with watchExpression, matches none and is refused.
Result<ValueSelection> parse_value_selection(const json::value& selection) {
    const auto* object = selection.if_object();
    if (!object) return std::unexpected(invalid_input_error("invalid full-value selection"));
    if (object->size() == 1 && object->contains("variablesReference")) {
        DEBUGGER_TRY(reference, reference_of(object->if_contains("variablesReference")));
        return ByReference{*reference};
    }
    // Tested once here for both remaining forms, which lets optional_text read it below without a
    // type check.
    if (object->contains("evaluateName") && !valid_text(object->if_contains("evaluateName")))
        return std::unexpected(invalid_input_error("invalid value selector"));
    if (object->contains("containerReference") &&
        members_among(*object, {"name", "evaluateName", "containerReference"})) {
        DEBUGGER_TRY(container, reference_of(object->if_contains("containerReference")));
        if (!valid_text(object->if_contains("name")))
            return std::unexpected(invalid_input_error("invalid value selector"));
        // The name has passed valid_text, so value() cannot throw.
        return ByContainer{*container, optional_text(*object, "name").value(), optional_text(*object, "evaluateName")};
    }
    if (!object->contains("watchExpression") || !members_among(*object, {"name", "evaluateName", "watchExpression"}))
        return std::unexpected(invalid_input_error("invalid full-value selection"));
    if (!valid_text(object->if_contains("watchExpression")) ||
        (object->contains("name") && !valid_text(object->if_contains("name"))))
        return std::unexpected(invalid_input_error("invalid value selector"));
    // The evaluate name only narrows a search among children, so it has no meaning when the root
    // itself is selected.
    if (object->contains("evaluateName") && !object->contains("name"))
        return std::unexpected(invalid_input_error("missing value child name"));
    return ByWatch{optional_text(*object, "watchExpression").value(), optional_text(*object, "name"),
                   optional_text(*object, "evaluateName")};
}

// Both encodings follow the same rules: the offset must lie on a character boundary, an offset
// equal to the total gives an empty chunk, and a character that does not fit whole is left for the
// next read.
Result<Chunk> read_value_chunk(const locals::ValueText& text, std::uint64_t offset, std::uint64_t size) {
    const std::string_view bytes = text.bytes;
    // If offset + size would wrap around, the end is taken as the total.
    const auto end_of = [&](std::uint64_t total) {
        return offset > std::numeric_limits<std::uint64_t>::max() - size ? total : std::min(offset + size, total);
    };
    if (!text.utf16) {
        const auto total = bytes.size();
        // Bytes of the form 10xxxxxx continue a character. The end of the text counts as a
        // boundary, so an offset equal to the total passes.
        const auto continues = [&](std::uint64_t at) {
            return at < total && (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80;
        };
        if (total > kMaxValueBytes || offset > total || continues(offset))
            return std::unexpected(invalid_input_error("full-value size or UTF8 offset is invalid"));
        // The end moves back while it points into a character. For the bytes 61 C3 A9 with offset
        // 0 and size 2 it goes from 2 to 1, and the chunk is just the first letter.
        auto end = end_of(total);
        while (end > offset && continues(end)) --end;
        return Chunk{std::string(bytes.substr(offset, end - offset)), total};
    }
    if (bytes.size() % 2 != 0) return std::unexpected(invalid_input_error("invalid retained UTF16 value"));
    Chunk chunk;
    std::uint64_t position = 0;
    // Offsets count UTF-8 bytes, which cannot be mapped to UTF-16 positions without decoding. The
    // loop therefore walks the text from its start on each read and goes on past the chunk to
    // learn the total.
    bool boundary = offset == 0;
    std::uint64_t end = 0;
    for (std::size_t at = 0; at < bytes.size();) {
        const auto start = at;
        const auto length = next_utf16be_length(bytes, at);
        if (!length) return std::unexpected(invalid_input_error("invalid retained UTF16 value"));
        // An offset inside a character is never hit. With characters of 2 and 3 bytes the
        // positions tested are 0 and 2, so an offset of 1 leaves boundary false and is refused
        // after the loop.
        if (position == offset) {
            boundary = true;
            end = offset > std::numeric_limits<std::uint64_t>::max() - size ? std::numeric_limits<std::uint64_t>::max()
                                                                            : offset + size;
        }
        // A character is added only if it fits whole. With lengths 2 and 3, offset 0 and size 4,
        // the first is taken; the second would end at 5, so end drops to 0 and nothing later is
        // added.
        if (boundary && position >= offset && position + *length <= end) append_utf8(chunk.text, bytes, start, at);
        else if (position >= offset) end = 0;
        position += *length;
        // The limit applies to the UTF-8 length. A character such as 0x20AC grows from two bytes
        // to three, so a text can pass it although its retained bytes do not.
        if (position > kMaxValueBytes) return std::unexpected(invalid_input_error("full value exceeds its byte limit"));
    }
    chunk.total = position;
    // The loop stops before it tests the position after the last character, so an offset equal to
    // the total needs its own exception here.
    if (offset != chunk.total && !(offset <= chunk.total && boundary))
        return std::unexpected(invalid_input_error("full-value UTF8 offset is invalid"));
    return chunk;
}

json::object answer_full_value_request(NativeRuntimeState& state, const json::object& request) {
    auto answered = read_full_value(state, request);
    if (answered) return std::move(*answered);
    return failure_response(request_seq_of(request), answered.error().category());
}

}  // namespace zoredidaruv::debugger::dap::native::runtime::full_value
