/*
 * Turns a package-relative path, a window entry or a local-file URL path into an opened file or a
 * URL. Package assets and local assets end in the same opener, which resolves the name beneath a
 * held root folder and checks the descriptor it got, so the file handed out is the file that was
 * checked. Window entries are sorted by prefix and then by scheme: package pages are opened once
 * as a check, local files have their folder granted to the application, and web addresses are
 * answered in serialized form. Local assets are found only through such grants, so a folder must
 * be granted before its files can be read.
 */
#include "desktop/src/packages/application/asset_paths.hpp"

#include "desktop/src/net/web_url.hpp"
#include "desktop/src/packages/application/file_checks.hpp"
#include "desktop/src/packages/application/manifest.hpp"

#include "platform/src/folders/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <utility>

namespace quovanta::application {

namespace fs = std::filesystem;

namespace {

// Extension (lower case) to media type, sorted by extension.
constexpr std::array<std::pair<std::string_view, std::string_view>, 52> kMediaTypes{{
    {"aac", "audio/aac"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"cjs", "application/node"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"eot", "application/vnd.ms-fontobject"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"m4a", "audio/m4a"},
    {"map", "application/json"},
    {"md", "text/markdown"},
    {"mjs", "text/javascript"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"toml", "application/toml"},
    {"ts", "video/mp2t"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xml", "text/xml"},
    {"yaml", "text/yaml"},
    {"yml", "text/yaml"},
    {"zip", "application/zip"},
}};

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Plain range checks keep the locale out of it: a byte above 127 is never a letter here.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

constexpr std::string_view kInvalidAssetPath = "invalid application asset path";

// The plain names of an asset path; none for anything else.
std::optional<std::vector<std::string_view>> asset_components(std::string_view relative) {
    // A NUL byte would end the name the system sees early.
    if (relative.empty() || relative.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos)
        return std::nullopt;
    if (relative.front() == '/') return std::nullopt;
    // These are views into `relative`, valid only as long as its text is.
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    bool first = true;
    // `next` is capped at the size, so the last part sets `at` to size + 1 and ends the loop; `<=`
    // allows one more, empty part after a trailing slash. "a//b/" is read as "a", "", "b", "" and
    // keeps "a" and "b".
    while (at <= relative.size()) {
        const auto next = std::min(relative.find('/', at), relative.size());
        const auto part = relative.substr(at, next - at);
        if (part == "..") return std::nullopt;
        // "." is refused as the first part and dropped further on: "./a" fails, "a/./b" gives "a"
        // and "b".
        if (part == ".") {
            if (first) return std::nullopt;
        } else if (!part.empty()) {
            parts.push_back(part);
        }
        first = false;
        at = next + 1;
    }
    if (parts.empty()) return std::nullopt;
    return parts;
}

// The regular file `relative` names beneath the folder `root`, opened there
// through held descriptors (a link may lead anywhere below the root, never
// out of it) and checked on the descriptor it was opened as.
enum class OpenFailure { Missing, Escapes, NotAFile };
std::expected<ResolvedAsset, OpenFailure> open_file_beneath(const fs::path& root, std::string_view relative) {
    // The root itself must be a folder and not a link, or the open fails and counts as missing.
    // Once it is held by descriptor, renaming it or putting another folder in its place does not
    // change where the search takes place.
    base::UniqueFd folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) return std::unexpected(OpenFailure::Missing);
    auto located = platform::folders::locate_beneath({folder.get(), root.native()}, relative);
    if (!located) {
        return std::unexpected(located.error().kind == platform::folders::BeneathError::Kind::Escapes
                                   ? OpenFailure::Escapes
                                   : OpenFailure::Missing);
    }
    if (!located->exists || located->name == ".") return std::unexpected(OpenFailure::Missing);
    // Without O_NONBLOCK, opening a pipe that has no writer would hang here, before the type check
    // below can refuse it.
    auto file = platform::folders::open_located(*located, O_RDONLY | O_NONBLOCK);
    // ELOOP is what an open gives for a link it may not follow, so it counts as an escape, not as
    // a missing file.
    if (!file) return std::unexpected(file.error() == ELOOP ? OpenFailure::Escapes : OpenFailure::Missing);
    struct stat st {};
    // fstat asks about the file already open; swapping the name after the open cannot change the
    // answer.
    if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(OpenFailure::NotAFile);
    // Reads of the opened file block as reads of a regular file do.
    ::fcntl(file->get(), F_SETFL, ::fcntl(file->get(), F_GETFL) & ~O_NONBLOCK);
    fs::path path = root;
    if (!located->relative.empty()) path /= located->relative;
    path /= located->name;
    // Worked out first, because the next line moves `path` away.
    auto type = package_content_type(path);
    return ResolvedAsset{std::move(path), std::move(type), std::move(*file)};
}

}  // namespace

// The last extension decides: "a.tar.gz" is looked up as "gz". A name like ".css" has no extension
// for std::filesystem and gets the default type.
std::string package_content_type(const fs::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    for (auto& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The binary search needs the table in byte order: a new entry in the wrong place may not be
    // found. lower_bound gives the first key not below `ext`, hence the equality check afterwards:
    // "jso" lands on "json" and is turned down.
    auto it = std::lower_bound(kMediaTypes.begin(), kMediaTypes.end(), ext,
                               [](const auto& entry, const std::string& key) { return entry.first < key; });
    if (ext.empty() || it == kMediaTypes.end() || it->first != ext) return "application/octet-stream";
    return std::string(it->second);
}

std::string encode_url_component(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // The worst case: every byte becomes three.
    out.reserve(text.size() * 3);
    for (char ch : text) {
        if (ascii_alnum(ch)) {
            out.push_back(ch);
        } else {
            // Made unsigned before it is split, since a negative char would index outside `hex`.
            // "/" (0x2F) gives "%2F".
            const auto c = static_cast<unsigned char>(ch);
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace quovanta::application

namespace quovanta::application::sdk::window {

namespace {

// The packaged page's URL: the application's own origin (its id as the
// host), then each segment of the path (empty segments kept), encoded.
std::string packaged_url(std::string_view application_id, std::string_view relative) {
    std::string url = "quovanta-ui://" + std::string(application_id);
    std::size_t at = 0;
    // Each segment is encoded on its own, so the slashes between them stay slashes: "a b//c.html"
    // adds "/a%20b//c%2Ehtml".
    while (at <= relative.size()) {
        const auto next = std::min(relative.find('/', at), relative.size());
        url += '/';
        url += encode_url_component(relative.substr(at, next - at));
        at = next + 1;
    }
    return url;
}

}  // namespace

std::expected<ResolvedAsset, std::string> resolve_asset_path(const ApplicationPackageRegistry& registry,
                                                             std::string_view application_id,
                                                             std::string_view relative) {
    if (application_id.empty()) return std::unexpected(std::string(kInvalidAssetPath));
    auto parts = asset_components(relative);
    if (!parts) return std::unexpected(std::string(kInvalidAssetPath));
    auto root = registry::package_root(registry, application_id);
    if (!root) return std::unexpected(root.error());
    // Joined again from the checked parts, so the opener gets no empty or "." parts: "a//./b"
    // becomes "a/b".
    std::string joined;
    for (auto part : *parts) {
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    auto opened = open_file_beneath(*root, joined);
    if (!opened) {
        // Only a missing file is told apart; a link out of the package and a thing that is not a
        // regular file share the second text.
        if (opened.error() == OpenFailure::Missing) return std::unexpected("application asset does not exist");
        return std::unexpected("application asset escapes its package");
    }
    return std::move(*opened);
}

std::expected<std::string, std::string> resolve_local_entry(const ApplicationPackageRegistry& registry,
                                                            LocalFileGrants& grants, std::string_view application_id,
                                                            const fs::path& file) {
    // The folder of a local page becomes readable by the application's
    // views: only for an application that may use files.
    auto allowed = registry::has_permission(registry, application_id, kFilePermission);
    if (!allowed) return std::unexpected(allowed.error());
    if (!*allowed) return std::unexpected(registry::missing_permission_message(application_id, kFilePermission));
    std::error_code ec;
    // A NUL is made an error before the path reaches the system, which would read only the part in
    // front of it and resolve another file.
    if (file.native().find('\0') != std::string::npos) ec = std::make_error_code(std::errc::invalid_argument);
    const fs::path canonical = ec ? fs::path() : fs::canonical(file, ec);
    if (ec) return std::unexpected("could not resolve local window entry: " + system_text(ec));
    if (!is_plain_file(canonical)) return std::unexpected("local window entry is not a file");
    // The root folder is its own parent, which the second test catches.
    if (!canonical.has_parent_path() || canonical.parent_path() == canonical)
        return std::unexpected("local window entry has no parent directory");
    // Granted only after the permission and the file have been checked, so an entry refused by
    // those checks opens no folder. The grant covers the page's folder, not just the page.
    grants.grant_window_folder(application_id, canonical.parent_path());
    // The whole path is one component, its slashes encoded as well: "/w/a.html" becomes
    // "%2Fw%2Fa%2Ehtml". Decoding that gives back the absolute path, with the leading slash that
    // resolve_local_asset asks for.
    const std::string url = "asset://localhost/" + encode_url_component(canonical.string());
    // Parsed only as a check; the text built above is what is returned.
    if (auto parsed = net::parse_web_url(url); !parsed)
        return std::unexpected("could not create local window URL: " + parsed.error());
    return url;
}

std::expected<std::string, std::string> resolve_window_entry(const ApplicationPackageRegistry& registry,
                                                             LocalFileGrants& grants, std::string_view application_id,
                                                             std::string_view entry) {
    const std::string_view t = trim(entry);
    if (t.size() >= 2 && t[0] == '.' && (t[1] == '/' || t[1] == '\\')) {
        std::string relative(t.substr(2));
        std::replace(relative.begin(), relative.end(), '\\', '/');
        // The opened file is closed again at the end of this statement; it only shows that the
        // page is there now.
        if (auto asset = resolve_asset_path(registry, application_id, relative); !asset)
            return std::unexpected(asset.error());
        std::string url = packaged_url(application_id, relative);
        if (auto parsed = net::parse_web_url(url); !parsed)
            return std::unexpected("could not create application view URL: " + parsed.error());
        return url;
    }
    // Tested before the URL parser, which has no base URL and would fail on a bare path. An entry
    // starting with "//" is taken as a local path too.
    if (!t.empty() && t.front() == '/') return resolve_local_entry(registry, grants, application_id, fs::path(t));
    auto url = net::parse_web_url(t);
    if (!url) return std::unexpected("invalid window URL: " + url.error());
    // `href` leaves out the user info, so a name or password written in the entry is not part of
    // the window's URL.
    if (url->scheme == "http" || url->scheme == "https") return url->href;
    if (url->scheme == "file") {
        auto path = net::file_url_path(t);
        if (!path) return std::unexpected("window entry is not a valid local file URL");
        // The decoded path takes the same way as a plain absolute one, permission check and grant
        // included.
        return resolve_local_entry(registry, grants, application_id, fs::path(*path));
    }
    return std::unexpected("window entry must be an absolute file path or use ./, file://, http://, or https://");
}

std::expected<ResolvedAsset, std::string> resolve_local_asset(const LocalFileGrants& grants,
                                                              std::string_view calling_application_id,
                                                              std::string_view encoded_path) {
    // Decoded before the checks, so that an encoded slash or NUL is judged as the byte it stands
    // for.
    const std::string path = net::percent_decode(encoded_path);
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
        return std::unexpected("local file is not allowed");
    // The file is opened beneath the granted folder that holds its path,
    // never by its path: a link on the way leads nowhere outside that
    // folder, whoever swaps one in.
    const fs::path asked = fs::path(path).lexically_normal();
    for (const auto& folder : grants.folders_of(calling_application_id)) {
        const fs::path below = asked.lexically_relative(folder);
        // Both paths are compared by their names alone. For the folder "/a/b", "/a/b/c.html" gives
        // "c.html" and goes on; "/a/x" gives "../x" and "/a/b" gives ".", and both are passed
        // over. Since `asked` is normalized, "/a/b/../x" counts as "/a/x".
        if (below.empty() || *below.begin() == ".." || below == ".") continue;
        // A failed open is no final answer: another granted folder may hold the path as well.
        if (auto opened = open_file_beneath(folder, below.native())) return std::move(*opened);
    }
    // The same text as for a malformed path, so the answer does not tell a missing file from a
    // forbidden one.
    return std::unexpected("local file is not allowed");
}

}  // namespace quovanta::application::sdk::window
