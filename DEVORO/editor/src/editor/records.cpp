/*
 * Reads the editor's JSON records strictly: an undeclared, repeated or missing member makes the
 * record fail, except that the version probe skips members it does not know. A text reader gives
 * read_members a callback that finds the member's index, marks it as seen and reads the value at
 * the cursor. That index ties together the names array, the seen flags and the switch cases, so
 * the three must change together. A request keeps its snapshot as raw text, while its inputs go
 * through the parameter reader, which calls back into the field readers here. The last function
 * applies the snapshot's rules to an already parsed value instead of text.
 */
#include "DEVORO/editor/src/editor/records.hpp"

#include "DEVORO/src/text/json_cursor.hpp"
#include "DEVORO/editor/src/editor/parameters/input.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <limits>

namespace devoro::editor {
namespace {

constexpr std::uint32_t kU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();

std::unexpected<ReadError> failed(std::string message) { return std::unexpected(ReadError{std::move(message)}); }

// The position of `name` among the record's declared members, or -1.
template <std::size_t N>
int member_index(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == name) return static_cast<int>(i);
    return -1;
}

// Reads one object, giving each member's name to `member` (positioned at its
// value); an undeclared or repeated name fails there, before its value.
template <class F>
bool read_members(JsonCursor& c, F&& member) {
    // The callback must consume exactly the member's value, because a comma or the closing brace
    // is expected right after it.
    if (!c.eat('{')) return false;
    // An empty object is well formed here; the caller's check for required members decides whether
    // that is enough.
    if (c.eat('}')) return true;
    for (;;) {
        auto name = c.read_string();
        if (!name || !c.eat(':') || !member(*name)) return false;
        // After a comma another name must follow, so a trailing comma fails.
        if (c.eat(',')) continue;
        return c.eat('}');
    }
}

// Every required member, by its index, was seen.
template <std::size_t N>
bool all_seen(const std::array<bool, N>& seen, std::initializer_list<int> required) {
    for (int i : required)
        if (!seen[static_cast<std::size_t>(i)]) return false;
    return true;
}

// Marks a member as seen and refuses an index of -1 or one already marked. Callers run it before
// they use the index, so the code after it can rely on a declared member.
template <std::size_t N>
bool first_sight(std::array<bool, N>& seen, int index) {
    if (index < 0 || seen[static_cast<std::size_t>(index)]) return false;
    seen[static_cast<std::size_t>(index)] = true;
    return true;
}

bool read_u32(JsonCursor& c, std::uint32_t& out) {
    // The limit goes to the cursor, so the cast below cannot lose bits.
    auto v = c.read_unsigned(kU32);
    if (!v) return false;
    out = static_cast<std::uint32_t>(*v);
    return true;
}

bool read_text(JsonCursor& c, std::string& out) {
    auto v = c.read_string();
    if (!v) return false;
    out = std::move(*v);
    return true;
}

// Keeps a value as its JSON text, unconverted. The text is copied, so the record does not depend
// on the buffer under the cursor.
bool read_raw(JsonCursor& c, std::string& out) {
    auto v = c.skip_value();
    if (!v) return false;
    out = std::string(*v);
    return true;
}

// Turns a word into an enumerator by its position in `words`, so each array must list its words in
// the order of the enumerators' values.
template <class E, std::size_t N>
bool read_word(JsonCursor& c, const std::array<std::string_view, N>& words, E& out) {
    auto v = c.read_string();
    if (!v) return false;
    const int i = member_index(words, *v);
    if (i < 0) return false;
    out = static_cast<E>(i);
    return true;
}

// Serves both directions, reading a request and naming its type in to_string. "run" stands at
// position 2 and so becomes the enumerator with the value 2.
constexpr std::array<std::string_view, 10> kRequestTypes = {
    "open", "complete", "run", "cancel", "parameters", "commit", "rollback", "transaction_state", "ping", "close"};
constexpr std::array<std::string_view, 2> kModes = {"normal", "manual"};
constexpr std::array<std::string_view, 3> kTriggers = {"manual", "space", "dot"};

bool read_position(JsonCursor& c, PositionDto& out) {
    static constexpr std::array<std::string_view, 2> names = {"line", "character"};
    std::array<bool, 2> seen{};
    const bool ok = read_members(c, [&](const std::string& name) {
        const int i = member_index(names, name);
        if (!first_sight(seen, i)) return false;
        return read_u32(c, i == 0 ? out.line : out.character);
    });
    // read_members only proves that nothing was undeclared or repeated; this proves that nothing
    // is missing.
    return ok && all_seen(seen, {0, 1});
}

bool read_range(JsonCursor& c, RangeDto& out) {
    static constexpr std::array<std::string_view, 2> names = {"start", "end"};
    std::array<bool, 2> seen{};
    const bool ok = read_members(c, [&](const std::string& name) {
        const int i = member_index(names, name);
        if (!first_sight(seen, i)) return false;
        return read_position(c, i == 0 ? out.start : out.end);
    });
    return ok && all_seen(seen, {0, 1});
}

bool read_stamp(JsonCursor& c, StampDto& out) {
    static constexpr std::array<std::string_view, 6> names = {"documentId", "documentRevision", "requestId",
                                                              "contextId",  "contextRevision",  "cursor"};
    std::array<bool, 6> seen{};
    // Follows the order of the first five names, so that index 3, "contextId", fills
    // out.contextId. The cursor, index 5, is an object and is read apart.
    std::string* texts[] = {&out.documentId, &out.documentRevision, &out.requestId, &out.contextId,
                            &out.contextRevision};
    const bool ok = read_members(c, [&](const std::string& name) {
        const int i = member_index(names, name);
        if (!first_sight(seen, i)) return false;
        if (i == 5) return read_position(c, out.cursor);
        return read_text(c, *texts[i]);
    });
    return ok && all_seen(seen, {0, 1, 2, 3, 4, 5});
}

// Reads a whole text as one record with `read`.
template <class T, class F>
ReadResult<T> read_whole(std::string_view text, std::string_view what, F&& read) {
    // Also demands that nothing follows the record. On failure the partly filled record is dropped
    // and only the message with `what` is returned.
    JsonCursor c(text);
    T out{};
    if (!read(c, out) || !c.finished()) return failed("invalid " + std::string(what));
    return out;
}

}  // namespace

// The index is not checked, so the type must be one of the ten listed.
std::string_view to_string(RequestType type) { return kRequestTypes[static_cast<std::size_t>(type)]; }

ReadResult<SnapshotDto> read_snapshot_dto(std::string_view text) {
    return read_whole<SnapshotDto>(text, "snapshot", [](JsonCursor& c, SnapshotDto& out) {
        static constexpr std::array<std::string_view, 4> names = {"version", "stamp", "text", "trigger"};
        std::array<bool, 4> seen{};
        const bool ok = read_members(c, [&](const std::string& name) {
            const int i = member_index(names, name);
            if (!first_sight(seen, i)) return false;
            switch (i) {
                case 0: return read_u32(c, out.version);
                case 1: return read_stamp(c, out.stamp);
                case 2: return read_text(c, out.text);
                // Only index 3 gets here, because first_sight has already refused -1.
                default: return read_word(c, kTriggers, out.trigger);
            }
        });
        return ok && all_seen(seen, {0, 1, 2, 3});
    });
}

ReadResult<StatementDto> read_statement_dto(std::string_view text) {
    return read_whole<StatementDto>(text, "statement", [](JsonCursor& c, StatementDto& out) {
        static constexpr std::array<std::string_view, 4> names = {"version", "stamp", "text", "selection"};
        std::array<bool, 4> seen{};
        const bool ok = read_members(c, [&](const std::string& name) {
            const int i = member_index(names, name);
            if (!first_sight(seen, i)) return false;
            switch (i) {
                case 0: return read_u32(c, out.version);
                case 1: return read_stamp(c, out.stamp);
                case 2: return read_text(c, out.text);
                default:
                    // Null means no selection, but the member itself must be there: it counts as
                    // seen either way, and leaving it out fails the record.
                    if (c.eat_null()) return true;
                    out.selection.emplace();
                    return read_range(c, *out.selection);
            }
        });
        return ok && all_seen(seen, {0, 1, 2, 3});
    });
}

// Finds the version of a record whose other members may be unknown. They are skipped whatever
// their names and however often they occur; only "version" must appear exactly once.
ReadResult<std::uint32_t> read_version_probe(std::string_view text) {
    return read_whole<std::uint32_t>(text, "version probe", [](JsonCursor& c, std::uint32_t& out) {
        bool seen = false;
        const bool ok = read_members(c, [&](const std::string& name) {
            if (name != "version") return c.skip_value().has_value();
            if (seen) return false;
            seen = true;
            return read_u32(c, out);
        });
        return ok && seen;
    });
}

// Splits an input into its ordinal, at most 65535, and its value as raw text. That the value is an
// object is checked by the caller, not here.
ReadResult<Input> read_input(std::string_view text) {
    return read_whole<Input>(text, "parameter input", [](JsonCursor& c, Input& out) {
        static constexpr std::array<std::string_view, 2> names = {"ordinal", "value"};
        std::array<bool, 2> seen{};
        const bool ok = read_members(c, [&](const std::string& name) {
            const int i = member_index(names, name);
            if (!first_sight(seen, i)) return false;
            if (i == 1) return read_raw(c, out.value);
            auto v = c.read_unsigned(std::numeric_limits<std::uint16_t>::max());
            if (v) out.ordinal = static_cast<std::uint16_t>(*v);
            return v.has_value();
        });
        return ok && all_seen(seen, {0, 1});
    });
}

// Splits a tagged value into raw texts; only "type" is required. Since the type is raw too, a
// string keeps its quotes and a type that is no string still passes here.
ReadResult<ValueFields> read_value_fields(std::string_view text) {
    return read_whole<ValueFields>(text, "value fields", [](JsonCursor& c, ValueFields& out) {
        static constexpr std::array<std::string_view, 3> names = {"type", "value", "encoding"};
        std::array<bool, 3> seen{};
        const bool ok = read_members(c, [&](const std::string& name) {
            const int i = member_index(names, name);
            if (!first_sight(seen, i)) return false;
            if (i == 0) return read_raw(c, out.type);
            // A null value or encoding stays empty, just as if it were left out, yet it counts as
            // seen and may not be repeated.
            if (c.eat_null()) return true;
            auto& optional = i == 1 ? out.value : out.encoding;
            optional.emplace();
            return read_raw(c, *optional);
        });
        return ok && all_seen(seen, {0});
    });
}

// Reads the array in place and leaves the cursor behind its closing bracket, so the enclosing
// request can go on. Faults in the array's own syntax give the general message, while an element's
// error is passed on as it is.
ReadResult<std::vector<Input>> read_parameter_inputs(JsonCursor& c) {
    std::vector<Input> inputs;
    if (!c.eat('[')) return failed("invalid request");
    if (c.eat(']')) return inputs;
    for (;;) {
        auto input = parameters::read_parameter_input(c);
        if (!input) return std::unexpected(std::move(input.error()));
        inputs.push_back(std::move(*input));
        if (c.eat(',')) continue;
        if (c.eat(']')) return inputs;
        return failed("invalid request");
    }
}

ReadResult<Request> read_request(std::string_view frame) {
    // The first three are required and the rest optional. The null rule and the switch below use
    // these positions, so a new name belongs at the end, with its own case.
    static constexpr std::array<std::string_view, 11> names = {
        "version", "seq",    "type", "snapshot", "runId", "runSeq", "index", "challengeId",
        "inputs",  "mode", "valueProfile"};
    JsonCursor c(frame);
    Request out;
    std::array<bool, 11> seen{};
    // The member callback can only answer true or false, so the more exact error of an input is
    // kept here until read_members has returned.
    std::optional<ReadError> input_error;
    const bool ok = read_members(c, [&](const std::string& name) {
        const int i = member_index(names, name);
        if (!first_sight(seen, i)) return false;
        // Optional members given as null are absent; valueProfile takes no null.
        if (i >= 3 && i != 10 && c.eat_null()) return true;
        switch (i) {
            case 0: return read_u32(c, out.version);
            case 1: {
                auto v = c.read_signed(kI32Min, kI32Max);
                if (v) out.seq = static_cast<std::int32_t>(*v);
                return v.has_value();
            }
            case 2: return read_word(c, kRequestTypes, out.type);
            case 3: {
                // Only stepped over as one JSON value; its members are not examined while the
                // request is read.
                out.snapshot.emplace();
                return read_raw(c, *out.snapshot);
            }
            case 4: {
                out.runId.emplace();
                return read_text(c, *out.runId);
            }
            case 5: {
                auto v = c.read_signed(kI32Min, kI32Max);
                if (v) out.runSeq = static_cast<std::int32_t>(*v);
                return v.has_value();
            }
            case 6: {
                // Takes the full range of 64 unsigned bits, unlike the sequence numbers, which are
                // signed 32-bit values.
                auto v = c.read_unsigned(std::numeric_limits<std::uint64_t>::max());
                if (v) out.index = *v;
                return v.has_value();
            }
            case 7: {
                out.challengeId.emplace();
                return read_text(c, *out.challengeId);
            }
            case 8: {
                auto inputs = read_parameter_inputs(c);
                if (!inputs) {
                    input_error = std::move(inputs.error());
                    return false;
                }
                out.inputs = std::move(*inputs);
                return true;
            }
            case 9: {
                Mode mode{};
                if (!read_word(c, kModes, mode)) return false;
                out.mode = mode;
                return true;
            }
            // Index 10, valueProfile. A null was not taken above, so it gets here and fails as a
            // number.
            default: {
                std::uint32_t profile = 0;
                if (!read_u32(c, profile)) return false;
                out.valueProfile = profile;
                return true;
            }
        }
    });
    // Must come before the general test, which would hide this message behind "invalid request".
    if (input_error) return std::unexpected(std::move(*input_error));
    // Which optional members a request type needs is not checked here: a "run" without a snapshot
    // still reads well.
    if (!ok || !all_seen(seen, {0, 1, 2}) || !c.finished()) return failed("invalid request");
    return out;
}

// Reads a snapshot from a parsed JSON value and fails with the same message as the text reader.
ReadResult<SnapshotDto> read_snapshot_dto(const boost::json::value& value) {
    const auto u32 = [](const boost::json::value* v) -> std::optional<std::uint32_t> {
        if (v == nullptr) return std::nullopt;
        // Boost.JSON parses a whole number that fits as int64, so one within 32 bits arrives in
        // that form. The sign is tested before the cast; 1.0 is held as a double and refused.
        if (v->is_int64() && v->get_int64() >= 0 && v->get_int64() <= kU32) return static_cast<std::uint32_t>(v->get_int64());
        return std::nullopt;
    };
    const auto text = [](const boost::json::value* v) -> std::optional<std::string> {
        if (v == nullptr || !v->is_string()) return std::nullopt;
        return std::string(v->get_string());
    };
    // Equal size and the presence of each name together rule out extra members, as an object's
    // keys are unique and the names given are distinct.
    const auto only = [](const boost::json::object& o, std::initializer_list<std::string_view> names) {
        if (o.size() != names.size()) return false;
        for (auto name : names)
            if (!o.contains(name)) return false;
        return true;
    };
    const auto invalid = [] { return failed("invalid snapshot"); };
    if (!value.is_object()) return invalid();
    const auto& o = value.get_object();
    if (!only(o, {"version", "stamp", "text", "trigger"})) return invalid();
    SnapshotDto out;
    const auto version = u32(o.if_contains("version"));
    const auto body = text(o.if_contains("text"));
    const auto trigger = text(o.if_contains("trigger"));
    if (!version || !body || !trigger) return invalid();
    const int t = member_index(kTriggers, *trigger);
    if (t < 0) return invalid();
    out.version = *version;
    out.text = *body;
    out.trigger = static_cast<Trigger>(t);
    // `only` has proved that the member exists, so at() cannot throw; the same holds for the
    // cursor below.
    const auto& stamp = o.at("stamp");
    if (!stamp.is_object()) return invalid();
    const auto& s = stamp.get_object();
    if (!only(s, {"documentId", "documentRevision", "requestId", "contextId", "contextRevision", "cursor"})) {
        return invalid();
    }
    std::pair<std::string_view, std::string*> texts[] = {{"documentId", &out.stamp.documentId},
                                                         {"documentRevision", &out.stamp.documentRevision},
                                                         {"requestId", &out.stamp.requestId},
                                                         {"contextId", &out.stamp.contextId},
                                                         {"contextRevision", &out.stamp.contextRevision}};
    // One loop for the five texts; a value that is not a string fails the whole snapshot.
    for (auto& [name, target] : texts) {
        auto v = text(s.if_contains(name));
        if (!v) return invalid();
        *target = std::move(*v);
    }
    const auto& cursor = s.at("cursor");
    if (!cursor.is_object() || !only(cursor.get_object(), {"line", "character"})) return invalid();
    const auto line = u32(cursor.get_object().if_contains("line"));
    const auto character = u32(cursor.get_object().if_contains("character"));
    if (!line || !character) return invalid();
    // Filled by position, line before character.
    out.stamp.cursor = {*line, *character};
    return out;
}

}  // namespace devoro::editor
