#include "mount/src/mount_layout/mount_paths.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "mount/src/filesystem/paths/remote_path.hpp"
#include "mount/src/filesystem/paths/text.hpp"
#include "platform/src/volume/names.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <boost/json.hpp>

#include <array>

namespace voduzo::mount_layout {

namespace paths = filesystem::paths;
namespace json = boost::json;

namespace {

// ---- reading the records ----

std::string kind_of(const json::value& value) {
    switch (value.kind()) {
        case json::kind::null:
            return "null";
        case json::kind::bool_:
            return fmt::format("boolean `{}`", value.get_bool());
        case json::kind::int64:
            return fmt::format("integer `{}`", value.get_int64());
        case json::kind::uint64:
            return fmt::format("integer `{}`", value.get_uint64());
        case json::kind::double_:
            return "floating point";
        case json::kind::string:
            return "a string";
        case json::kind::array:
            return "a sequence";
        case json::kind::object:
            return "a map";
    }
    return "a value";
}

std::string invalid_type(const json::value& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", kind_of(value), expected);
}

std::expected<std::string, std::string> string_field(const json::value& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    return std::string(value.get_string());
}

std::expected<bool, std::string> bool_field(const json::value& value) {
    if (!value.is_bool()) return std::unexpected(invalid_type(value, "a boolean"));
    return value.get_bool();
}

std::expected<MountPath, std::string> record_from_object(const json::object& object) {
    MountPath record;
    bool has_path = false;
    bool has_mount_at = false;
    for (const auto& [key, value] : object) {
        if (key == "path") {
            auto text = string_field(value);
            if (!text) return std::unexpected(text.error());
            record.path = std::move(*text);
            has_path = true;
        } else if (key == "mountAt") {
            auto text = string_field(value);
            if (!text) return std::unexpected(text.error());
            record.mount_at = std::move(*text);
            has_mount_at = true;
        } else if (key == "readOnly") {
            auto flag = bool_field(value);
            if (!flag) return std::unexpected(flag.error());
            record.read_only = *flag;
        } else {
            return std::unexpected(fmt::format("unknown field `{}`, expected one of `path`, `mountAt`, `readOnly`",
                                               std::string_view(key)));
        }
    }
    if (!has_path) return std::unexpected("missing field `path`");
    if (!has_mount_at) return std::unexpected("missing field `mountAt`");
    return record;
}

std::expected<MountPath, std::string> record_from_array(const json::array& array) {
    if (array.size() < 2 || array.size() > 3) {
        return std::unexpected(
            fmt::format("invalid length {}, expected struct MountPath with 3 elements", array.size()));
    }
    MountPath record;
    auto path = string_field(array[0]);
    if (!path) return std::unexpected(path.error());
    auto mount_at = string_field(array[1]);
    if (!mount_at) return std::unexpected(mount_at.error());
    record.path = std::move(*path);
    record.mount_at = std::move(*mount_at);
    if (array.size() == 3) {
        auto flag = bool_field(array[2]);
        if (!flag) return std::unexpected(flag.error());
        record.read_only = *flag;
    }
    return record;
}

std::expected<MountLayout, std::string> records_from_json(std::string_view text) {
    // An array of records, each an object or an array of scalars: depth 2.
    auto value = base::json::read(text, base::json::ReadLimits{.max_bytes = kMaxMountPathsJsonBytes, .max_depth = 2});
    if (!value) return std::unexpected(value.error().display());
    if (!value->is_array()) return std::unexpected(invalid_type(*value, "a sequence"));
    MountLayout records;
    for (const auto& element : value->get_array()) {
        std::expected<MountPath, std::string> record = element.is_object() ? record_from_object(element.get_object())
                                                       : element.is_array()
                                                           ? record_from_array(element.get_array())
                                                           : std::unexpected(invalid_type(element, "struct MountPath"));
        if (!record) return std::unexpected(record.error());
        records.push_back(std::move(*record));
    }
    return records;
}

// ---- the checks ----

base::Result<void> refuse(std::string message) { return std::unexpected(paths::invalid_input(std::move(message))); }

bool is_reserved_device_name(std::string_view folder) {
    const std::string stem = paths::ascii_upper(folder.substr(0, folder.find('.')));
    static constexpr std::string_view kFixed[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
    for (std::string_view name : kFixed) {
        if (stem == name) return true;
    }
    for (std::string_view prefix : {"COM", "LPT"}) {
        if (!stem.starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(stem).substr(3);
        if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
        if (rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3") return true;  // ¹ ² ³
    }
    return false;
}

bool is_windows_folder_name(std::string_view folder) {
    if (folder.empty() || folder == "." || folder == ".." || folder.back() == ' ' || folder.back() == '.') return false;
    if (platform::volume::utf16_units(folder) > platform::volume::kMaxNameUnits) return false;
    std::string_view rest = folder;
    while (!rest.empty()) {
        const auto c = paths::take_code_point(rest);
        if (!c || paths::is_control(*c)) return false;
        if (std::u32string_view(U"\\/:*?\"<>|").find(*c) != std::u32string_view::npos) return false;
    }
    return true;
}

base::Result<void> check_mount_at(const MountLayout& list, std::size_t index) {
    const std::string& mount_at = list[index].mount_at;
    if (mount_at.empty() || mount_at.front() != '/') return refuse("mountAt must begin with /");
    if (mount_at == "/") {
        if (list.size() != 1) return refuse("a direct root mapping cannot be combined with other mappings");
    } else {
        const std::string_view folder = std::string_view(mount_at).substr(1);
        if (!is_windows_folder_name(folder)) return refuse("mountAt must contain one valid Windows folder name");
        if (is_reserved_device_name(folder)) return refuse("mountAt cannot use a reserved Windows device name");
    }
    const auto lowered = paths::unicode_lower(mount_at);
    for (std::size_t earlier = 0; earlier < index; ++earlier) {
        if (paths::unicode_lower(list[earlier].mount_at) == lowered) {
            return refuse("mount folder names must be unique ignoring case");
        }
    }
    return {};
}

std::string_view first_component(std::string_view path) {
    const std::size_t start = path.find_first_not_of('/');
    if (start == path.npos) return {};
    path.remove_prefix(start);
    return path.substr(0, path.find('/'));
}

bool has_native_suffix(std::string_view component) {
    const std::size_t dot = component.rfind('.');
    if (dot == component.npos) return false;
    const std::string suffix = paths::ascii_upper(component.substr(dot + 1));
    return suffix == "FILE" || suffix == "MBR" || suffix == "LIB";
}

// Steps 10-11 of a path's check: the normalised form, QSYS paths upper-cased.
base::Result<std::string> normalize_path(std::string_view path) {
    std::string_view rest = path;
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (paths::ends_with_white_space(rest))
        return std::unexpected(paths::invalid_input("remote path must not have whitespace before a trailing slash"));

    std::string normalized;
    if (rest.empty()) {
        normalized = "/";
    } else if (paths::ascii_iequals(first_component(rest), "QSYS")) {
        const std::size_t start = rest.find_first_not_of('/');
        const std::size_t after = rest.find('/', start);
        normalized = "/QSYS";
        if (after != rest.npos) normalized += rest.substr(after);
    } else if (rest.front() == '/') {
        normalized = rest;
    } else {
        normalized = "/QSYS/" + std::string(rest);
    }

    if (is_qsys_path(normalized)) {
        std::string_view components = std::string_view(normalized).substr(5);  // after "/QSYS"
        while (!components.empty()) {
            components.remove_prefix(1);  // the "/"
            const std::string_view component = components.substr(0, components.find('/'));
            components.remove_prefix(component.size());
            if (component.find('-') != component.npos || paths::starts_with_white_space(component) ||
                paths::ends_with_white_space(component) || has_native_suffix(component)) {
                return std::unexpected(paths::invalid_input(
                    "use unadorned QSYS container names without hyphens, surrounding whitespace or native suffixes"));
            }
        }
        normalized = paths::ascii_upper(normalized);
    }
    return normalized;
}

base::Result<std::string> check_path(std::string_view path) {
    if (auto valid = paths::validate_remote_path(path); !valid) return std::unexpected(valid.error());
    if (paths::starts_with_white_space(path) || paths::ends_with_white_space(path)) {
        return std::unexpected(paths::invalid_input("remote path must not have leading or trailing whitespace"));
    }
    if (paths::ascii_iequals(first_component(path), "QSYS.LIB")) {
        return std::unexpected(paths::invalid_input("use the friendly QSYS path instead of QSYS.LIB"));
    }
    if (path.find("//") != path.npos)
        return std::unexpected(paths::invalid_input("remote path contains an empty component"));
    auto normalized = normalize_path(path);
    if (!normalized) return normalized;
    if (auto valid = paths::validate_remote_path(*normalized); !valid) return std::unexpected(valid.error());
    return normalized;
}

}  // namespace

base::Result<MountLayout> validate_mount_paths(MountLayout paths) {
    if (paths.empty() || paths.size() > kMaxMountPaths) {
        return std::unexpected(filesystem::paths::invalid_input("mount paths must contain between 1 and 32 entries"));
    }
    for (std::size_t index = 0; index < paths.size(); ++index) {
        if (auto checked = check_mount_at(paths, index); !checked) return std::unexpected(checked.error());
        auto normalized = check_path(paths[index].path);
        if (!normalized) return std::unexpected(normalized.error());
        paths[index].path = std::move(*normalized);
    }
    auto written = canonical_json(paths);
    if (!written) {
        return std::unexpected(filesystem::paths::invalid_input("invalid mount paths: " + written.error()->display()));
    }
    if (written->size() > kMaxMountPathsJsonBytes) {
        return std::unexpected(filesystem::paths::invalid_input("normalized mount paths JSON exceeds 16 KiB"));
    }
    return paths;
}

base::Result<MountLayout> parse_paths_option(std::string_view text) {
    if (text.size() > kMaxMountPathsJsonBytes) {
        return std::unexpected(filesystem::paths::invalid_input("mount paths JSON exceeds 16 KiB"));
    }
    auto records = records_from_json(text);
    if (!records) {
        return std::unexpected(filesystem::paths::invalid_input("invalid mount paths JSON: " + records.error()));
    }
    auto validated = validate_mount_paths(std::move(*records));
    if (!validated) {
        return std::unexpected(
            filesystem::paths::invalid_input("invalid mount paths: " + validated.error()->display()));
    }
    return validated;
}

base::Result<std::string> canonical_json(const MountLayout& layout) {
    std::string out = "[";
    for (std::size_t i = 0; i < layout.size(); ++i) {
        if (i > 0) out += ',';
        out += R"({"path":)";
        if (!base::json::append_string(out, layout[i].path)) {
            return std::unexpected(filesystem::paths::invalid_input("path is not UTF-8"));
        }
        out += R"(,"mountAt":)";
        if (!base::json::append_string(out, layout[i].mount_at)) {
            return std::unexpected(filesystem::paths::invalid_input("mountAt is not UTF-8"));
        }
        out += R"(,"readOnly":)";
        out += layout[i].read_only ? "true" : "false";
        out += '}';
    }
    out += ']';
    return out;
}

base::Result<std::string> layout_fingerprint(const MountLayout& layout) {
    auto canonical = canonical_json(layout);
    if (!canonical) return std::unexpected(canonical.error());
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(canonical->data(), canonical->size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        return std::unexpected(base::text_error("could not compute the layout fingerprint"));
    }
    std::string out = "\nlayout-v1:";
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

base::Result<MountLayout> from_remote_root(std::string_view root) {
    if (auto valid = filesystem::paths::validate_remote_path(root); !valid) return std::unexpected(valid.error());
    return MountLayout{MountPath{.path = std::string(root), .mount_at = "/", .read_only = false}};
}

bool is_qsys_path(std::string_view path) {
    const std::string_view first = first_component(path);
    return filesystem::paths::ascii_iequals(first, "QSYS") || filesystem::paths::ascii_iequals(first, "QSYS.LIB");
}

bool reaches_qsys(const MountLayout& layout) {
    for (const MountPath& entry : layout) {
        if (entry.path == "/" || is_qsys_path(entry.path)) return true;
    }
    return false;
}

bool is_folder_layout(const MountLayout& layout) { return layout.empty() || layout.front().mount_at != "/"; }

}  // namespace voduzo::mount_layout
