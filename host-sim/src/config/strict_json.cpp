/*
 * Reads JSON objects key by key and refuses what the caller did not ask for. parse_strict produces
 * the document; an ObjectReader then looks at one object in it, and its typed getters go through
 * value, which notes the key as seen. The getters do not stop the caller on a bad value: they
 * return nothing and keep the first error, so a run of reads can be checked once. finish belongs
 * after the last read, where it compares the object's keys with the seen ones.
 */
#include "host-sim/src/config/strict_json.hpp"

#include "base/json/reader.hpp"

#include <fmt/format.h>

namespace hostsim::config {
namespace json = boost::json;

namespace {

// The words carry their article so that they fit straight into messages such as "must be a string,
// not a number".
std::string kind_name(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null:
            return "null";
        case json::kind::bool_:
            return "a boolean";
        case json::kind::int64:
        case json::kind::uint64:
        case json::kind::double_:
            return "a number";
        case json::kind::string:
            return "a string";
        case json::kind::array:
            return "an array";
        case json::kind::object:
            return "an object";
    }
    return "a value";
}

}  // namespace

std::expected<json::value, std::string> parse_strict(std::string_view text, std::size_t max_bytes) {
    auto v = base::json::read(text, base::json::ReadLimits{max_bytes, kMaxJsonDepth});
    if (!v) return std::unexpected(fmt::format("invalid JSON: {}", v.error().display()));
    return std::move(*v);
}

// The reader points into v, which must outlive it. If v is not an object the error is set at once,
// the getters return nothing, and finish reports that error.
ObjectReader::ObjectReader(const json::value& v, std::string path) : path_(std::move(path)) {
    obj_ = v.if_object();
    if (!obj_) error_ = fmt::format("{} must be an object", path_);
}

// Does not mark the key as seen, so a key tested only with has is still unknown to finish.
bool ObjectReader::has(std::string_view key) const { return obj_ && obj_->contains(key); }

void ObjectReader::fail(std::string message) {
    // Keeps the first message only; later ones are often just consequences of it.
    if (error_.empty()) error_ = std::move(message);
}

const json::value* ObjectReader::value(std::string_view key) {
    // Recorded even when the key is absent or its value turns out to have the wrong type, since
    // seen means asked for, not found.
    seen_.emplace(key);
    if (!obj_) return nullptr;
    return obj_->if_contains(key);
}

std::optional<std::string> ObjectReader::string(std::string_view key) {
    auto* v = value(key);
    // Absent is not an error, so the caller decides whether the key is required, using ok to tell
    // the two empty results apart. A JSON null is present and fails the type test below.
    if (!v) return std::nullopt;
    if (!v->is_string()) {
        fail(fmt::format("{}.{} must be a string, not {}", path_, key, kind_name(*v)));
        return std::nullopt;
    }
    return std::string(v->get_string());
}

// Both bounds are inclusive. Numbers held as doubles are refused even when whole, so 5.0 and 1e3
// do not count as integers.
std::optional<std::int64_t> ObjectReader::integer(std::string_view key, std::int64_t min, std::int64_t max) {
    auto* v = value(key);
    if (!v) return std::nullopt;
    std::int64_t n = 0;
    if (v->is_int64()) {
        // Boost.JSON can hold an integer as signed or unsigned; an unsigned one is taken only if
        // it fits into int64, so the cast cannot turn it negative.
        n = v->get_int64();
    } else if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        n = static_cast<std::int64_t>(v->get_uint64());
    } else {
        fail(fmt::format("{}.{} must be an integer, not {}", path_, key, kind_name(*v)));
        return std::nullopt;
    }
    if (n < min || n > max) {
        fail(fmt::format("{}.{} must be between {} and {}", path_, key, min, max));
        return std::nullopt;
    }
    return n;
}

std::optional<bool> ObjectReader::boolean(std::string_view key) {
    auto* v = value(key);
    if (!v) return std::nullopt;
    if (!v->is_bool()) {
        fail(fmt::format("{}.{} must be a boolean, not {}", path_, key, kind_name(*v)));
        return std::nullopt;
    }
    return v->get_bool();
}

// The pointer leads into the parsed document and lives only as long as that does.
const json::array* ObjectReader::array(std::string_view key) {
    auto* v = value(key);
    if (!v) return nullptr;
    if (!v->is_array()) {
        fail(fmt::format("{}.{} must be an array, not {}", path_, key, kind_name(*v)));
        return nullptr;
    }
    return &v->get_array();
}

const json::object* ObjectReader::object(std::string_view key) {
    auto* v = value(key);
    if (!v) return nullptr;
    if (!v->is_object()) {
        fail(fmt::format("{}.{} must be an object, not {}", path_, key, kind_name(*v)));
        return nullptr;
    }
    return &v->get_object();
}

// One element that is not a string refuses the whole list. An empty array gives an empty vector,
// which differs from the nullopt of an absent key.
std::optional<std::vector<std::string>> ObjectReader::strings(std::string_view key) {
    auto* a = array(key);
    if (!a) return std::nullopt;
    std::vector<std::string> out;
    for (std::size_t i = 0; i < a->size(); ++i) {
        if (!(*a)[i].is_string()) {
            fail(fmt::format("{}.{}[{}] must be a string", path_, key, i));
            return std::nullopt;
        }
        out.emplace_back((*a)[i].get_string());
    }
    return out;
}

std::expected<void, std::string> ObjectReader::finish() {
    // Unknown keys are looked for only when nothing failed before, so an earlier error is never
    // replaced. The first unknown key in the object's order is the one named.
    if (error_.empty() && obj_) {
        for (const auto& kv : *obj_) {
            if (!seen_.contains(std::string_view(kv.key()))) {
                error_ = fmt::format("{} has an unknown key \"{}\"", path_, std::string_view(kv.key()));
                break;
            }
        }
    }
    if (!error_.empty()) return std::unexpected(error_);
    return {};
}

}  // namespace hostsim::config
