/*
 * Decides which page may call which command, and which addresses the open command takes. page_kind
 * sorts the calling page by its origin; decide_call takes that answer with the window's label and
 * the command's name, and gives either permission or the text of the refusal. Plugin commands are
 * looked up in one sorted table, while names without the plugin prefix depend on the page alone.
 * open_path_accepted stands apart: it checks the argument of a call that has already been allowed.
 * No state is kept between calls, so each answer follows from the arguments and the constants.
 */
#include "desktop-client/src/api/authority.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

namespace quovanta_client {

namespace {

// The default sets of the shell's core plugins, the command-line plugin's
// default and the shell plugin's open.
constexpr std::array<std::string_view, 94> kGranted = {
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|shell_version",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:cli|cli_matches",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:shell|open",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|theme",
    "plugin:window|title",
};

constexpr std::string_view kPluginPrefix = "plugin:";

// U+2160, the Roman numeral one, is neither a letter nor a digit to u_isalnum, but it has the
// Alphabetic property and so counts as a word character.
bool is_word(UChar32 c) { return c == '_' || u_isalnum(c) || u_hasBinaryProperty(c, UCHAR_ALPHABETIC); }

}  // namespace

PageKind page_kind(std::string_view page_uri) {
    if (page_uri.starts_with(kLocalOrigin) &&
        (page_uri.size() == kLocalOrigin.size() ||
         std::string_view("/?#").find(page_uri[kLocalOrigin.size()]) != std::string_view::npos)) {
        return PageKind::Local;
    }
    return PageKind::Remote;
}

std::span<const std::string_view> granted_plugin_commands() { return kGranted; }

CallDecision decide_call(PageKind page, std::string_view window_label, std::string_view command) {
    bool allowed = false;
    if (!command.starts_with(kPluginPrefix)) {
        allowed = page == PageKind::Local;
    } else {
        // binary_search needs the table in byte order, so a new entry goes in its sorted place.
        // The array's stated size has to grow with it: a size too large leaves empty names at the
        // end, which breaks that order. Names match as a whole, with no wildcards.
        allowed = page == PageKind::Local && window_label == kGrantedWindow &&
                  std::binary_search(kGranted.begin(), kGranted.end(), command);
    }
    if (allowed) {
        return {.allowed = true, .refusal = {}};
    }
    return {.allowed = false, .refusal = "Command " + std::string(command) + " not allowed by ACL"};
}

bool open_path_accepted(std::string_view path) {
    std::string_view rest;
    for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
        if (path.starts_with(prefix)) {
            rest = path.substr(prefix.size());
            break;
        }
    }
    if (rest.empty()) {
        return false;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(rest.data());
    const auto length = static_cast<std::int32_t>(rest.size());
    std::int32_t at = 0;
    UChar32 first = 0;
    // U8_NEXT moves `at` past the whole character and gives a negative value for ill-formed UTF-8,
    // hence the sign test before is_word.
    U8_NEXT(bytes, at, length, first);
    if (first < 0 || !is_word(first)) {
        return false;
    }
    // "tel:1" has nothing left to read here and is refused; "tel:12" passes on its "2".
    while (at < length) {
        UChar32 next = 0;
        U8_NEXT(bytes, at, length, next);
        if (next != '\n') {
            return true;
        }
    }
    return false;
}

}  // namespace quovanta_client
