#include "windows-shell-common/library_copy.hpp"

#include "windows-shell-common/pipe.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

#include <boost/json/array.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace windows_shell_common {

namespace json = boost::json;

namespace {

json::array string_array(const std::vector<std::string>& texts) {
    json::array out;
    for (const auto& text : texts) out.emplace_back(text);
    return out;
}

}  // namespace

json::object CopySelection::serialize() const {
    json::object out;
    out["kind"] = kind;
    out["library"] = library;
    out["sourceFile"] = source_file ? json::value(*source_file) : json::value(nullptr);
    out["paths"] = string_array(paths);
    out["relativePaths"] = string_array(relative_paths);
    out["host"] = host;
    out["user"] = user;
    out["ticket"] = ticket;
    return out;
}

namespace library_copy {

namespace {

// How the reader names a value it did not expect.
std::string describe(const json::value& value) {
    switch (value.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return std::string("boolean `") + (value.get_bool() ? "true" : "false") + "`";
    case json::kind::int64: return "integer `" + std::to_string(value.get_int64()) + "`";
    case json::kind::uint64: return "integer `" + std::to_string(value.get_uint64()) + "`";
    case json::kind::double_: {
        std::string text;
        base::json::append_double(text, value.get_double());
        return "floating point `" + text + "`";
    }
    case json::kind::string: return "string \"" + std::string(value.get_string()) + "\"";
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
    }
    return "value";
}

using Fault = std::unexpected<std::string>;

std::expected<std::string, std::string> text_field(const json::value& value) {
    if (!value.is_string()) return Fault("invalid type: " + describe(value) + ", expected a string");
    return std::string(value.get_string());
}

std::expected<std::vector<std::string>, std::string> text_list(const json::value& value) {
    if (!value.is_array()) return Fault("invalid type: " + describe(value) + ", expected a sequence");
    std::vector<std::string> out;
    for (const auto& element : value.get_array()) {
        auto text = text_field(element);
        if (!text) return Fault(text.error());
        out.push_back(std::move(*text));
    }
    return out;
}

// The fields of a record by name or by position: `fields` in field order.
struct RecordShape {
    const char* name;  // "CopySelection", "Selection"
    std::vector<std::string_view> fields;
    std::vector<std::string_view> optional;  // may be missing
};

// The values of the record's fields in field order (null for a missing
// optional field), or the first fault.
std::expected<std::vector<json::value>, std::string> record_values(const json::value& value,
                                                                   const RecordShape& shape) {
    std::vector<json::value> out;
    if (value.is_object()) {
        const auto& object = value.get_object();
        for (auto field : shape.fields) {
            const auto* found = object.if_contains(field);
            if (found == nullptr) {
                if (std::find(shape.optional.begin(), shape.optional.end(), field) != shape.optional.end()) {
                    out.emplace_back(nullptr);
                    continue;
                }
                return Fault("missing field `" + std::string(field) + "`");
            }
            out.push_back(*found);
        }
        return out;
    }
    if (value.is_array()) {
        const auto& array = value.get_array();
        const std::size_t want = shape.fields.size();
        if (array.size() < want) {
            return Fault("invalid length " + std::to_string(array.size()) + ", expected struct " + shape.name +
                         " with " + std::to_string(want) + " elements");
        }
        if (array.size() > want) {
            return Fault("invalid length " + std::to_string(array.size()) + ", expected fewer elements in array");
        }
        out.assign(array.begin(), array.end());
        return out;
    }
    return Fault("invalid type: " + describe(value) + ", expected struct " + shape.name);
}

// The request ids: one counter per kind, from 1.
std::atomic<std::uint64_t> selection_counter{1};
std::atomic<std::uint64_t> refresh_counter{1};
std::atomic<std::uint64_t> copy_counter{1};

std::string request_id(std::string_view prefix, std::atomic<std::uint64_t>& counter) {
    const auto n = counter.fetch_add(1);
    return std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(n);
}

enum class Outcome { Taken, IdentityMismatch, Refused };

struct Exchange {
    Outcome outcome = Outcome::Taken;
    json::object reply;
};

// Why an exchange gave no reply: the transport's display text, or the
// message of a reply line that is not JSON.
struct ExchangeFault {
    bool transport = false;
    std::string text;
};

// One request to the mount and the identity and `ok` checks of its reply.
// The error is the transport's display text or the JSON reader's message.
std::expected<Exchange, ExchangeFault> exchange(std::uint32_t mount_id, const std::string& id, std::string_view type,
                                              json::object own_keys, std::string_view reply_type,
                                              std::chrono::milliseconds limit) {
    json::object request = std::move(own_keys);
    request["version"] = 1;
    request["zizirUr"] = pipe::mount_identity(mount_id);
    request["id"] = id;
    request["type"] = type;
    auto text = base::json::write_sorted(request);
    if (!text) return std::unexpected(ExchangeFault{false, text.error().display()});
    auto line = pipe::send_pipe_request(mount_id, *text, limit);
    if (!line) return std::unexpected(ExchangeFault{true, line.error()->display()});
    auto parsed = base::json::read(*line, {.max_bytes = pipe::kMaxReplyBytes, .max_depth = 128});
    if (!parsed) return std::unexpected(ExchangeFault{false, parsed.error().display()});
    Exchange out;
    if (!parsed->is_object()) {
        out.outcome = Outcome::IdentityMismatch;
        return out;
    }
    out.reply = std::move(parsed->get_object());
    const auto& reply = out.reply;
    auto text_is = [&reply](std::string_view key, std::string_view want) {
        const auto* found = reply.if_contains(key);
        return found != nullptr && found->is_string() && found->get_string() == want;
    };
    const auto* version = reply.if_contains("version");
    const bool version_ok = version != nullptr && ((version->is_int64() && version->get_int64() == 1) ||
                                                   (version->is_uint64() && version->get_uint64() == 1));
    if (!version_ok || !text_is("zizirUr", pipe::mount_identity(mount_id)) || !text_is("id", id) ||
        !text_is("type", reply_type)) {
        out.outcome = Outcome::IdentityMismatch;
        return out;
    }
    const auto* ok = reply.if_contains("ok");
    if (ok == nullptr || !ok->is_bool() || !ok->get_bool()) out.outcome = Outcome::Refused;
    return out;
}

// The reply's `error` when it is a text (also an empty one), else `fallback`.
std::string refusal_text(const json::object& reply, std::string_view fallback) {
    const auto* error = reply.if_contains("error");
    if (error != nullptr && error->is_string()) return std::string(error->get_string());
    return std::string(fallback);
}

json::value selection_of(const json::object& reply) {
    const auto* found = reply.if_contains("selection");
    return found != nullptr ? *found : json::value(nullptr);
}

}  // namespace

std::expected<CopySelection, std::string> read_copy_selection(const json::value& value) {
    static const RecordShape shape{
        "CopySelection",
        {"kind", "library", "sourceFile", "paths", "relativePaths", "host", "user", "ticket"},
        {"sourceFile"}};
    auto values = record_values(value, shape);
    if (!values) return Fault(values.error());
    const auto& v = *values;
    CopySelection out;
    auto kind = text_field(v[0]);
    if (!kind) return Fault(kind.error());
    out.kind = std::move(*kind);
    auto library = text_field(v[1]);
    if (!library) return Fault(library.error());
    out.library = std::move(*library);
    if (!v[2].is_null()) {
        auto file = text_field(v[2]);
        if (!file) return Fault(file.error());
        out.source_file = std::move(*file);
    }
    auto paths = text_list(v[3]);
    if (!paths) return Fault(paths.error());
    out.paths = std::move(*paths);
    auto relative = text_list(v[4]);
    if (!relative) return Fault(relative.error());
    out.relative_paths = std::move(*relative);
    auto host = text_field(v[5]);
    if (!host) return Fault(host.error());
    out.host = std::move(*host);
    auto user = text_field(v[6]);
    if (!user) return Fault(user.error());
    out.user = std::move(*user);
    auto ticket = text_field(v[7]);
    if (!ticket) return Fault(ticket.error());
    out.ticket = std::move(*ticket);
    return out;
}

std::expected<Selection, std::string> read_library_selection(const json::value& value) {
    static const RecordShape shape{"Selection", {"library", "host", "user"}, {}};
    auto values = record_values(value, shape);
    if (!values) return Fault(values.error());
    Selection out;
    std::string* targets[] = {&out.library, &out.host, &out.user};
    for (std::size_t i = 0; i < 3; ++i) {
        auto text = text_field((*values)[i]);
        if (!text) return Fault(text.error());
        *targets[i] = std::move(*text);
    }
    return out;
}

std::expected<CopySelection, std::string> resolve_copy_selection(std::uint32_t mount_id,
                                                                 const std::optional<std::vector<std::string>>& paths,
                                                                 const std::optional<std::string>& ticket) {
    json::object keys;
    keys["paths"] = paths ? json::value(string_array(*paths)) : json::value(nullptr);
    keys["ticket"] = ticket ? json::value(*ticket) : json::value(nullptr);
    auto done = exchange(mount_id, request_id("selection", selection_counter), "getCopyContext", std::move(keys),
                         "copyContext", kCopyContextLimit);
    if (!done) return Fault(done.error().text);
    if (done->outcome == Outcome::IdentityMismatch) return Fault("Copy selection identity mismatch");
    if (done->outcome == Outcome::Refused) return Fault(refusal_text(done->reply, "This selection cannot be copied"));
    return read_copy_selection(selection_of(done->reply));
}

std::expected<void, std::string> refresh_copy_target(std::uint32_t mount_id, const std::string& path) {
    json::object keys;
    keys["path"] = path;
    auto done = exchange(mount_id, request_id("refresh", refresh_counter), "refreshCopyTarget", std::move(keys),
                         "copyRefreshed", kRefreshLimit);
    if (!done) return Fault(done.error().text);
    // A reply that is not this request's counts as a refusal here.
    if (done->outcome != Outcome::Taken) {
        return Fault(refusal_text(done->reply, "Destination refresh was not confirmed"));
    }
    return {};
}

std::expected<Selection, std::string> get_library_copy_context(std::uint32_t mount_id, const std::string& path) {
    json::object keys;
    keys["path"] = path;
    auto done = exchange(mount_id, request_id("copy", copy_counter), "getLibraryCopyContext", std::move(keys),
                         "libraryCopyContext", kLibraryContextLimit);
    if (!done) {
        if (done.error().transport) return Fault("Library selection is unavailable: " + done.error().text);
        return Fault(done.error().text);
    }
    if (done->outcome == Outcome::IdentityMismatch) return Fault("Library selection identity mismatch");
    if (done->outcome == Outcome::Refused) return Fault(refusal_text(done->reply, "Select a library to copy"));
    return read_library_selection(selection_of(done->reply));
}

namespace {

// A mount table field with its octal escapes (\040 for a blank) undone.
std::string unescape_field(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// The normal components of an absolute path; nothing for a relative path or
// one with "..".
std::optional<std::vector<std::string>> path_components(std::string_view path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The mount id in a drive's source name "voduzo-<8 hexadecimal digits>".
std::optional<std::uint32_t> drive_serial(std::string_view source) {
    constexpr std::string_view kPrefix = "voduzo-";
    if (source.size() != kPrefix.size() + 8 || !equal_ignoring_case(source.substr(0, kPrefix.size()), kPrefix))
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : source.substr(kPrefix.size())) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

}  // namespace

std::optional<MountedPath> mount_for_path(std::string_view path, bool require_drive, std::string_view mount_table) {
    const auto components = path_components(path);
    if (!components) return std::nullopt;
    std::string table(mount_table);
    if (table.empty()) {
        std::ifstream in("/proc/self/mountinfo");
        std::ostringstream all;
        all << in.rdbuf();
        if (!in) return std::nullopt;
        table = all.str();
    }
    // The mount whose point is the longest prefix of the path; of equal
    // points the later one, mounted on top.
    std::optional<std::size_t> best_depth;
    std::string best_type, best_source, best_device;
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        for (std::string part; fields >> part;) parts.push_back(part);
        const auto separator = std::find(parts.begin(), parts.end(), "-");
        if (parts.size() < 7 || separator == parts.end() || parts.end() - separator < 3) return std::nullopt;
        const auto point = path_components(unescape_field(parts[4]));
        if (!point || point->size() > components->size() ||
            !std::equal(point->begin(), point->end(), components->begin()))
            continue;
        if (best_depth && point->size() < *best_depth) continue;
        best_depth = point->size();
        best_type = *(separator + 1);
        best_source = unescape_field(*(separator + 2));
        best_device = parts[2];
    }
    if (!best_depth) return std::nullopt;
    MountedPath out;
    const bool drive = equal_ignoring_case(best_type, "fuse.voduzo");
    if (require_drive && !drive) return std::nullopt;
    if (drive) {
        const auto serial = drive_serial(best_source);
        if (!serial) return std::nullopt;
        out.serial = *serial;
    } else {
        unsigned major = 0, minor = 0;
        if (std::sscanf(best_device.c_str(), "%u:%u", &major, &minor) != 2) return std::nullopt;
        out.serial = (major << 20) | (minor & 0xFFFFF);
    }
    if (out.serial == 0) return std::nullopt;
    for (std::size_t i = *best_depth; i < components->size(); ++i) {
        if (!out.relative_path.empty()) out.relative_path.push_back('/');
        out.relative_path += (*components)[i];
    }
    return out;
}

}  // namespace library_copy

}  // namespace windows_shell_common
