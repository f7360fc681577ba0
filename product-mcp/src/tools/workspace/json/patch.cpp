/*
 * Applies JSON Patch operations to a document in memory, within limits on its text and memory
 * size. decode_json_patch_args builds the operation list; apply_patch then runs it in order,
 * changing the document in place. For each operation the possible growth is checked first, and
 * only then does apply_one dispatch to the add, remove and replace steps. These find their place
 * by splitting the JSON Pointer into tokens and walking to the parent of the last one. A failure
 * ends the run with the earlier operations still applied, so the document must not be used after
 * an error.
 */
#include "product-mcp/src/tools/workspace/json/patch.hpp"

#include "base/json/writer.hpp"

#include "product-mcp/src/json/text.hpp"

#include <array>
#include <cstdint>

namespace quovanta_mcp::tools::workspace {

using mcp::json::Value;
namespace json = mcp::json;

namespace {

// The position of a name is cast straight to JsonPatchOp in decode_operation, so the order here
// must match the order of that enum.
constexpr std::array<std::string_view, 6> kOpNames = {"add", "remove", "replace", "move", "copy", "test"};

json::DecodeResult decode_operation(const Value& v, JsonPatchOperation& op) {
    const std::array<json::Field, 4> fields{{
        {"op", json::Presence::Required,
         [&](const Value& x) -> json::DecodeResult {
             std::size_t index = 0;
             if (auto err = json::read_enum(x, kOpNames, index)) return err;
             op.op = static_cast<JsonPatchOp>(index);
             return std::nullopt;
         }},
        {"path", json::Presence::Required, [&](const Value& x) { return json::read_text(x, op.path); }},
        {"from", json::Presence::Optional, [&](const Value& x) { return json::read_text(x, op.from.emplace()); }},
        {"value", json::Presence::Default,
         [&](const Value& x) -> json::DecodeResult {
             op.value = x;
             return std::nullopt;
         }},
    }};
    // Whether from or value is needed depends on the operation, and that is not checked here;
    // apply_one reports a missing one when the operation runs.
    return json::decode_record(v, {.name = "JsonPatchOperation", .deny_unknown = true, .min_array = 2}, fields);
}

using Fail = std::unexpected<std::string>;

std::expected<std::size_t, std::string> array_index(const std::string& token) {
    auto n = mcp::parse_u64(token);
    if (!n) return Fail("array index must be a non-negative integer, got " + token);
    return static_cast<std::size_t>(*n);
}

// Follows the first count tokens down from doc and returns a pointer into the document itself, not
// a copy. A count of 0 gives doc. The pointer holds only until the document is next changed around
// it. parent_walk is set when the last token is left for the caller, and only affects how "-" is
// refused.
std::expected<Value*, std::string> lookup_tokens(Value& doc, const std::vector<std::string>& tokens, std::size_t count,
                                                 bool parent_walk) {
    Value* cur = &doc;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& t = tokens[i];
        if (cur->is_object()) {
            Value* next = cur->as_object().find(t);
            if (!next) return Fail("path segment " + t + " does not exist");
            cur = next;
        } else if (cur->is_array()) {
            // "-" names the place after the last element, so nothing can lie below it. This gives
            // a clearer message than the failed number parse that would follow.
            if (parent_walk && t == "-") return Fail(std::string("'-' is only valid as the final token for add operations"));
            auto index = array_index(t);
            if (!index) return Fail(index.error());
            auto& arr = cur->as_array();
            if (*index >= arr.size()) return Fail("array index " + std::to_string(*index) + " is out of range");
            cur = &arr[*index];
        } else {
            return Fail(std::string("path does not resolve through a JSON object or array"));
        }
    }
    return cur;
}

std::expected<void, std::string> check_pointer(const std::string& pointer) {
    if (!pointer.empty() && pointer[0] != '/') return Fail("JSON Pointer must start with '/': " + pointer);
    return {};
}

std::expected<Value*, std::string> pointer_lookup(Value& doc, const std::string& pointer) {
    if (auto c = check_pointer(pointer); !c) return Fail(c.error());
    // The empty pointer means the whole document and must be answered before pointer_tokens, which
    // starts after the leading slash.
    if (pointer.empty()) return &doc;
    auto tokens = pointer_tokens(pointer);
    return lookup_tokens(doc, tokens, tokens.size(), false);
}

struct Parent {
    Value* parent;
    std::string last;
};

// Stops one token early, so the last member or element need not exist yet. For /a/b it returns the
// value at a with last "b". The pointer must be checked and not empty; pointer_tokens then gives
// at least one token, which size() - 1 and back() rely on.
std::expected<Parent, std::string> resolve_parent(Value& doc, const std::string& pointer) {
    auto tokens = pointer_tokens(pointer);
    auto parent = lookup_tokens(doc, tokens, tokens.size() - 1, true);
    if (!parent) return Fail(parent.error());
    return Parent{*parent, tokens.back()};
}

std::expected<void, std::string> do_add(Value& doc, const std::string& path, Value value) {
    if (auto c = check_pointer(path); !c) return c;
    if (path.empty()) {
        doc = std::move(value);
        return {};
    }
    auto p = resolve_parent(doc, path);
    if (!p) return Fail(p.error());
    if (p->parent->is_array()) {
        auto& arr = p->parent->as_array();
        if (p->last == "-") {
            arr.push_back(std::move(value));
            return {};
        }
        auto index = array_index(p->last);
        if (!index) return Fail(index.error());
        // An index equal to the size is allowed and appends: in an array of 3, index 3 is the new
        // last place and 4 is refused. Remove and replace use >= because their element must exist.
        if (*index > arr.size()) return Fail("array index " + std::to_string(*index) + " is out of range");
        arr.insert(arr.begin() + static_cast<std::ptrdiff_t>(*index), std::move(value));
        return {};
    }
    if (p->parent->is_object()) {
        p->parent->as_object().set(p->last, std::move(value));
        return {};
    }
    return Fail(std::string("target parent is not a JSON object or array"));
}

std::expected<void, std::string> do_remove(Value& doc, const std::string& path) {
    if (auto c = check_pointer(path); !c) return c;
    if (path.empty()) return Fail(std::string("remove operation cannot target the document root"));
    auto p = resolve_parent(doc, path);
    if (!p) return Fail(p.error());
    if (p->parent->is_array()) {
        auto& arr = p->parent->as_array();
        auto index = array_index(p->last);
        if (!index) return Fail(index.error());
        if (*index >= arr.size()) return Fail("array index " + std::to_string(*index) + " is out of range");
        // Later elements move down by one, so the following operations in the patch see the new
        // indexes.
        arr.erase(arr.begin() + static_cast<std::ptrdiff_t>(*index));
        return {};
    }
    if (p->parent->is_object()) {
        // An erase that finds no such member is an error, not a silent success.
        if (!p->parent->as_object().erase(p->last)) return Fail("path " + path + " does not exist");
        return {};
    }
    return Fail(std::string("target parent is not a JSON object or array"));
}

std::expected<void, std::string> do_replace(Value& doc, const std::string& path, Value value) {
    if (auto c = check_pointer(path); !c) return c;
    if (path.empty()) {
        doc = std::move(value);
        return {};
    }
    auto p = resolve_parent(doc, path);
    if (!p) return Fail(p.error());
    if (p->parent->is_array()) {
        auto& arr = p->parent->as_array();
        auto index = array_index(p->last);
        if (!index) return Fail(index.error());
        if (*index >= arr.size()) return Fail("array index " + std::to_string(*index) + " is out of range");
        arr[*index] = std::move(value);
        return {};
    }
    if (p->parent->is_object()) {
        // The member is looked up first, because replace, unlike add, must not create it.
        Value* member = p->parent->as_object().find(p->last);
        if (!member) return Fail("path " + path + " does not exist");
        *member = std::move(value);
        return {};
    }
    return Fail(std::string("target parent is not a JSON object or array"));
}

std::expected<void, std::string> apply_one(Value& doc, const JsonPatchOperation& op) {
    switch (op.op) {
        case JsonPatchOp::Add:
            if (!op.value) return Fail(std::string("add operation requires value"));
            return do_add(doc, op.path, *op.value);
        case JsonPatchOp::Remove:
            return do_remove(doc, op.path);
        case JsonPatchOp::Replace:
            if (!op.value) return Fail(std::string("replace operation requires value"));
            return do_replace(doc, op.path, *op.value);
        case JsonPatchOp::Move: {
            if (!op.from) return Fail(std::string("move operation requires from"));
            auto source = pointer_lookup(doc, *op.from);
            if (!source) return Fail(source.error());
            // Copied before the removal, which destroys the value that source points to.
            Value copy = **source;
            // Stands after the lookup, so moving a value onto itself changes nothing but still
            // fails if the value does not exist.
            if (*op.from == op.path) return {};
            if (op.from->empty()) return Fail(std::string("move from the document root requires a root target"));
            // The target is resolved after the source is gone. Moving /0 to /2 in [A,B,C] first
            // leaves [B,C] and then inserts at 2, giving [B,C,A]. A target below the source fails,
            // since its parent has just been removed.
            if (auto r = do_remove(doc, *op.from); !r) return r;
            return do_add(doc, op.path, std::move(copy));
        }
        case JsonPatchOp::Copy: {
            if (!op.from) return Fail(std::string("copy operation requires from"));
            auto source = pointer_lookup(doc, *op.from);
            if (!source) return Fail(source.error());
            // do_add changes the document that source points into, so the value is copied out
            // first. This also lets a value be copied into itself.
            Value copy = **source;
            return do_add(doc, op.path, std::move(copy));
        }
        case JsonPatchOp::Test: {
            if (!op.value) return Fail(std::string("test operation requires value"));
            auto current = pointer_lookup(doc, op.path);
            if (!current) return Fail(current.error());
            // Compares whole values and changes nothing; a mismatch fails and so ends the patch.
            if (!(**current == *op.value)) return Fail("test operation failed for path " + op.path);
            return {};
        }
    }
    return {};
}

}  // namespace

// Expects a pointer that is not empty and starts with '/': position 1 is past the end of an empty
// text, and substr would throw. Empty pieces are kept, so "/" gives one empty token and "/a//b"
// gives "a", "" and "b".
std::vector<std::string> pointer_tokens(std::string_view pointer) {
    std::vector<std::string> tokens;
    std::size_t pos = 1;
    for (;;) {
        auto slash = pointer.find('/', pos);
        std::string piece(pointer.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
        std::string unescaped;
        // ~1 is decoded in a first pass and ~0 in a second. This order matters for "~01": the
        // first pass leaves it alone and the second makes "~1". The other way round, it would
        // wrongly end as "/".
        for (std::size_t i = 0; i < piece.size(); ++i) {
            if (piece[i] == '~' && i + 1 < piece.size() && piece[i + 1] == '1') {
                unescaped.push_back('/');
                ++i;
            } else {
                unescaped.push_back(piece[i]);
            }
        }
        std::string final_token;
        for (std::size_t i = 0; i < unescaped.size(); ++i) {
            if (unescaped[i] == '~' && i + 1 < unescaped.size() && unescaped[i + 1] == '0') {
                final_token.push_back('~');
                ++i;
            } else {
                final_token.push_back(unescaped[i]);
            }
        }
        tokens.push_back(std::move(final_token));
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return tokens;
}

json::DecodeResult decode_json_patch_args(const Value& v, JsonPatchArgs& out) {
    const std::array<json::Field, 3> fields{{
        {"path", json::Presence::Required, [&](const Value& x) { return json::read_text(x, out.path); }},
        {"patch", json::Presence::Required,
         [&](const Value& x) {
             // The items are appended one by one, so the list has to start empty. The first item
             // that fails to decode ends the reading with its error.
             out.patch.clear();
             return json::read_list(x, [&](const Value& item) {
                 JsonPatchOperation op;
                 if (auto err = decode_operation(item, op)) return err;
                 out.patch.push_back(std::move(op));
                 // Spelled out as DecodeResult because the lambda has no declared return type, and
                 // both returns must deduce the same one.
                 return json::DecodeResult();
             });
         }},
        {"create_dirs", json::Presence::Default, [&](const Value& x) { return json::read_bool(x, out.create_dirs); }},
    }};
    return json::decode_record(v, {.name = "JsonPatchArgs", .deny_unknown = true, .min_array = 2}, fields);
}

namespace {

// Heap bytes a string holds beyond its own record (none within the short
// string's room).
std::size_t string_heap(const std::string& text) { return text.size() < sizeof(std::string) / 2 ? 0 : text.size() + 1; }

// Adds the compact text size and the approximate memory of value and all below it to size. Once a
// child takes the total past cap, the loops return early, so a result above cap means only "too
// large" and is not the full size.
void measure_into(const Value& value, DocumentSize& size, const DocumentSize& cap) {
    using json::Kind;
    size.memory += sizeof(Value);
    switch (value.kind()) {
        case Kind::Null:
            size.text += 4;
            return;
        case Kind::Bool:
            size.text += value.as_bool() ? 4 : 5;
            return;
        case Kind::Unsigned:
        case Kind::Signed:
        case Kind::Double:
            size.text += json::write_compact(value).size();
            return;
        case Kind::String:
            size.text += static_cast<std::size_t>(base::json::written_string_size(value.as_string()));
            size.memory += string_heap(value.as_string());
            return;
        case Kind::Array:
            size.text += 2;
            for (const auto& item : value.as_array()) {
                // One separator byte is counted for each item, the last included, so the sum errs
                // high: [1,2] counts 2 + 2 + 2 = 6 where the text has 5 bytes.
                size.text += 1;
                measure_into(item, size, cap);
                if (size.text > cap.text || size.memory > cap.memory) return;
            }
            return;
        case Kind::Object:
            size.text += 2;
            for (const auto& member : value.as_object()) {
                size.text += static_cast<std::size_t>(base::json::written_string_size(member.key)) + 2;
                // The recursive call adds sizeof(Value) for the member's value, so it is taken off
                // here to avoid counting it twice.
                size.memory += sizeof(json::Member) - sizeof(Value) + string_heap(member.key);
                measure_into(member.value, size, cap);
                if (size.text > cap.text || size.memory > cap.memory) return;
            }
            return;
    }
}

}  // namespace

DocumentSize measure_document(const Value& value, const DocumentSize& cap) {
    DocumentSize size;
    measure_into(value, size, cap);
    return size;
}

namespace {

// What an operation may add to the document: an upper bound (a replaced or
// overwritten value is not taken off), exact for the copies that can grow it.
DocumentSize growth(Value& doc, const JsonPatchOperation& op, const DocumentSize& cap) {
    // The whole path is charged, though only its last token can become a key: /a/b costs 4 + 4 = 8
    // bytes.
    const std::size_t key = op.path.size() + 4;
    DocumentSize grown;
    switch (op.op) {
        case JsonPatchOp::Add:
        case JsonPatchOp::Replace:
            if (op.value) grown = measure_document(*op.value, cap);
            break;
        case JsonPatchOp::Copy: {
            if (!op.from) return {};
            auto source = pointer_lookup(doc, *op.from);
            if (!source) return {};  // apply_one reports it
            grown = measure_document(**source, cap);
            break;
        }
        case JsonPatchOp::Remove:
        case JsonPatchOp::Move:
        case JsonPatchOp::Test:
            // These count as no growth, and what a remove frees is not given back either. The
            // running size in apply_patch thus falls only when the whole document is replaced and
            // measured again.
            return {};
    }
    grown.text += key;
    grown.memory += sizeof(json::Member) + key;
    return grown;
}

}  // namespace

std::expected<void, std::string> apply_patch(Value& document, const std::vector<JsonPatchOperation>& operations,
                                             const DocumentSize& cap) {
    const auto refusal = [&](const DocumentSize& size) -> std::optional<std::string> {
        if (size.text > cap.text)
            return "the patched document would be larger than the " + std::to_string(cap.text) + " bytes a tool writes";
        if (size.memory > cap.memory)
            return "the patched document would take more than the " + std::to_string(cap.memory) +
                   " bytes of memory a tool holds while it builds one";
        return std::nullopt;
    };
    // A document already above the limits is refused before any operation runs, even when the list
    // is empty.
    DocumentSize size = measure_document(document, cap);
    if (auto refused = refusal(size)) return Fail(*refused);
    for (const auto& op : operations) {
        if (op.path.empty() && op.op != JsonPatchOp::Test && op.op != JsonPatchOp::Remove) {
            // The whole document replaced: its size is the new value's.
            const Value* whole = op.value ? &*op.value : nullptr;
            // Starts as a null pointer, not an error, so a missing from leaves whole null. The
            // size check is then skipped and apply_one reports the fault.
            std::expected<Value*, std::string> source = nullptr;
            if (op.op == JsonPatchOp::Copy || op.op == JsonPatchOp::Move) {
                if (op.from) source = pointer_lookup(document, *op.from);
                whole = source && *source ? *source : nullptr;
            }
            if (whole)
                if (auto refused = refusal(measure_document(*whole, cap))) return Fail(*refused);
            if (auto r = apply_one(document, op); !r) return r;
            // The old running size says nothing about the new root, so it is measured afresh.
            size = measure_document(document, cap);
            continue;
        }
        // What is left under each limit; the min keeps the subtraction from wrapping. Measuring
        // growth against the room and not the full limit stops the count early: with a limit of
        // 1000 and 900 used, it ends soon after 100, and the sum is still above 1000, so the
        // operation is refused.
        const DocumentSize room{cap.text - std::min(cap.text, size.text),
                                cap.memory - std::min(cap.memory, size.memory)};
        const auto grows = growth(document, op, room);
        // Refused before the change is made, so an oversized document is never built. The check
        // runs for each operation because copying the root into one of its own members about
        // doubles the document, and ten such copies would make it about a thousand times larger.
        if (auto refused = refusal({size.text + grows.text, size.memory + grows.memory})) return Fail(*refused);
        if (auto r = apply_one(document, op); !r) return r;
        size.text += grows.text;
        size.memory += grows.memory;
    }
    return {};
}

std::expected<void, std::string> apply_patch(Value& document, const std::vector<JsonPatchOperation>& operations,
                                             std::size_t max_text) {
    // Derives the memory limit from the text limit: a max_text of 1000 bytes allows 4000 bytes of
    // memory.
    return apply_patch(document, operations, DocumentSize{max_text, 4 * max_text});
}

}  // namespace quovanta_mcp::tools::workspace
