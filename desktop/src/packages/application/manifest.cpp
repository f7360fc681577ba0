/*
 * Turns manifest text into an ApplicationManifest, checks it against the package folder it
 * describes, and writes one back as JSON. parse_application_manifest runs the whole path: it reads
 * the file within a size limit, parses it into json_document nodes, fills the records through
 * tables of fields, then lets validate check ids, versions, paths, permissions and cross
 * references. read_manifest_text stops once the records are filled and never opens a file. The
 * first error ends the work and travels up as text. No state is kept between calls.
 */
#include "desktop/src/packages/application/manifest.hpp"

#include "desktop/src/net/web_url.hpp"
#include "desktop/src/packages/application/file_checks.hpp"
#include "desktop/src/packages/application/semver.hpp"

#include "base/json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <span>
#include <sys/stat.h>
#include <utility>

namespace quovanta::application::manifest {

namespace fs = std::filesystem;
using json_document::Kind;
using json_document::where;

namespace {

// ---- Reading records -------------------------------------------------------

using ReadResult = std::string;  // empty: read

// One row of a record's table. `read` stores the value through a reference captured by its lambda,
// so a table must not outlive the record being filled. Row order matters: the array form assigns
// items by position, so moving a row changes what an array manifest means.
struct Field {
    std::string_view name;
    bool required;
    std::function<ReadResult(const Node&)> read;
};

// The position is where the offending value starts, whereas missing fields and wrong lengths are
// reported at the end of the enclosing node.
std::string invalid_type(const Node& found, std::string_view expected) {
    return "invalid type: " + json_document::describe(found) + ", expected " + std::string(expected) + where(found.at);
}

// An object with the fields by name (others ignored, none twice), or an
// array with them by position, ending early only where defaults follow.
ReadResult read_record(const Node& node, std::string_view record, std::span<const Field> fields) {
    if (node.kind == Kind::Object) {
        std::vector<bool> seen(fields.size(), false);
        // Walked by index because `member_at` runs parallel to `members` and holds the position of
        // each key.
        for (std::size_t m = 0; m < node.members.size(); ++m) {
            const auto& [key, value] = node.members[m];
            auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == key; });
            if (it == fields.end()) continue;
            const auto index = static_cast<std::size_t>(it - fields.begin());
            // Refused before the second value is read, and reported at the second key. Repeats of
            // unknown keys never get here, since they were skipped above.
            if (seen[index]) return "duplicate field `" + key + "`" + where(node.member_at[m]);
            seen[index] = true;
            if (auto err = it->read(value); !err.empty()) return err;
        }
        // Runs only after all members were read, so a bad value is reported ahead of a missing
        // field. With several missing, the first in table order is named: an empty object read as
        // a command complains about `command`.
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].required && !seen[i]) return "missing field `" + std::string(fields[i].name) + "`" + where(node.end);
        return {};
    }
    if (node.kind == Kind::Array) {
        // One past the last required row, so an optional row in the middle must still have its
        // item. ApplicationManifest has 13 rows and its last required one, `contributes`, is at
        // index 11, which gives 12: arrays of 12 or 13 items pass, and only `permissions` can be
        // left off.
        std::size_t shortest = 0;
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].required) shortest = i + 1;
        if (node.items.size() < shortest || node.items.size() > fields.size()) {
            return "invalid length " + std::to_string(node.items.size()) + ", expected struct " + std::string(record) +
                   " with " + std::to_string(fields.size()) + " elements" + where(node.end);
        }
        // Rows beyond the last item are not read, so those fields keep the values the record was
        // created with.
        for (std::size_t i = 0; i < node.items.size(); ++i)
            if (auto err = fields[i].read(node.items[i]); !err.empty()) return err;
        return {};
    }
    // Null ends up here too. An optional record such as `menus` may be absent, but an explicit
    // null is an error.
    return invalid_type(node, "struct " + std::string(record));
}

// `out` is written only on success, so a failed read leaves the earlier value in place.
ReadResult read_string(const Node& node, std::string& out) {
    if (node.kind != Kind::String) return invalid_type(node, "a string");
    out = node.text;
    return {};
}

// Keeps two errors apart: a node that is not an integer literal has the wrong type, while an
// integer that T cannot hold has the wrong value. For a 32-bit unsigned T, 4294967296 is out of
// range and -1 does not parse at all, because from_chars takes a minus sign only for signed types;
// both give "invalid value".
template <class T>
ReadResult read_integer(const Node& node, T& out, std::string_view type_name) {
    if (node.kind != Kind::Number || !node.is_integer_literal()) return invalid_type(node, type_name);
    const char* first = node.text.data();
    const char* last = first + node.text.size();
    T value{};
    auto [ptr, ec] = std::from_chars(first, last, value);
    // Both tests are needed: from_chars stops quietly at the first character it cannot use, so
    // success alone does not prove that the whole literal was consumed.
    if (ec != std::errc{} || ptr != last)
        return "invalid value: integer `" + node.text + "`, expected " + std::string(type_name) + where(node.at);
    out = value;
    return {};
}

// Appends to `out`, so entries read before a bad one stay there. read_manifest_text drops the
// whole manifest on an error, so a half-filled list does not reach its caller.
ReadResult read_strings(const Node& node, std::vector<std::string>& out) {
    if (node.kind != Kind::Array) return invalid_type(node, "a sequence");
    for (const auto& item : node.items) {
        std::string s;
        if (auto err = read_string(item, s); !err.empty()) return err;
        out.push_back(std::move(s));
    }
    return {};
}

// Callers spell out T because it cannot be deduced from a plain function passed where a
// std::function is expected. As in read_strings, elements ahead of a failing one remain in `out`.
template <class T>
ReadResult read_list(const Node& node, std::vector<T>& out, const std::function<ReadResult(const Node&, T&)>& element) {
    if (node.kind != Kind::Array) return invalid_type(node, "a sequence");
    for (const auto& item : node.items) {
        T value;
        if (auto err = element(item, value); !err.empty()) return err;
        out.push_back(std::move(value));
    }
    return {};
}

// The icon is kept as the raw node, whatever its kind; its shape and files are judged later by
// check_icon, which needs the package folder. A null icon therefore reads without error and is
// refused only in validation.
ReadResult read_command(const Node& node, CommandContribution& c) {
    const Field fields[] = {
        {"command", true, [&](const Node& v) { return read_string(v, c.command); }},
        {"title", true, [&](const Node& v) { return read_string(v, c.title); }},
        {"icon", true, [&](const Node& v) { c.icon = v; return ReadResult(); }},
    };
    return read_record(node, "CommandContribution", fields);
}

// The comparison is exact, so `Left` is an unknown variant. A new location also needs a branch in
// write_manifest, which writes whatever is not Left as "center".
ReadResult read_location(const Node& node, ViewContainerLocation& out) {
    if (node.kind != Kind::String) return invalid_type(node, "a string");
    if (node.text == "left") out = ViewContainerLocation::Left;
    else if (node.text == "center") out = ViewContainerLocation::Center;
    else return "unknown variant `" + node.text + "`, expected `left` or `center`" + where(node.at);
    return {};
}

ReadResult read_view_container(const Node& node, ViewContainerContribution& c) {
    const Field fields[] = {
        {"id", true, [&](const Node& v) { return read_string(v, c.id); }},
        {"title", true, [&](const Node& v) { return read_string(v, c.title); }},
        {"tooltip", false,
         [&](const Node& v) {
             // This is the one field where null counts as absent: the tooltip stays unset and
             // write_manifest then leaves the key out.
             if (v.kind == Kind::Null) return ReadResult();
             std::string s;
             auto err = read_string(v, s);
             if (err.empty()) c.tooltip = std::move(s);
             return err;
         }},
        {"location", true, [&](const Node& v) { return read_location(v, c.location); }},
        {"icon", true, [&](const Node& v) { c.icon = v; return ReadResult(); }},
    };
    return read_record(node, "ViewContainerContribution", fields);
}

ReadResult read_view(const Node& node, ViewContribution& c) {
    const Field fields[] = {
        {"id", true, [&](const Node& v) { return read_string(v, c.id); }},
        {"title", true, [&](const Node& v) { return read_string(v, c.title); }},
        {"container", true, [&](const Node& v) { return read_string(v, c.container); }},
        {"entry", true, [&](const Node& v) { return read_string(v, c.entry); }},
    };
    return read_record(node, "ViewContribution", fields);
}

ReadResult read_menu_entry(const Node& node, ViewTitleMenuContribution& c) {
    const Field fields[] = {
        {"command", true, [&](const Node& v) { return read_string(v, c.command); }},
        {"view", true, [&](const Node& v) { return read_string(v, c.view); }},
    };
    return read_record(node, "ViewTitleMenuContribution", fields);
}

// Its single row is optional, so an empty object and an empty array are both accepted and leave
// the menu list empty.
ReadResult read_menus(const Node& node, ApplicationMenus& m) {
    const Field fields[] = {
        {"view/title", false,
         [&](const Node& v) { return read_list<ViewTitleMenuContribution>(v, m.view_title, read_menu_entry); }},
    };
    return read_record(node, "ApplicationMenus", fields);
}

ReadResult read_contributions(const Node& node, ApplicationContributions& c) {
    const Field fields[] = {
        {"commands", false, [&](const Node& v) { return read_list<CommandContribution>(v, c.commands, read_command); }},
        {"viewContainers", false,
         [&](const Node& v) { return read_list<ViewContainerContribution>(v, c.view_containers, read_view_container); }},
        {"views", false, [&](const Node& v) { return read_list<ViewContribution>(v, c.views, read_view); }},
        {"menus", false, [&](const Node& v) { return read_menus(v, c.menus); }},
    };
    return read_record(node, "ApplicationContributions", fields);
}

ReadResult read_engines(const Node& node, ApplicationEngines& e) {
    const Field fields[] = {
        {"quovanta", true, [&](const Node& v) { return read_string(v, e.quovanta); }},
    };
    return read_record(node, "ApplicationEngines", fields);
}

// The root table. Defaults for absent optional fields come from ApplicationManifest itself. Only
// shape and integer range are checked here; an empty name or an unknown permission passes until
// validate. The keys must stay the same as those in write_manifest, and `requires` is stored as
// `requirements`.
ReadResult read_application_manifest(const Node& node, ApplicationManifest& m) {
    const Field fields[] = {
        {"manifestVersion", true, [&](const Node& v) { return read_integer(v, m.manifest_version, "u32"); }},
        {"id", true, [&](const Node& v) { return read_string(v, m.id); }},
        {"name", true, [&](const Node& v) { return read_string(v, m.name); }},
        {"description", false, [&](const Node& v) { return read_string(v, m.description); }},
        {"version", true, [&](const Node& v) { return read_string(v, m.version); }},
        {"publisher", true, [&](const Node& v) { return read_string(v, m.publisher); }},
        {"order", false, [&](const Node& v) { return read_integer(v, m.order, "i32"); }},
        {"engines", true, [&](const Node& v) { return read_engines(v, m.engines); }},
        {"main", true, [&](const Node& v) { return read_string(v, m.main); }},
        {"activationEvents", false, [&](const Node& v) { return read_strings(v, m.activation_events); }},
        {"requires", false, [&](const Node& v) { return read_strings(v, m.requirements); }},
        {"contributes", true, [&](const Node& v) { return read_contributions(v, m.contributes); }},
        {"permissions", false, [&](const Node& v) { return read_strings(v, m.permissions); }},
    };
    return read_record(node, "ApplicationManifest", fields);
}

// ---- Checks ----------------------------------------------------------------

// White space in the Unicode sense (the White_Space property).
bool blank(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
            ++i;
            continue;
        }
        // Two- and three-byte forms of U+0085, U+00A0, U+1680, U+2000-200A,
        // U+2028, U+2029, U+202F, U+205F, U+3000.
        const auto rest = text.substr(i);
        static constexpr std::string_view wide[] = {
            "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
            "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
        };
        bool matched = false;
        for (auto w : wide) {
            if (rest.starts_with(w)) {
                i += w.size();
                matched = true;
                break;
            }
        }
        // The run U+2000 to U+200A shares its first two bytes, so a range test on the third
        // replaces eleven table entries. The size test must come first, as a truncated sequence
        // has no third byte to look at.
        if (!matched && rest.size() >= 3 && rest.substr(0, 2) == "\xE2\x80" &&
            static_cast<unsigned char>(rest[2]) >= 0x80 && static_cast<unsigned char>(rest[2]) <= 0x8A) {
            i += 3;
            matched = true;
        }
        // One character that is not white space settles it. Bytes that form no known sequence
        // count as content too, so they make the text non-blank.
        if (!matched) return false;
    }
    return true;
}

// Lower case only, and no underscore, unlike the icon names accepted further down.
bool id_segment_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool known_permission(std::string_view name) {
    return std::find(std::begin(kPermissionNames), std::end(kPermissionNames), name) != std::end(kPermissionNames);
}

// Precondition: `s` starts with "quovanta:", which is 9 characters long. check_icon tests that
// before calling; a shorter string would make substr throw.
bool quovanta_icon_name(std::string_view s) {
    const auto name = s.substr(9);
    if (name.empty()) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
    return true;
}

// Stops at the first failure, in an order that later steps depend on: containers are collected
// before the views that name them, and commands and views before the menu entries that name both.
// Besides the manifest it looks at the disk, because `main`, icons and view entries must exist at
// the time of the check.
std::expected<void, std::string> validate(const fs::path& folder, const ApplicationManifest& m) {
    // Checked first, so a manifest of another version is reported as such and not by some rule
    // that follows. It must still have had this version's shape to be read at all.
    if (m.manifest_version != 1)
        return std::unexpected("unsupported manifestVersion " + std::to_string(m.manifest_version) + "; expected 1");
    if (auto ok = check_id("application", m.id); !ok) return ok;
    if (blank(m.name)) return std::unexpected("application name cannot be empty");
    if (auto v = semver::parse_version(m.version); !v)
        return std::unexpected("invalid application version " + m.version + ": " + v.error());
    if (blank(m.publisher)) return std::unexpected("application publisher cannot be empty");
    auto requirement = semver::parse_requirement(m.engines.quovanta);
    if (!requirement)
        return std::unexpected("invalid engines.quovanta requirement " + m.engines.quovanta + ": " + requirement.error());
    // Dereferenced below without a test, so kDesktopVersion has to remain a version that
    // parse_version accepts.
    const auto desktop = semver::parse_version(kDesktopVersion);
    if (!semver::matches(*requirement, *desktop))
        return std::unexpected("application requires Quovanta " + m.engines.quovanta + "; current version is " +
                               semver::to_string(*desktop));
    if (auto ok = resolve_package_path(folder, "main", m.main); !ok) return ok;
    for (const auto& p : m.permissions)
        if (!known_permission(p)) return std::unexpected("unknown application permission: " + p);
    // Worked out once, after the permission names were checked, and applied to every view below.
    const bool may_use_files = std::find(m.permissions.begin(), m.permissions.end(), kFilePermission) != m.permissions.end();

    // View containers, views and commands each have their own set, so a view and a command may
    // share an id, but two views may not.
    std::set<std::string> containers, views, commands;
    for (const auto& c : m.contributes.view_containers) {
        if (!check_id("view container", c.id)) return std::unexpected("invalid view container id: " + c.id);
        if (!containers.insert(c.id).second) return std::unexpected("duplicate view container id: " + c.id);
        if (auto ok = check_icon(folder, c.icon); !ok) return ok;
    }
    for (const auto& v : m.contributes.views) {
        if (!check_id("view", v.id)) return std::unexpected("invalid view id: " + v.id);
        if (!views.insert(v.id).second) return std::unexpected("duplicate view id: " + v.id);
        if (!containers.contains(v.container))
            return std::unexpected("view " + v.id + " references unknown container " + v.container);
        if (blank(v.title)) return std::unexpected("view " + v.id + " has an empty title");
        if (auto ok = check_view_entry(folder, v.entry); !ok) return ok;
        // A page from the local disk opens its folder to the application's
        // views: only an application that may use files gets that.
        if (!may_use_files) {
            // check_view_entry has already accepted this entry, so a local file URL yields its
            // path here. Web URLs and package paths yield none and need no permission.
            auto local = local_view_entry_path(v.entry);
            if (local && *local)
                return std::unexpected("local view entry needs the permission fs:readWrite: " + v.entry);
        }
    }
    for (const auto& c : m.contributes.commands) {
        if (!check_id("command", c.command)) return std::unexpected("invalid command id: " + c.command);
        if (!commands.insert(c.command).second) return std::unexpected("duplicate command: " + c.command);
        if (blank(c.title)) return std::unexpected("command " + c.command + " has an empty title");
        if (auto ok = check_icon(folder, c.icon); !ok) return ok;
    }
    // Uniqueness is per pair: one command may appear in the titles of two views, and one view may
    // show two commands, but the same command twice for one view is refused.
    std::set<std::pair<std::string, std::string>> pairs;
    for (const auto& e : m.contributes.menus.view_title) {
        if (!commands.contains(e.command))
            return std::unexpected("view title menu references unknown command " + e.command);
        if (!views.contains(e.view)) return std::unexpected("view title menu references unknown view " + e.view);
        if (!pairs.emplace(e.view, e.command).second)
            return std::unexpected("duplicate view title command " + e.command + " for view " + e.view);
    }
    return {};
}

// The size is tested before anything is allocated, so an oversized file is refused without being
// loaded.
std::expected<std::string, std::string> read_file(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected(system_text(ec));
    if (size > kMaxManifestBytes)
        return std::unexpected("the file is larger than " + std::to_string(kMaxManifestBytes) + " bytes");
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(system_text(std::error_code(errno, std::generic_category())));
    // The spare byte reveals growth after the size was taken. If the file was exactly at the limit
    // and has grown since, the read returns limit + 1 bytes and the second size test refuses it.
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Asking for one byte more than the file holds normally ends in eof and fail together, so
    // those flags are no error here; only `bad` is.
    if (in.bad()) return std::unexpected(system_text(std::error_code(errno, std::generic_category())));
    // Cuts off the spare byte, and more if the file shrank in the meantime. An empty file gives
    // empty text.
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxManifestBytes)
        return std::unexpected("the file is larger than " + std::to_string(kMaxManifestBytes) + " bytes");
    return text;
}

void write_string_list(std::string& out, const std::vector<std::string>& list) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        base::json::append_string(out, list[i]);
    }
    out += ']';
}

void write_key(std::string& out, std::string_view key) {
    base::json::append_string(out, key);
    out += ':';
}

}  // namespace

// Checks syntax, nesting depth and field types, but none of the rules in validate. The result may
// still carry bad ids, unknown permissions or paths to nothing.
std::expected<ApplicationManifest, std::string> read_manifest_text(std::string_view text) {
    auto document = json_document::read(text, kMaxNesting);
    if (!document) return std::unexpected(document.error());
    ApplicationManifest m;
    if (auto err = read_application_manifest(*document, m); !err.empty()) return std::unexpected(err);
    return m;
}

// Relative paths in the manifest are resolved against `package_folder`, not against the folder of
// `manifest_path`. Read and syntax errors get the manifest's file name in front; validation errors
// are passed on as they are.
std::expected<ApplicationManifest, std::string> parse_application_manifest(const fs::path& package_folder,
                                                                           const fs::path& manifest_path) {
    auto text = read_file(manifest_path);
    if (!text) return std::unexpected("could not read " + std::string(kManifestFileName) + ": " + text.error());
    auto m = read_manifest_text(*text);
    if (!m) return std::unexpected("invalid " + std::string(kManifestFileName) + ": " + m.error());
    if (auto ok = validate(package_folder, *m); !ok) return std::unexpected(ok.error());
    return m;
}

// Dot-separated, non-empty segments, at most 255 bytes in total. `segment` counts the characters
// since the last dot: "a.b-1" passes, ".a" and "a..b" fail at a dot that finds it at zero, and
// "a." fails at the test after the loop. `kind` only feeds the message.
std::expected<void, std::string> check_id(std::string_view kind, std::string_view value) {
    auto fail = [&] { return std::unexpected("invalid " + std::string(kind) + " id: " + std::string(value)); };
    if (value.empty() || value.size() > 255) return fail();
    std::size_t segment = 0;
    for (char c : value) {
        if (c == '.') {
            if (segment == 0) return fail();
            segment = 0;
        } else if (id_segment_char(c)) {
            ++segment;
        } else {
            return fail();
        }
    }
    if (segment == 0) return fail();
    return {};
}

// Works in two stages: the text must first split into relative parts, then the resolved file must
// lie inside the resolved package. The second stage is what catches a link in the package that
// leads out of it, which the text alone cannot show.
std::expected<void, std::string> resolve_package_path(const fs::path& package_folder, std::string_view kind,
                                                      std::string_view path) {
    const std::string k(kind);
    const std::string shown(path);
    auto parts = package_relative_parts(path);
    if (!parts) return std::unexpected(k + " must be a safe package-relative path: " + shown);
    std::error_code ec;
    // The root is resolved as well because the target will be: if the package folder is itself
    // reached through a link, a resolved target would not appear to lie under the unresolved root.
    const fs::path root = fs::canonical(package_folder, ec);
    if (ec) return std::unexpected("could not resolve package root: " + system_text(ec));
    fs::path joined = package_folder;
    for (const auto& part : *parts) joined /= part;
    // canonical needs an existing path, so a missing file ends here with its own message, ahead of
    // the containment test.
    const fs::path target = fs::canonical(joined, ec);
    if (ec) return std::unexpected(k + " does not exist at " + shown + ": " + system_text(ec));
    if (!is_within(root, target) || !is_plain_file(target))
        return std::unexpected(k + " escapes the package or is not a file: " + shown);
    return {};
}

// Accepts a built-in name, a single package path, or an object with both a light and a dark path.
// Other keys in the object are ignored, and any other kind, null included, is refused.
std::expected<void, std::string> check_icon(const fs::path& package_folder, const Node& icon) {
    if (icon.kind == Kind::String) {
        // The prefix decides for good: a malformed name after it is an error and is not tried as a
        // file path.
        if (icon.text.size() >= 9 && icon.text.starts_with("quovanta:")) {
            if (!quovanta_icon_name(icon.text)) return std::unexpected("invalid Quovanta icon name: " + icon.text);
            return {};
        }
        return resolve_package_path(package_folder, "icon", icon.text);
    }
    if (icon.kind == Kind::Object) {
        const Node* light = icon.find("light");
        if (!light || light->kind != Kind::String) return std::unexpected("icon object is missing a light path");
        const Node* dark = icon.find("dark");
        if (!dark || dark->kind != Kind::String) return std::unexpected("icon object is missing a dark path");
        if (auto ok = resolve_package_path(package_folder, "light icon", light->text); !ok) return ok;
        return resolve_package_path(package_folder, "dark icon", dark->text);
    }
    return std::unexpected("icon must be a Quovanta icon name or a light/dark path object");
}

// Three outcomes: none when the entry is not a URL or has another scheme, a path for a usable file
// URL, and an error for a file URL that gives no path. Callers must test the expected first and
// then the optional inside it.
std::expected<std::optional<std::string>, std::string> local_view_entry_path(std::string_view entry) {
    auto url = net::parse_web_url(entry);
    if (!url || url->scheme != "file") return std::optional<std::string>();
    auto path = net::file_url_path(entry);
    if (!path) return std::unexpected(path.error());
    return std::optional<std::string>(std::move(*path));
}

std::expected<void, std::string> check_view_entry(const fs::path& package_folder, std::string_view entry) {
    const std::string shown(entry);
    auto local = local_view_entry_path(entry);
    if (!local) return std::unexpected("view entry is not a valid local file URL: " + shown);
    if (*local) {
        struct stat st {};
        // lstat does not follow a link in the last component, so an entry that is itself a link is
        // refused, whereas package paths are resolved through links first.
        if (::lstat((*local)->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return std::unexpected("local view entry does not exist or is not a file: " + shown);
        return {};
    }
    if (entry.starts_with("http://") || entry.starts_with("https://")) {
        auto url = net::parse_web_url(entry);
        if (!url) return std::unexpected("view entry is not a valid URL: " + shown + ": " + url.error());
        if (url->host.empty()) return std::unexpected("view entry URL has no host: " + shown);
        return {};
    }
    if (entry.find("://") != std::string_view::npos)
        return std::unexpected("view entry uses an unsupported protocol: " + shown);
    return resolve_package_path(package_folder, "view entry", entry);
}

// Appends to `out` without clearing it, in a fixed key order. Empty lists and defaulted fields are
// written out too, so the result can hold more keys than the manifest that was read. Nothing is
// validated here.
void write_manifest(std::string& out, const ApplicationManifest& m) {
    out += '{';
    write_key(out, "manifestVersion");
    out += std::to_string(m.manifest_version);
    out += ',';
    write_key(out, "id");
    base::json::append_string(out, m.id);
    out += ',';
    write_key(out, "name");
    base::json::append_string(out, m.name);
    out += ',';
    write_key(out, "description");
    base::json::append_string(out, m.description);
    out += ',';
    write_key(out, "version");
    base::json::append_string(out, m.version);
    out += ',';
    write_key(out, "publisher");
    base::json::append_string(out, m.publisher);
    out += ',';
    write_key(out, "order");
    out += std::to_string(m.order);
    out += ',';
    write_key(out, "engines");
    out += '{';
    write_key(out, "quovanta");
    base::json::append_string(out, m.engines.quovanta);
    out += "},";
    write_key(out, "main");
    base::json::append_string(out, m.main);
    out += ',';
    write_key(out, "activationEvents");
    write_string_list(out, m.activation_events);
    out += ',';
    write_key(out, "requires");
    write_string_list(out, m.requirements);
    out += ',';
    write_key(out, "contributes");
    out += '{';
    write_key(out, "commands");
    out += '[';
    for (std::size_t i = 0; i < m.contributes.commands.size(); ++i) {
        const auto& c = m.contributes.commands[i];
        if (i) out += ',';
        out += '{';
        write_key(out, "command");
        base::json::append_string(out, c.command);
        out += ',';
        write_key(out, "title");
        base::json::append_string(out, c.title);
        out += ',';
        write_key(out, "icon");
        json_document::write(out, c.icon);
        out += '}';
    }
    out += "],";
    write_key(out, "viewContainers");
    out += '[';
    for (std::size_t i = 0; i < m.contributes.view_containers.size(); ++i) {
        const auto& c = m.contributes.view_containers[i];
        if (i) out += ',';
        out += '{';
        write_key(out, "id");
        base::json::append_string(out, c.id);
        out += ',';
        write_key(out, "title");
        base::json::append_string(out, c.title);
        out += ',';
        // The only key that may be missing. It brings its own trailing comma, so `location`
        // follows correctly in both cases.
        if (c.tooltip) {
            write_key(out, "tooltip");
            base::json::append_string(out, *c.tooltip);
            out += ',';
        }
        write_key(out, "location");
        out += c.location == ViewContainerLocation::Left ? "\"left\"" : "\"center\"";
        out += ',';
        write_key(out, "icon");
        json_document::write(out, c.icon);
        out += '}';
    }
    out += "],";
    write_key(out, "views");
    out += '[';
    for (std::size_t i = 0; i < m.contributes.views.size(); ++i) {
        const auto& v = m.contributes.views[i];
        if (i) out += ',';
        out += '{';
        write_key(out, "id");
        base::json::append_string(out, v.id);
        out += ',';
        write_key(out, "title");
        base::json::append_string(out, v.title);
        out += ',';
        write_key(out, "container");
        base::json::append_string(out, v.container);
        out += ',';
        write_key(out, "entry");
        base::json::append_string(out, v.entry);
        out += '}';
    }
    out += "],";
    write_key(out, "menus");
    out += '{';
    write_key(out, "view/title");
    out += '[';
    for (std::size_t i = 0; i < m.contributes.menus.view_title.size(); ++i) {
        const auto& e = m.contributes.menus.view_title[i];
        if (i) out += ',';
        out += '{';
        write_key(out, "command");
        base::json::append_string(out, e.command);
        out += ',';
        write_key(out, "view");
        base::json::append_string(out, e.view);
        out += '}';
    }
    // Closes the `view/title` list, then `menus`, then `contributes`. A new contribution kind has
    // to be written before this point, a new top-level key after it.
    out += "]}},";
    write_key(out, "permissions");
    write_string_list(out, m.permissions);
    out += '}';
}

}  // namespace quovanta::application::manifest
