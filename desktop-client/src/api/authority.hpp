#pragma once
// Which page may call which command. A page the client serves from its own
// embedded files is local, every other page remote.
//   - The client's own commands (names without "plugin:") run for every
//     local page, in any window, and for no remote page.
//   - A plugin command ("plugin:<plugin>|<command>") runs only when the
//     granted table below names it and the caller is a local page of the
//     window labelled "main".
// A refused call never reaches a command; the page's call fails with
// "Command <name> not allowed by ACL".

#include <span>
#include <string>
#include <string_view>

namespace quovanta_client {

enum class PageKind { Local, Remote };

// The scheme and host of the client's own pages.
inline constexpr std::string_view kLocalScheme = "quovanta-client";
inline constexpr std::string_view kLocalOrigin = "quovanta-client://localhost";

// Local when the address is on the client's own origin.
PageKind page_kind(std::string_view page_uri);

// The one window the granted plugin commands serve.
inline constexpr std::string_view kGrantedWindow = "main";

// The plugin commands granted to local pages of the main window, in byte
// order of their names.
std::span<const std::string_view> granted_plugin_commands();

struct CallDecision {
    bool allowed = false;
    // The page's error text when refused.
    std::string refusal;
};

CallDecision decide_call(PageKind page, std::string_view window_label, std::string_view command);

// What the open command accepts: "mailto:", "tel:", "http://" or
// "https://" in lower case, then a word character (a letter, digit or
// underscore in the Unicode sense) and at least one more character that is
// not a line feed.
bool open_path_accepted(std::string_view path);
inline constexpr std::string_view kOpenPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

}  // namespace quovanta_client
