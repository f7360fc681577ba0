#pragma once
// The command window's colours: built-in dark and light defaults, overridden
// by the theme file the desktop's workbench writes for the Mount application
// (`command-window-theme.json` in its application data), read at start and
// again whenever the file's modification time changes. A missing, too large
// or invalid file changes nothing and is never reported.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace viewer {

// 0xRRGGBB.
using Colour = std::uint32_t;

// The largest theme file read, in bytes.
inline constexpr std::size_t kMaxThemeFileBytes = 16384;

struct Theme {
    Colour background = 0x26292C;
    Colour surface = 0x26292C;
    Colour foreground = 0xF8F8F2;
    Colour muted = 0xB8B8B2;
    Colour border = 0x3C3C3C;
    Colour accent = 0x2490FF;
    Colour scrollbar_thumb = 0x49483E;
    Colour scrollbar_thumb_hover = 0x75715E;
    // Modification time (ns since the epoch) of the file read; none for the
    // built-in theme.
    std::optional<std::int64_t> last_write;
    friend bool operator==(const Theme&, const Theme&) = default;
};

using Variables = std::map<std::string, std::string, std::less<>>;

// "#RRGGBB" (white space around it allowed) as a colour, else `fallback`.
Colour theme_colour(const Variables& variables, std::string_view name, Colour fallback);
// The colours of `mode` ("light", else dark) with the variables applied.
Theme apply_theme_variables(std::string_view mode, const Variables& variables, std::optional<std::int64_t> last_write);
// The theme a file's bytes give, or nothing for a file that is not a valid
// version-1 document of mode "dark" or "light".
std::optional<Theme> parse_theme_file(std::string_view bytes, std::optional<std::int64_t> last_write);

// "<data folder>/application-data/dev.quovanta.mount/command-window-theme.json";
// nothing when the data folder is unknown.
std::optional<std::string> theme_file_path();
// The theme of the file at `path`, or nothing.
std::optional<Theme> load_theme(const std::string& path);
// The file's theme, else the built-in dark one.
Theme initial_theme(const std::optional<std::string>& path);
// Reads the file again when its modification time differs from the
// theme's; true when `theme` was replaced.
bool reload_theme_if_changed(Theme& theme, const std::optional<std::string>& path);

// "#rrggbb" for CSS.
std::string css_colour(Colour colour);

}  // namespace viewer
