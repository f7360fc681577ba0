/*
 * Puts together the one ApplicationContext from constants, the two window definitions, an icon
 * drawn in memory, the permission tables and the asset table the caller hands in. create_context
 * is the entry point and ends the program if the version constant does not parse, while
 * parse_semantic_version itself reports a bad text by returning none. Window labels tie the parts
 * together: ApplicationContext::window looks windows up by them, and the permission grants name
 * them.
 */
#include "desktop/src/context/context.hpp"

#include <boost/json.hpp>

#include <charconv>
#include <cstdlib>
#include <cstdio>

namespace quovanta::context {

namespace {

bool is_number(std::string_view part) {
    // "0" passes and "01" does not. The size of the number is not checked here; std::from_chars
    // does that later.
    if (part.empty() || (part.size() > 1 && part.front() == '0')) return false;
    return part.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_identifiers(std::string_view text) {
    if (text.empty()) return false;
    std::size_t start = 0;
    while (true) {
        // The last part has no dot after it, so the end is clamped to the text's size. "rc.1"
        // gives "rc" and "1"; "rc." fails because an empty part follows the dot.
        const std::size_t end = std::min(text.find('.', start), text.size());
        const std::string_view part = text.substr(start, end - start);
        if (part.empty() || part.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-") !=
                                std::string_view::npos)
            return false;
        if (end == text.size()) return true;
        start = end + 1;
    }
}

// A round mark in the product's colour on a transparent ground.
WindowIcon product_icon() {
    // Starts with all bytes zero, so the pixels skipped below stay fully transparent.
    WindowIcon icon{std::vector<std::uint8_t>(32 * 32 * 4, 0), 32, 32};
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            // Coordinates are doubled because the centre lies between pixels, at 15.5; this keeps
            // the sums in whole numbers. The limits 30 and 18 thus mean radii of 15 and 9 pixels.
            // Pixel (15, 0) gives 1 + 961 = 962, above 900, and stays clear; (15, 1) gives 1 + 841
            // = 842 and belongs to the ring.
            const int dx = 2 * x - 31, dy = 2 * y - 31;
            const int d2 = dx * dx + dy * dy;
            if (d2 > 30 * 30) continue;
            std::uint8_t* pixel = &icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4)];
            const bool ring = d2 > 18 * 18;
            pixel[0] = ring ? 0x2b : 0xf5;
            pixel[1] = ring ? 0x6c : 0xf7;
            pixel[2] = ring ? 0xb0 : 0xfa;
            pixel[3] = 0xff;
        }
    }
    return icon;
}

// The grants in create_permission_tables name this label, so changing it here alone would leave
// the window without its operations.
WindowDefinition main_window() {
    return WindowDefinition{.label = "main",
                            .page = "index.html",
                            .title = "Quovanta",
                            .size = {1280, 800},
                            .min_size = WindowSize{840, 600},
                            .centred = false,
                            .decorations = false,
                            .resizable = true,
                            .always_on_top = false,
                            .shell_file_drop = false,
                            // The workbench's shell surface (theme.css).
                            .background = "#202325"};
}

// Its label is bound to the grants in the same way as the main window's.
WindowDefinition splash_window() {
    return WindowDefinition{.label = "splash",
                            .page = "splash.html",
                            .title = "Starting Quovanta",
                            .size = {520, 320},
                            .min_size = std::nullopt,
                            .centred = true,
                            .decorations = false,
                            .resizable = false,
                            .always_on_top = true,
                            .shell_file_drop = true,
                            // splash.html's ground.
                            .background = "#10151f"};
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion version;
    // The build part is cut off first because it may contain a "-" of its own, which the next step
    // would take for the start of the pre-release. "1.2.3-rc.1+b7" leaves "b7", then "rc.1", then
    // "1.2.3".
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        if (!is_identifiers(version.build)) return std::nullopt;
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(text.substr(dash + 1));
        if (!is_identifiers(version.pre_release)) return std::nullopt;
        text = text.substr(0, dash);
    }
    std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
    for (int i = 0; i < 3; ++i) {
        const std::size_t end = i < 2 ? text.find('.') : text.size();
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view part = text.substr(0, end);
        if (!is_number(part)) return std::nullopt;
        auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), *fields[i]);
        // The digits are already checked, so what can still fail here is a number above the 64-bit
        // range.
        if (ec != std::errc{}) return std::nullopt;
        text = i < 2 ? text.substr(end + 1) : std::string_view{};
    }
    return version;
}

// The pointer leads into configuration.windows and holds only while that vector lives unchanged;
// an unknown label gives null.
const WindowDefinition* ApplicationContext::window(std::string_view label) const {
    for (const auto& window : configuration.windows)
        if (window.label == label) return &window;
    return nullptr;
}

ApplicationContext create_context(EmbeddedAssetTable assets) {
    auto version = parse_semantic_version(kVersion);
    if (!version) {
        // A constant that does not parse is a fault of this program.
        std::fputs("quovanta: the program's version text does not parse\n", stderr);
        std::abort();
    }
    // The deep-link facility's settings: its schemes on desktop systems.
    boost::json::object desktop{{"schemes", boost::json::array{std::string(kDeepLinkScheme)}}};
    // Serialised below to {"desktop":{"schemes":["quovanta"]}}.
    boost::json::object deep_link{{"desktop", std::move(desktop)}};
    ApplicationContext context{
        .configuration = {.product_name = std::string(kProductName),
                          .identifier = std::string(kIdentifier),
                          .windows = {main_window(), splash_window()},
                          .development_url = "http://localhost:1420/",
                          .frontend_dist = "../dist",
                          .package_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                            "icons/icon.icns", "icons/icon.ico"},
                          .facility_settings = {{"deep-link", boost::json::serialize(deep_link)}}},
        .assets = std::move(assets),
        .default_window_icon = product_icon(),
        .package = {.name = "Quovanta",
                    .version = *version,
                    .authors = "Quovanta",
                    .description = "Quovanta desktop application",
                    .package_name = "quovanta"},
        .permissions = create_permission_tables()};
    return context;
}

}  // namespace quovanta::context
