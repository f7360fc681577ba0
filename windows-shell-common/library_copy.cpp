#include "windows-shell-common/library_copy.hpp"

#include "windows-shell-common/pipe.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

#include <boost/json/array.hpp>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>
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
    const auto* ok = reply.if_contains("ok");
    const bool refused = ok == nullptr || !ok->is_bool() || !ok->get_bool();
    if (!version_ok || !text_is("zizirUr", pipe::mount_identity(mount_id)) || !text_is("id", id)) {
        out.outcome = Outcome::IdentityMismatch;
        return out;
    }
    // The pipe refuses a request it does not serve (a ticket of the wrong
    // form, an unknown key) under a reply type of its own: still this
    // request's refusal, whose text is the answer.
    if (!text_is("type", reply_type)) {
        out.outcome = refused && ok != nullptr && ok->is_bool() ? Outcome::Refused : Outcome::IdentityMismatch;
        return out;
    }
    if (refused) out.outcome = Outcome::Refused;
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

// One line of the mount table, split at blanks: the mount point (field 5)
// and, after the "-" that ends the optional fields, the type, the source and
// the super options. Nothing for a line of another shape.
struct TableLine {
    std::string device, mount_point, type, source, super_options;
};

std::optional<TableLine> split_line(std::string_view line) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (at < line.size()) {
        const auto blank = line.find(' ', at);
        const auto end = blank == std::string_view::npos ? line.size() : blank;
        if (end > at) parts.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    const auto separator = std::find(parts.begin() + std::min<std::ptrdiff_t>(6, std::ssize(parts)), parts.end(), "-");
    if (parts.size() < 7 || separator == parts.end() || parts.end() - separator < 3) return std::nullopt;
    TableLine out{std::string(parts[2]), unescape_field(parts[4]), unescape_field(*(separator + 1)),
                  unescape_field(*(separator + 2)),
                  parts.end() - separator >= 4 ? unescape_field(*(separator + 3)) : std::string()};
    return out;
}

// The value of "user_id=" in the super options.
std::optional<std::uint32_t> option_user_id(std::string_view options) {
    constexpr std::string_view kKey = "user_id=";
    std::size_t at = 0;
    while (at <= options.size()) {
        const auto comma = options.find(',', at);
        const auto option = options.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        if (option.starts_with(kKey)) {
            const auto digits = option.substr(kKey.size());
            std::uint32_t uid = 0;
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
            if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
            return uid;
        }
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    return std::nullopt;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

constexpr std::string_view kDriveType = "fuse.voduzo";

// The caller's drive behind one table line, if it is one.
std::optional<DriveMount> drive_of(const TableLine& line, std::uint32_t uid) {
    if (line.type != kDriveType) return std::nullopt;
    const auto source = read_drive_source(line.source);
    const auto owner = option_user_id(line.super_options);
    if (!source || !owner || *owner != uid) return std::nullopt;
    return DriveMount{line.mount_point, source->first, source->second, *owner};
}

}  // namespace

std::string drive_source_name(std::uint32_t mount_id, std::string_view label) {
    char id[9];
    std::snprintf(id, sizeof id, "%08X", mount_id);
    std::string out = "VODUZO:" + std::string(id) + ":";
    for (char c : label) {
        if (unreserved(c)) {
            out.push_back(c);
        } else {
            constexpr char kHex[] = "0123456789ABCDEF";
            const auto byte = static_cast<unsigned char>(c);
            out += {'%', kHex[byte >> 4], kHex[byte & 0x0F]};
        }
    }
    return out;
}

std::optional<std::pair<std::uint32_t, std::string>> read_drive_source(std::string_view source) {
    constexpr std::string_view kPrefix = "VODUZO:";
    if (source.size() < kPrefix.size() + 9 || !source.starts_with(kPrefix) || source[kPrefix.size() + 8] != ':')
        return std::nullopt;
    std::uint32_t mount_id = 0;
    for (char c : source.substr(kPrefix.size(), 8)) {
        // The mount writes upper-case digits; anything else is another source.
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return std::nullopt;
        mount_id = mount_id * 16 + static_cast<std::uint32_t>(hex_digit(c));
    }
    std::string label;
    const auto encoded = source.substr(kPrefix.size() + 9);
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%') {
            if (encoded.size() - i < 3) return std::nullopt;
            const int high = hex_digit(encoded[i + 1]), low = hex_digit(encoded[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            label.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else if (unreserved(encoded[i])) {
            label.push_back(encoded[i]);
        } else {
            return std::nullopt;
        }
    }
    return std::pair{mount_id, std::move(label)};
}

std::expected<std::string, std::string> read_mount_table() {
    const char* test_table = std::getenv("VODUZO_TEST_MOUNT_TABLE");
    const std::string path = test_table != nullptr && *test_table != '\0' ? test_table : "/proc/self/mountinfo";
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    if (!in) return std::unexpected("Mount table unreadable: " + path);
    return all.str();
}

std::expected<std::vector<DriveMount>, std::string> drive_mounts(std::string_view mount_table, std::uint32_t uid) {
    std::vector<DriveMount> out;
    std::size_t at = 0;
    while (at < mount_table.size()) {
        const auto end = std::min(mount_table.find('\n', at), mount_table.size());
        const auto text = mount_table.substr(at, end - at);
        at = end + 1;
        if (text.empty()) continue;
        const auto line = split_line(text);
        if (!line) return std::unexpected("Mount table unreadable: malformed line");
        if (auto drive = drive_of(*line, uid)) out.push_back(std::move(*drive));
    }
    std::ranges::stable_sort(out, {}, &DriveMount::mount_point);
    return out;
}

std::expected<std::optional<MountedPath>, std::string> mount_for_path(std::string_view path, bool require_drive,
                                                                       std::string_view mount_table) {
    if (!path_components(path)) return std::optional<MountedPath>{};
    // Links resolved: a link to a folder of a drive lies on the drive.
    std::error_code error;
    const auto resolved = std::filesystem::weakly_canonical(std::filesystem::path(path), error);
    const auto components = path_components(error ? std::string(path) : resolved.string());
    if (!components) return std::optional<MountedPath>{};
    std::string read;
    if (mount_table.empty()) {
        auto table = read_mount_table();
        if (!table) return std::unexpected(table.error());
        read = std::move(*table);
        mount_table = read;
    }
    // The mount whose point is the longest prefix of the path; of equal
    // points the later one, mounted on top.
    std::optional<std::size_t> best_depth;
    std::optional<TableLine> best;
    std::size_t at = 0;
    while (at < mount_table.size()) {
        const auto end = std::min(mount_table.find('\n', at), mount_table.size());
        const auto text = mount_table.substr(at, end - at);
        at = end + 1;
        if (text.empty()) continue;
        auto line = split_line(text);
        if (!line) return std::unexpected("Mount table unreadable: malformed line");
        const auto point = path_components(line->mount_point);
        if (!point || point->size() > components->size() ||
            !std::equal(point->begin(), point->end(), components->begin()))
            continue;
        if (best_depth && point->size() < *best_depth) continue;
        best_depth = point->size();
        best = std::move(line);
    }
    if (!best) return std::optional<MountedPath>{};
    MountedPath out;
    const auto drive = drive_of(*best, static_cast<std::uint32_t>(::geteuid()));
    if (require_drive && !drive) return std::optional<MountedPath>{};
    if (drive) {
        out.serial = drive->mount_id;
    } else {
        unsigned major = 0, minor = 0;
        if (std::sscanf(best->device.c_str(), "%u:%u", &major, &minor) != 2)
            return std::unexpected("Mount table unreadable: malformed device");
        out.serial = (major << 20) | (minor & 0xFFFFF);
    }
    if (out.serial == 0) return std::optional<MountedPath>{};
    for (std::size_t i = *best_depth; i < components->size(); ++i) {
        if (!out.relative_path.empty()) out.relative_path.push_back('/');
        out.relative_path += (*components)[i];
    }
    return std::optional<MountedPath>{std::move(out)};
}

}  // namespace library_copy

}  // namespace windows_shell_common
