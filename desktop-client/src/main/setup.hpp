#pragma once
// The pure rules of the client's start: its command line, the server
// address's final form, the main window's size and zoom for its monitor,
// the script that sends the main window to the server, and which servers
// the user has configured.

#include "desktop-client/src/api/config.hpp"

#include "platform/src/webview/shell.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quovanta_client {

// One of the four arguments: "server" (-s VALUE), "title" (-t VALUE),
// "release" (-r VALUE) and the switch "max" (-m); long forms "--server"
// and so on too, a value also as "--server=VALUE".
struct CommandLine {
    std::optional<std::string> server;
    std::optional<std::string> title;
    std::optional<std::string> release;
    bool max = false;
};

// The longest argument the client takes (checked before anything else).
inline constexpr std::size_t kMaxArgumentBytes = 64 * 1024;

// Fails for an argument that is none of the four, a value missing, or an
// argument over the bound: the client then starts with the default record.
std::expected<CommandLine, std::string> match_command_line(std::span<const std::string> arguments);

// Writes what the command line gives into the record, as the user wrote it
// (the texts decoded, never with JSON escapes).
void apply_command_line(Config& config, const CommandLine& line);

// The address the main window goes to: a value in quotation marks of its
// own has them taken off and its percent escapes decoded; an address whose
// first four bytes are not "http" gets "http://" in front.
std::string final_server_address(std::string_view url);

// Whether the main window may go to the final address: an http or https URL
// with a host, as the URL Standard reads it ("javascript:alert(1)" with
// "http://" in front is no such URL); else why not, in words for the user.
std::expected<void, std::string> usable_server_address(std::string_view url);

// The main window's inner size and where it goes, for a monitor (physical
// pixels; none when unknown) at a scale.
struct Placement {
    platform::webview::Size inner;
    bool centred = false;
};

inline constexpr double kLargestWidth = 1920;
inline constexpr double kLargestHeight = 1080;
inline constexpr double kHeightTakenOff = 70;
inline constexpr double kLayoutWidth = 1800;
inline constexpr double kLayoutHeight = 1020;
inline constexpr int kOffsetX = -10;
inline constexpr int kOffsetY = -3;

Placement initial_placement(std::optional<platform::webview::Size> monitor, double scale);

// The zoom that fits the 1800 x 1020 layout into w x h at a scale: never
// above 1 at scale 1 exactly.
double fit_zoom(double width, double height, double scale);

// A script that replaces the page's location with `url` (no history entry),
// the address one JSON string literal.
std::string navigation_script(std::string_view url);

// "scheme://host[:port]" of an http or https address, scheme and host in
// lower case, a default port left out; none for anything else.
std::optional<std::string> web_origin(std::string_view url);

// The servers the user has set up: the origins of the environment
// manager's allowed web applications (comma-separated, as
// YVO_ALLOWED_ORIGINS holds them) and the address of bin/config.json.
std::vector<std::string> configured_origins(std::string_view allowed_origins, const std::optional<Config>& file);

bool server_configured(std::string_view url, const std::vector<std::string>& origins);

// The client's default window icon, also its tray icon: 32 x 32 pixels of
// RGBA (4,096 bytes), a white ring on the splash's blue.
std::vector<unsigned char> default_window_icon();

// What the window does with a navigation its page starts: a link to
// another site goes to the desktop's browser instead.
enum class LinkRoute { Window, Browser, Nowhere };
LinkRoute route_navigation(const platform::webview::NavigationRequest& request);

}  // namespace quovanta_client
