/*
 * Turns the start's inputs into plain values: arguments into a record, a typed address into a
 * final one, a monitor into a window size and zoom. The functions keep no shared state and open no
 * window themselves. web_origin is the common yardstick for addresses: configured_origins builds
 * its list with it, server_configured looks an address up in that list, and route_navigation
 * compares a link with its page through it. Addresses without a scheme have to pass
 * final_server_address first, or web_origin finds no origin in them.
 */
#include "desktop-client/src/main/setup.hpp"

#include "desktop-client/src/api/authority.hpp"
#include "desktop-client/src/api/text.hpp"

#include "desktop/src/net/web_url.hpp"

#include "base/json/writer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quovanta_client {

namespace {

struct Definition {
    std::string_view name;
    char short_name;
    bool takes_value;
};

constexpr Definition kDefinitions[] = {
    {"server", 's', true},
    {"title", 't', true},
    {"max", 'm', false},
    {"release", 'r', true},
};

// Returns the matching table entry or null. "--title=a=b" splits at the first "=", giving the
// value "a=b"; a short form must be exactly two bytes, so "-sVALUE" matches nothing. The inline
// value is a view into the argument and must not outlive it.
const Definition* find_definition(std::string_view argument, std::optional<std::string_view>& inline_value) {
    inline_value.reset();
    if (argument.starts_with("--")) {
        std::string_view name = argument.substr(2);
        if (auto equals = name.find('='); equals != std::string_view::npos) {
            inline_value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        for (const auto& definition : kDefinitions) {
            if (definition.name == name) {
                return &definition;
            }
        }
        return nullptr;
    }
    if (argument.size() == 2 && argument[0] == '-') {
        for (const auto& definition : kDefinitions) {
            if (definition.short_name == argument[1]) {
                return &definition;
            }
        }
    }
    return nullptr;
}

}  // namespace

// All lengths are checked before any parsing, and any error discards what was read so far, so the
// caller gets a whole record or none. A repeated option keeps its last value.
std::expected<CommandLine, std::string> match_command_line(std::span<const std::string> arguments) {
    for (const auto& argument : arguments) {
        if (argument.size() > kMaxArgumentBytes) {
            return std::unexpected("an argument is longer than " + std::to_string(kMaxArgumentBytes) + " bytes");
        }
    }
    CommandLine line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::optional<std::string_view> inline_value;
        const Definition* definition = find_definition(arguments[i], inline_value);
        if (!definition) {
            return std::unexpected("unexpected argument '" + arguments[i] + "'");
        }
        if (!definition->takes_value) {
            if (inline_value) {
                return std::unexpected("the switch '" + arguments[i] + "' takes no value");
            }
            line.max = true;
            continue;
        }
        std::string value;
        if (inline_value) {
            value = *inline_value;
        } else if (i + 1 < arguments.size()) {
            // The next argument is taken whatever it looks like: "-t -m" sets the title to "-m"
            // and leaves max off. The increment keeps it from being read again as an option.
            value = arguments[++i];
        } else {
            return std::unexpected("a value is required for '" + arguments[i] + "'");
        }
        if (definition->name == "server") {
            line.server = std::move(value);
        } else if (definition->name == "title") {
            line.title = std::move(value);
        } else {
            // Takes every remaining option with a value, so a new one in kDefinitions needs its
            // own branch above.
            line.release = std::move(value);
        }
    }
    return line;
}

// Options not given leave the record's fields alone, while one given as empty ("--title=") does
// overwrite. The switch can only turn maximized on.
void apply_command_line(Config& config, const CommandLine& line) {
    if (line.server) config.url = *line.server;
    if (line.title) config.title = *line.title;
    if (line.release) config.version = *line.release;
    if (line.max) config.maximized = true;
}

std::string final_server_address(std::string_view url) {
    std::string address(url);
    // The size check keeps a lone quotation mark from counting as both ends, which would make
    // size() - 2 wrap around.
    if (address.size() >= 2 && address.front() == '"' && address.back() == '"') {
        address = percent_decode(std::string_view(address).substr(1, address.size() - 2));
        // Decoding can yield arbitrary bytes ("%FF"), so the text is made valid UTF-8 again.
        if (!base::json::is_valid_utf8(address)) {
            address = base::json::to_valid_utf8(address);
        }
    }
    if (address.size() < 4 || !address.starts_with("http")) {
        return "http://" + address;
    }
    return address;
}

std::expected<void, std::string> usable_server_address(std::string_view url) {
    auto parsed = quovanta::net::parse_web_url(url);
    // The parser's own reason is added only when parsing failed, since error() may not be read on
    // a result that holds a value.
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty())
        return std::unexpected("the server address " + base::json::to_valid_utf8(url) +
                               " is not an http or https address with a host" +
                               (parsed ? std::string() : " (" + parsed.error() + ")"));
    return {};
}

// Fits the tighter of the two sides, then divides by the scale. For 2560 x 1335 at scale 1.5 the
// height decides: 1335 / 1020 is about 1.309, and the zoom about 0.873.
double fit_zoom(double width, double height, double scale) {
    double ratio = std::min(width / kLayoutWidth, height / kLayoutHeight);
    double fitted = scale == 1.0 ? std::min(1.0, ratio) : ratio;
    return fitted * (1.0 / scale);
}

// For a 2560 x 1440 monitor at scale 1.5 the width is min(2560, 2880) = 2560 and the height
// min(1440, 1620) - 105 = 1335. With no monitor both sides count as 0, and the inner size is 0 x
// 0.
Placement initial_placement(std::optional<platform::webview::Size> monitor, double scale) {
    const double monitor_width = monitor ? monitor->width : 0;
    const double monitor_height = monitor ? monitor->height : 0;
    const double width = std::min(monitor_width, kLargestWidth * scale);
    const double raw_height = std::min(monitor_height, kLargestHeight * scale) - kHeightTakenOff * scale;
    std::int32_t height = 0;
    // Converting NaN or an out-of-range double to an integer is undefined, hence this test and the
    // clamp before the cast.
    if (!std::isnan(raw_height)) {
        height = static_cast<std::int32_t>(std::clamp(std::trunc(raw_height),
                                                      double(std::numeric_limits<std::int32_t>::min()),
                                                      double(std::numeric_limits<std::int32_t>::max())));
    }
    constexpr double kMaxSize = 4294967295.0;
    const double inner_width = std::clamp(std::round(width), 0.0, kMaxSize);
    const double inner_height = std::clamp(double(std::max(height, 0)), 0.0, kMaxSize);
    Placement placement;
    placement.inner = {static_cast<int>(std::min(inner_width, double(std::numeric_limits<int>::max()))),
                       static_cast<int>(std::min(inner_height, double(std::numeric_limits<int>::max())))};
    const auto width_truncated = static_cast<std::uint32_t>(std::clamp(std::trunc(width), 0.0, kMaxSize));
    // A negative height counts as larger than any monitor.
    const std::uint32_t height_unsigned = static_cast<std::uint32_t>(height);
    // Without a monitor the height is -70 at scale 1, which reads as 4294967226 unsigned, so the
    // window is not centred.
    placement.centred = width_truncated <= monitor_width && monitor_height > height_unsigned;
    return placement;
}

std::string navigation_script(std::string_view url) {
    std::string script = "window.location.replace(";
    // Writes the quotation marks as well as the escapes, so a quotation mark inside the address
    // cannot end the literal.
    base::json::append_string(script, url, base::json::InvalidUtf8::Replace);
    script += ");";
    return script;
}

std::optional<std::string> web_origin(std::string_view url) {
    std::string_view rest;
    std::string scheme;
    if (ascii_lower(url.substr(0, 7)) == "http://") {
        scheme = "http";
        rest = url.substr(7);
    } else if (ascii_lower(url.substr(0, 8)) == "https://") {
        scheme = "https";
        rest = url.substr(8);
    } else {
        return std::nullopt;
    }
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The last "@" ends the user part, which is no part of an origin.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);
    }
    if (authority.empty()) {
        return std::nullopt;
    }
    std::string host = ascii_lower(authority);
    const std::string default_port = scheme == "http" ? ":80" : ":443";
    if (host.ends_with(default_port)) {
        host.resize(host.size() - default_port.size());
    }
    return scheme + "://" + host;
}

// Entries that are not http or https addresses are skipped, empty ones included, and duplicates
// stay in the list.
std::vector<std::string> configured_origins(std::string_view allowed_origins, const std::optional<Config>& file) {
    std::vector<std::string> origins;
    while (!allowed_origins.empty()) {
        auto comma = allowed_origins.find(',');
        std::string_view entry = allowed_origins.substr(0, comma);
        allowed_origins = comma == std::string_view::npos ? std::string_view() : allowed_origins.substr(comma + 1);
        while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
        if (auto origin = web_origin(entry)) {
            origins.push_back(std::move(*origin));
        }
    }
    if (file) {
        if (auto origin = web_origin(final_server_address(file->url))) {
            origins.push_back(std::move(*origin));
        }
    }
    return origins;
}

// Compares whole origins, so another port or scheme on the same host does not match; an address
// without an origin is never configured.
bool server_configured(std::string_view url, const std::vector<std::string>& origins) {
    auto origin = web_origin(url);
    return origin && std::ranges::find(origins, *origin) != origins.end();
}

std::vector<unsigned char> default_window_icon() {
    constexpr int kSide = 32;
    // Starts out all zero, so pixels skipped below stay fully transparent.
    std::vector<unsigned char> pixels(std::size_t{kSide} * kSide * 4, 0);
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            // A square with corners rounded by 6 pixels.
            const double cx = std::clamp(x + 0.5, 6.0, kSide - 6.0);
            const double cy = std::clamp(y + 0.5, 6.0, kSide - 6.0);
            // Measures from the pixel's centre to the nearest point of the inner square from 6 to
            // 26. Pixel (0, 0) is about 7.8 away and skipped; (2, 2) is about 4.9 away and
            // painted.
            if (std::hypot(x + 0.5 - cx, y + 0.5 - cy) > 6.0) continue;
            const double ring = std::hypot(x + 0.5 - 16.0, y + 0.5 - 15.0);
            // A diagonal stroke about three pixels wide, running from around (18, 19) to (24, 25)
            // over the ring's lower right.
            const bool tail = x >= 18 && x <= 24 && std::abs((x - 18) - (y - 19)) <= 1;
            const bool white = (ring >= 6.5 && ring <= 9.5) || tail;
            unsigned char* pixel = &pixels[(std::size_t(y) * kSide + x) * 4];
            pixel[0] = white ? 0xff : 0x24;
            pixel[1] = white ? 0xff : 0x90;
            pixel[2] = 0xff;
            pixel[3] = 0xff;
        }
    }
    return pixels;
}

LinkRoute route_navigation(const platform::webview::NavigationRequest& request) {
    // Navigations other than link clicks stay in the window, whichever site they lead to.
    if (!request.link_click) {
        return LinkRoute::Window;
    }
    auto target = web_origin(request.uri);
    if (!target) {
        // mailto:, file:, javascript: and the like: nothing the window or
        // the browser should act on from a page of the host's.
        return request.uri.starts_with(kLocalOrigin) ? LinkRoute::Window : LinkRoute::Nowhere;
    }
    auto page = web_origin(request.page_uri);
    // A page without a web origin sends its web links to the browser, as does a link to another
    // port of the same host.
    return page && *page == *target ? LinkRoute::Window : LinkRoute::Browser;
}

}  // namespace quovanta_client
