/*
 * Turns a small JSON theme file into window colours and notices when that file has changed.
 * load_theme reads the bytes up to a limit, parse_theme_file checks them and picks out mode and
 * variables, and apply_theme_variables lays the variables over the defaults of the mode.
 * initial_theme falls back to the built-in colours, while reload_theme_if_changed keeps the theme
 * it was given when loading fails. The modification time travels inside the Theme, where the next
 * reload check compares it.
 */
#include "windows-shell-commands/viewer/theme.hpp"

#include "base/json/members.hpp"
#include "base/json/reader.hpp"
#include "base/unique_fd.hpp"
#include "platform/src/folders/folders.hpp"
#include "windows-shell-common/command_form.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <limits>

namespace viewer {

namespace json = boost::json;

namespace {

// Holds no surface colour, as that follows the background unless a variable sets it.
struct Defaults {
    Colour background, foreground, muted, border, accent, thumb, thumb_hover;
};
// The same values as the member defaults of Theme, so a dark file without variables looks like the
// built-in theme; change both together.
constexpr Defaults kDark{0x26292C, 0xF8F8F2, 0xB8B8B2, 0x3C3C3C, 0x2490FF, 0x49483E, 0x75715E};
constexpr Defaults kLight{0xFFFFFF, 0x24292F, 0x57606A, 0xC8C8C8, 0x2490FF, 0xAAB0B7, 0x858C95};

std::optional<std::int64_t> modification_time(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool is_version_one(const json::value& v) {
    if (v.is_int64()) return v.get_int64() == 1;
    if (v.is_uint64()) return v.get_uint64() == 1;
    return false;
}

bool is_u32(const json::value& v) {
    return (v.is_int64() && v.get_int64() >= 0 && v.get_int64() <= std::numeric_limits<std::uint32_t>::max()) ||
           (v.is_uint64() && v.get_uint64() <= std::numeric_limits<std::uint32_t>::max());
}

std::optional<Variables> read_variables(const json::value& v) {
    if (!v.is_object()) return std::nullopt;
    Variables out;
    for (const auto& member : v.get_object()) {
        // One value that is not a string rejects the whole file, not just that variable.
        if (!member.value().is_string()) return std::nullopt;
        out[std::string(member.key())] = std::string(member.value().get_string());
    }
    return out;
}

}  // namespace

Colour theme_colour(const Variables& variables, std::string_view name, Colour fallback) {
    const auto found = variables.find(name);
    if (found == variables.end()) return fallback;
    // " #2490FF " gives 0x2490FF and "#+12345" gives 0x12345. "#FFF" gives the fallback for its
    // length, and "#12G456" because from_chars stops at the G, short of the end.
    const auto text = command_form::trim_unicode_space(found->second);
    if (text.size() != 7 || text[0] != '#') return fallback;
    auto digits = text.substr(1);
    // As an unsigned parse reads it: one leading '+' is taken.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return fallback;
    Colour value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return fallback;
    return value;
}

Theme apply_theme_variables(std::string_view mode, const Variables& variables, std::optional<std::int64_t> last_write) {
    const Defaults& d = mode == "light" ? kLight : kDark;
    Theme t;
    t.background = theme_colour(variables, "--quovanta-background", d.background);
    // Falls back to the background just resolved, not to the default, so it must come after it: a
    // file that sets only the background, to #101010, gets the surface 0x101010 too.
    t.surface = theme_colour(variables, "--quovanta-surface", t.background);
    t.foreground = theme_colour(variables, "--quovanta-foreground", d.foreground);
    t.muted = theme_colour(variables, "--quovanta-muted", d.muted);
    t.border = theme_colour(variables, "--quovanta-border", d.border);
    t.accent = theme_colour(variables, "--quovanta-accent", d.accent);
    t.scrollbar_thumb = theme_colour(variables, "--scrollbar-thumb", d.thumb);
    t.scrollbar_thumb_hover = theme_colour(variables, "--scrollbar-thumb-hover", d.thumb_hover);
    t.last_write = last_write;
    return t;
}

std::optional<Theme> parse_theme_file(std::string_view bytes, std::optional<std::int64_t> last_write) {
    if (bytes.size() > kMaxThemeFileBytes) return std::nullopt;
    const base::json::ReadOptions options{.max_bytes = kMaxThemeFileBytes, .max_depth = 8,
                                          .duplicate_keys = base::json::DuplicateKeys::KeepLast};
    // A member of the document given twice makes it invalid; a variable
    // given twice counts with its later value.
    base::json::ObjectMembers top;
    if (!top.read(bytes, options)) return std::nullopt;
    // Checked on a separate pass, since the read below keeps just the last of two equal names.
    if (top.is_object() && top.has_repeated_names()) return std::nullopt;
    auto value = base::json::read(bytes, options);
    if (!value) return std::nullopt;
    const json::value *version = nullptr, *mode = nullptr, *variables = nullptr;
    if (value->is_object()) {
        const auto& object = value->get_object();
        version = object.if_contains("version");
        mode = object.if_contains("mode");
        variables = object.if_contains("variables");
    } else if (value->is_array()) {
        // The list form is version, mode and optionally variables: [1, "light"] gives the plain
        // light theme.
        const auto& array = value->get_array();
        if (array.size() < 2 || array.size() > 3) return std::nullopt;
        version = &array[0];
        mode = &array[1];
        if (array.size() == 3) variables = &array[2];
    } else {
        return std::nullopt;
    }
    if (version == nullptr || mode == nullptr || !is_u32(*version) || !mode->is_string()) return std::nullopt;
    Variables vars;
    // Variables may be left out, but a null given for them is rejected, as it is not an object.
    if (variables != nullptr) {
        auto read = read_variables(*variables);
        if (!read) return std::nullopt;
        vars = std::move(*read);
    }
    if (!is_version_one(*version)) return std::nullopt;
    const std::string_view mode_text = mode->get_string();
    if (mode_text != "dark" && mode_text != "light") return std::nullopt;
    return apply_theme_variables(mode_text, vars, last_write);
}

std::optional<std::string> theme_file_path() {
    auto data = platform::folders::quovanta_data_dir();
    if (!data) return std::nullopt;
    return *data + "/application-data/dev.quovanta.mount/command-window-theme.json";
}

std::optional<Theme> load_theme(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the
    // S_ISREG test then turns away.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    // The time is taken before the first read, so a write that comes during the reading shows as a
    // change at the next check.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string bytes;
    char chunk[4096];
    // Stops at most one chunk past the limit, so no more than 16384 + 4096 bytes are held however
    // large the file is.
    while (bytes.size() <= kMaxThemeFileBytes) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    if (bytes.size() > kMaxThemeFileBytes) return std::nullopt;
    return parse_theme_file(bytes, modification_time(st));
}

Theme initial_theme(const std::optional<std::string>& path) {
    if (path) {
        if (auto loaded = load_theme(*path)) return *loaded;
    }
    return Theme{};
}

bool reload_theme_if_changed(Theme& theme, const std::optional<std::string>& path) {
    if (!path) return false;
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return false;
    // Any difference counts, also an older time, as when a backup is put back. The built-in theme
    // has no time and goes on to load.
    if (theme.last_write && *theme.last_write == modification_time(st)) return false;
    auto loaded = load_theme(*path);
    // The old theme keeps its old time, so a file caught half written is tried again on the next
    // call.
    if (!loaded) return false;
    theme = *loaded;
    return true;
}

std::string css_colour(Colour colour) {
    char text[8];
    // The mask keeps the result to six digits, which with '#' and the end fill the eight bytes;
    // 0xFF gives "#0000ff".
    std::snprintf(text, sizeof text, "#%06x", colour & 0xFFFFFFu);
    return text;
}

}  // namespace viewer
