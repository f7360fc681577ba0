/*
 * Reads a link of the program's scheme and carries out what it asks. read_link picks a reader by
 * the link's prefix; that reader cuts the rest into segments, tests them and yields a launch, or
 * Nothing when a test fails. dispatch_deep_link then brings the main window forward if the reading
 * says so, and moves the launch into the matching queue of the application's services or to a
 * launcher for the Platform client. The readers keep no state and act on nothing outside the link,
 * so report_refused_link can call read_link merely to learn whether a link would be accepted.
 */
#include "desktop/src/deep_link/dispatch.hpp"

#include "desktop/src/main/application.hpp"
#include "desktop/src/main/assembly.hpp"
#include "desktop/src/main/commands.hpp"
#include "desktop/src/packages/application/roots.hpp"
#include "desktop/src/sdk/http.hpp"

#include "base/async/runtime.hpp"
#include "base/bytes.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"

#include <boost/asio/post.hpp>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <array>
#include <optional>
#include <vector>

namespace quovanta::deep_link {

namespace {

using quovanta_lib::mount_command::CommandLaunch;
using quovanta_lib::mount_copy::LibraryCopyLaunch;
using quovanta_lib::mount_import::SavePackageLaunch;

// `text` begins with `prefix` (lower-case ASCII), ASCII letter case ignored.
bool starts_with_kind(std::string_view text, std::string_view prefix) {
    // The cast matters: std::tolower is undefined for a negative char, and a link may hold bytes
    // above 0x7F. `text` alone is lowered, so a prefix with a capital letter could not match.
    return text.size() >= prefix.size() &&
           std::ranges::equal(text.substr(0, prefix.size()), prefix,
                              [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

constexpr std::string_view kNativeCopy = "quovanta://mount-native-copy";
constexpr std::string_view kNativeExport = "quovanta://mount-native-export";
constexpr std::string_view kCommand = "quovanta://mount-command";
constexpr std::string_view kImport = "quovanta://mount-import";
// The closing slash keeps this prefix from also matching a mount-copy-selection link.
constexpr std::string_view kCopy = "quovanta://mount-copy/";
constexpr std::string_view kCopySelection = "quovanta://mount-copy-selection/";
constexpr std::string_view kExportSelection = "quovanta://mount-export-selection/";

constexpr std::size_t kMaxLibraryBytes = 10;
constexpr std::size_t kMaxPathBytes = 8192;
constexpr std::size_t kMaxCommandIdBytes = 128;
// Counted in hexadecimal characters of the link, not in the bytes they stand for: 64 digits are 32
// bytes.
constexpr std::size_t kTicketDigits = 32;
constexpr std::size_t kDigestDigits = 64;

bool is_hex_digit(char c) { return base::hex_digit_value(c) >= 0; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool all_hex(std::string_view text) { return std::ranges::all_of(text, is_hex_digit); }

// Keeps empty pieces: "a//b" gives "a", "" and "b", and an empty text gives one empty piece, so
// the result has at least one element. The pieces are views of the caller's characters, which must
// outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

// 8 characters read as an unsigned 32-bit hexadecimal number ("+" and 7
// digits included); 0 is refused.
std::optional<std::uint32_t> mount_id(std::string_view segment) {
    // The length includes the sign: "+000001f" leaves seven digits and reads as 31, while "1f" is
    // refused.
    if (segment.size() != 8) return std::nullopt;
    std::string_view digits = segment.front() == '+' ? segment.substr(1) : segment;
    if (digits.empty() || !all_hex(digits)) return std::nullopt;
    std::uint32_t value = 0;
    // At most eight digits arrive here, so the value cannot overflow 32 bits: "000000ff" ends as
    // 15 * 16 + 15 = 255. The OR with 0x20 folds A-F to a-f.
    for (char c : digits) value = value * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    if (value == 0) return std::nullopt;
    return value;
}

// Hexadecimal text of 1 to `max_bytes` bytes.
std::optional<std::string> non_empty_hex_text(std::string_view segment, std::size_t max_bytes) {
    // Tested ahead of decoding, so an empty segment is refused whatever the decoder makes of it.
    if (segment.empty()) return std::nullopt;
    auto text = quovanta_lib::mount_copy::decode_hex_text(segment, max_bytes);
    if (!text) return std::nullopt;
    return std::move(*text);
}

bool is_library_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '#' || c == '$' || c == '@' ||
           c == '_';
}

bool has_white_space(std::string_view text) {
    // U8_NEXT reads one code point and moves `i` past it, which finds white space outside ASCII
    // too, such as U+00A0. An ill-formed sequence gives a negative `c` and is passed over, not
    // refused here.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c >= 0 && u_isUWhiteSpace(c)) return true;
    }
    return false;
}

std::optional<LibraryCopyLaunch> library_copy(std::string_view rest) {
    const auto segments = split(rest, '/');
    // Id, library and path, the last two in hexadecimal, so slashes inside the path add no
    // segments: "0000002a/4142/2f61" is id 42, library "AB" and path "/a".
    if (segments.size() != 3) return std::nullopt;
    auto id = mount_id(segments[0]);
    if (!id) return std::nullopt;
    auto library = quovanta_lib::mount_copy::decode_hex_text(segments[1], kMaxLibraryBytes);
    if (!library || library->empty() || !std::ranges::all_of(*library, is_library_character)) return std::nullopt;
    auto path = quovanta_lib::mount_copy::decode_hex_text(segments[2], kMaxPathBytes);
    if (!path) return std::nullopt;
    // A copy for the test alone: with backslashes turned into slashes, one split finds ".." beside
    // either separator, as in "a\..\b", while "a..b" passes. It must stay alive as long as
    // `pieces`, which are views of it. The launch carries the path as decoded, backslashes
    // included.
    std::string forward = *path;
    std::ranges::replace(forward, '\\', '/');
    const auto pieces = split(forward, '/');
    if (std::ranges::find(pieces, std::string_view("..")) != pieces.end()) return std::nullopt;
    return LibraryCopyLaunch{.zizirUr = *id, .library = std::move(*library), .path = std::move(*path)};
}

std::optional<LibraryCopyLaunch> selection(std::string_view rest, bool is_export) {
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto id = mount_id(rest.substr(0, slash));
    // Everything after the first slash, so a further slash lands in the ticket and fails the
    // hexadecimal test.
    const auto ticket = rest.substr(slash + 1);
    if (!id || ticket.size() != kTicketDigits || !all_hex(ticket)) return std::nullopt;
    // A selection is named by its ticket; library and path keep their defaults, and so does the
    // operation unless this is an export.
    LibraryCopyLaunch launch{.zizirUr = *id, .ticket = std::string(ticket)};
    if (is_export) launch.operation = "export";
    return launch;
}

bool is_backslash(char c) { return c == '\\'; }
bool is_separator(char c) { return c == '\\' || c == '/'; }

// Absolute in the Windows sense: "C:\" or "C:/", "\\server\share", "\\?\" or "\\.\".
bool is_absolute_windows_path(std::string_view path) {
    const char drive = path.empty() ? 0 : path[0];
    if (path.size() >= 3 && ((drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z')) && path[1] == ':' &&
        is_separator(path[2]))
        return true;
    // Has to come before the server form below, which would refuse a bare "\\?\" for its empty
    // share.
    if (path.starts_with("\\\\?\\") || path.starts_with("\\\\.\\")) return true;
    if (!path.starts_with("\\\\")) return false;
    // For "\\srv\data" this is "srv\data": the backslash at 3 ends the server and "data" is the
    // share. "\\srv" has no such backslash and is refused.
    const auto unc = path.substr(2);
    const auto server_end = unc.find('\\');
    if (server_end == 0 || server_end == std::string_view::npos) return false;
    const auto share = unc.substr(server_end + 1);
    return !share.empty() && !is_backslash(share.front());
}

// A package on this system's own file system ("/" first: the command
// runner hands the packages of the file manager's selection), or one named
// in the Windows sense.
bool is_absolute_package_path(std::string_view path) {
    return path.starts_with('/') || is_absolute_windows_path(path);
}

bool has_package_extension(std::string_view path) {
    const auto last = path.find_last_of("\\/");
    const auto name = last == std::string_view::npos ? path : path.substr(last + 1);
    const auto dot = name.rfind('.');
    // A dot that opens the name starts no extension, so ".savfx" is refused; "a.b.SAVFX" passes,
    // judged from its last dot.
    if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
    const auto extension = name.substr(dot + 1);
    constexpr std::string_view kExtension = "savfx";
    return std::ranges::equal(extension, kExtension, [](char a, char b) { return (a | 0x20) == b; });
}

// A path none of whose parts climbs ("..", also between backslashes).
bool climbs(std::string_view path) {
    // Cuts at both separators and answers true at the first part that is exactly "..", so
    // "/a\..\b" climbs and "/a/..b" does not.
    for (const auto piece : split(path, '/'))
        for (const auto part : split(piece, '\\'))
            if (part == "..") return true;
    return false;
}

std::optional<SavePackageLaunch> save_package(std::string_view link) {
    // The length is compared first, which keeps the index inside the link.
    if (link.size() <= kImport.size() || link[kImport.size()] != '/') return std::nullopt;
    auto path = non_empty_hex_text(link.substr(kImport.size() + 1), kMaxPathBytes);
    if (!path || !is_absolute_package_path(*path) || !has_package_extension(*path) || climbs(*path)) return std::nullopt;
    return SavePackageLaunch{std::move(*path)};
}

bool is_volume_path(std::string_view path) {
    if (path.find('\\') != std::string_view::npos) return false;
    // "/Volumes/Quovanta-3/a" gives "", "Volumes", "Quovanta-3" and "a": four pieces are the least
    // that name something inside a volume.
    const auto pieces = split(path, '/');
    if (pieces.size() < 4 || !pieces[0].empty() || pieces[1] != "Volumes") return false;
    constexpr std::string_view kVolume = "Quovanta-";
    const auto volume = pieces[2];
    // The size test is needed because all_of is true for an empty range: a bare "Quovanta-" would
    // otherwise pass.
    if (!volume.starts_with(kVolume) || volume.size() == kVolume.size() ||
        !std::ranges::all_of(volume.substr(kVolume.size()), is_ascii_digit))
        return false;
    // Refusing empty pieces also refuses a doubled or a closing slash.
    return std::all_of(pieces.begin() + 3, pieces.end(),
                       [](std::string_view piece) { return !piece.empty() && piece != "." && piece != ".."; });
}

std::optional<CommandLaunch> command(std::string_view link) {
    if (!link.starts_with(std::string(kCommand) + "/")) return std::nullopt;
    const auto segments = split(link.substr(kCommand.size() + 1), '/');
    // Either the path alone, or path, command id, revision and session. A closing slash adds an
    // empty segment, making 2 or 5, and the link is refused.
    if (segments.size() != 1 && segments.size() != 4) return std::nullopt;
    auto path = non_empty_hex_text(segments[0], kMaxPathBytes);
    if (!path || !is_volume_path(*path)) return std::nullopt;
    CommandLaunch launch{.path = std::move(*path)};
    if (segments.size() == 1) return launch;
    const auto digest = [](std::string_view s) { return s.size() == kDigestDigits && all_hex(s); };
    if (!digest(segments[2]) || !digest(segments[3])) return std::nullopt;
    auto id = non_empty_hex_text(segments[1], kMaxCommandIdBytes);
    if (!id || has_white_space(*id)) return std::nullopt;
    launch.commandId = std::move(*id);
    // Both digests are kept as written, letter case included.
    launch.revision = std::string(segments[2]);
    launch.session = std::string(segments[3]);
    return launch;
}

Action platform(std::string_view link) {
    std::string_view taken;
    // The longer form goes first; under the shorter one the two slashes would stay in front of the
    // payload.
    if (starts_with_kind(link, "quovanta://")) taken = link.substr(11);
    else if (starts_with_kind(link, "quovanta:")) taken = link.substr(9);
    else return Nothing{};
    const auto first = taken.find_first_not_of('/');
    if (first != std::string_view::npos && taken.substr(first).starts_with("auth/")) return Nothing{};
    std::string_view payload = commands::trim_unicode_space(taken);
    while (payload.ends_with('/')) payload.remove_suffix(1);
    if (payload.empty()) return Nothing{};
    std::string text(payload);
    // A payload that is not base64, or decodes to something other than UTF-8, stands as written.
    // The tests below run on the final text, so they cover encoded payloads as well.
    if (auto decoded = sdk::http::decode_base64(payload); decoded && base::json::is_valid_utf8(*decoded))
        text = std::move(*decoded);
    // A server is a name, never a NUL (which would cut it) nor a link of
    // this scheme itself.
    if (text.find('\0') != std::string::npos || starts_with_kind(text, "quovanta:")) return Nothing{};
    const auto dollar = text.find('$');
    const std::string_view whole(text);
    // "srv$Desk" gives server "srv" and title "Desk"; "srv$" and plain "srv" both take the server
    // as title. The views point into `text`, hence the copies in the returned launch.
    std::string_view server = commands::trim_unicode_space(whole.substr(0, dollar));
    std::string_view title = dollar == std::string::npos ? server : commands::trim_unicode_space(whole.substr(dollar + 1));
    if (server.empty()) return Nothing{};
    if (title.empty()) title = server;
    return PlatformLaunch{std::string(server), std::string(title)};
}

template <class T>
Action or_nothing(std::optional<T> launch) {
    if (!launch) return Nothing{};
    return std::move(*launch);
}

}  // namespace

Reading read_link(std::string_view link) {
    // The scheme and the kind are compared as RFC 3986 compares a scheme and
    // a host: whatever their letter case.
    if (starts_with_kind(link, kNativeCopy) || starts_with_kind(link, kNativeExport)) return {};
    // The window flag does not depend on the reader: a command link that fails its tests still
    // brings the main window forward, while the mount kinds below leave it alone either way.
    if (starts_with_kind(link, kCommand)) return {true, or_nothing(command(link))};
    if (starts_with_kind(link, kImport)) return {false, or_nothing(save_package(link))};
    if (starts_with_kind(link, kCopy)) return {false, or_nothing(library_copy(link.substr(kCopy.size())))};
    if (starts_with_kind(link, kCopySelection))
        return {false, or_nothing(selection(link.substr(kCopySelection.size()), false))};
    if (starts_with_kind(link, kExportSelection))
        return {false, or_nothing(selection(link.substr(kExportSelection.size()), true))};
    return {true, platform(link)};
}

std::optional<std::string> link_argument(std::string_view argument) {
    // The argument as it was given: each kind's reader tests every field
    // itself, so no serialisation (which would make some links valid on one
    // path and not the other) stands between.
    if (!starts_with_kind(argument, "quovanta:")) return std::nullopt;
    return std::string(argument);
}

int report_refused_link(const std::vector<std::string>& argv) {
    // Starts past the program's name. Arguments outside the scheme are skipped, and the first
    // refused link ends the search with 1.
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (!starts_with_kind(argv[i], "quovanta:")) continue;
        const auto link = link_argument(argv[i]);
        if (link && !std::holds_alternative<Nothing>(read_link(*link).action)) continue;
        std::fprintf(stderr, "quovanta: the link was refused: it is not one Quovanta can open\n");
        std::fflush(stderr);
        return 1;
    }
    return 0;
}

void launch_in_background(app::Application& app, std::string server, std::string title) {
    // The task holds `app` by reference, as does the message it may post, so the application must
    // outlive both.
    boost::asio::post(base::async::blocking_pool(), [&app, server = std::move(server), title = std::move(title)] {
        auto started = quovanta_lib::launch_platform_client(app.services().registry, server, title);
        if (started) return;
        // The user clicked a link and waits for a window: the main window
        // says why none comes.
        QV_WARN("quovanta::deep_link", "the Platform client could not start", {"error", started.error()});
        std::string payload = "{\"message\":";
        // The server may come from a payload that was not checked as UTF-8; replacing bad bytes
        // keeps the event's payload valid JSON.
        base::json::append_string(payload, "The Platform client for " + server + " could not start: " + started.error(),
                                  base::json::InvalidUtf8::Replace);
        payload += '}';
        app.shell().post([&app, payload = std::move(payload)] {
            app.shell().emit(platform::webview::EventTarget::to(std::string(kMainWindow)), kLaunchFailedEvent, payload);
        });
    });
}

void dispatch_deep_link(app::Application& app, std::string_view link, const PlatformLauncher& launch) {
    auto reading = read_link(link);
    if (reading.presents_main_window) present_main_window(app.shell());
    auto& services = app.services();
    // A queue's refusal (full) is final: the link is dropped.
    const char* taken = std::visit(
        [&]<class T>(T& action) -> const char* {
            if constexpr (std::is_same_v<T, LibraryCopyLaunch>)
                return services.mount_copy.add(std::move(action)) ? "library copy" : "refused";
            else if constexpr (std::is_same_v<T, SavePackageLaunch>)
                return services.mount_import.add(std::move(action)) ? "package import" : "refused";
            else if constexpr (std::is_same_v<T, CommandLaunch>)
                return services.mount_command.add(std::move(action)) ? "mount command" : "refused";
            else if constexpr (std::is_same_v<T, PlatformLaunch>) {
                // An empty std::function tests false, which is how the default argument selects
                // the program's launcher.
                if (launch) launch(std::move(action.server), std::move(action.title));
                else launch_in_background(app, std::move(action.server), std::move(action.title));
                // Says that the launch was handed on, not that the client started: the background
                // launcher learns that later and logs a failure itself.
                return "platform client";
            } else {
                return "nothing";
            }
        },
        reading.action);
    // What became of a link, without the link itself (it may carry paths).
    QV_INFO("quovanta::deep_link", "link dispatched", {"action", taken});
}

}  // namespace quovanta::deep_link
