#include "desktop/src/installer/extract.hpp"

#include "base/json/reader.hpp"
#include "base/unique_fd.hpp"
#include "base/zip/central_directory.hpp"
#include "desktop/src/installer/config_files.hpp"
#include "platform/src/folders/beneath.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <boost/json.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <locale.h>
#include <memory>
#include <system_error>
#include <vector>

namespace quovanta::installer {

namespace fs = std::filesystem;

namespace {

struct ExtractArchiveCloser {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
using ExtractArchive = std::unique_ptr<struct archive, ExtractArchiveCloser>;

constexpr std::size_t kPackageManifestLimit = std::size_t(16) << 20;
constexpr std::size_t kCopyPiece = 8192;

std::string reader_error(struct archive* a) {
    const char* text = archive_error_string(a);
    if (text) return std::string("invalid Zip archive: ") + text;
    const int code = archive_errno(a);
    return "i/o error: " + (code > 0 ? os_error_text(code) : std::string("unknown archive error"));
}

// A reader over the archive that stays open; libarchive reads the central
// directory at the first header and each local header as it goes.
std::expected<ExtractArchive, std::string> open_reader(int fd) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected("i/o error: " + os_error_text(errno));
    ExtractArchive reader(archive_read_new());
    if (!reader) return std::unexpected(std::string("i/o error: ") + os_error_text(ENOMEM));
    archive_read_support_format_zip_seekable(reader.get());
    archive_read_support_filter_none(reader.get());
    if (archive_read_open_fd(reader.get(), fd, 65536) != ARCHIVE_OK) return std::unexpected(reader_error(reader.get()));
    return reader;
}

std::string entry_name(struct archive_entry* entry) {
    const char* raw = archive_entry_pathname_utf8(entry);
    if (!raw) raw = archive_entry_pathname(entry);
    return raw ? raw : "";
}

// What a failed extraction takes back, through the destination's held
// descriptor (never by a path that may have come to name another folder):
// everything in the destination, and then the folders this run made for it
// (`rmdir`, which removes an empty folder only and never follows a link).
class Undo {
public:
    explicit Undo(fs::path destination) : destination_(std::move(destination)) {}
    void created_from(fs::path top) { top_ = std::move(top); }
    void keep() { kept_ = true; }
    ~Undo() {
        if (kept_ || folder_ < 0) return;
        (void)platform::folders::remove_folder_contents(folder_);
        if (top_.empty()) return;
        for (fs::path at = destination_;; at = at.parent_path()) {
            if (::rmdir(at.c_str()) != 0 || at == top_ || at == at.parent_path()) break;
        }
    }
    // Armed with the held destination (which outlives this).
    void arm(int folder) { folder_ = folder; }

private:
    fs::path destination_;
    fs::path top_;
    int folder_ = -1;
    bool kept_ = false;
};

// The topmost folder of `path` that does not exist yet, or empty.
fs::path first_missing(const fs::path& path) {
    fs::path missing;
    for (fs::path at = path; !at.empty(); at = at.parent_path()) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) == 0) break;
        missing = at;
        if (at == at.parent_path()) break;
    }
    return missing;
}


std::expected<void, std::string> copy_entry(struct archive* reader, int out, std::int64_t declared, bool size_known, const fs::path& output) {
    std::vector<char> buffer(kCopyPiece);
    std::uint64_t written = 0;
    const auto failure = [&](const std::string& why) { return std::unexpected("could not extract " + shown_path(output) + ": " + why); };
    for (;;) {
        const la_ssize_t n = archive_read_data(reader, buffer.data(), buffer.size());
        if (n < 0) return failure(reader_error(reader));
        if (n == 0) break;
        written += static_cast<std::uint64_t>(n);
        // The directory's size is the bound: content past it is refused
        // before it reaches the disk.
        if (size_known && written > static_cast<std::uint64_t>(declared)) return failure("entry holds more than its declared size");
        for (la_ssize_t at = 0; at < n;) {
            const ssize_t w = ::write(out, buffer.data() + at, static_cast<std::size_t>(n - at));
            if (w < 0) {
                if (errno == EINTR) continue;
                return failure(os_error_text(errno));
            }
            at += w;
        }
    }
    if (size_known && written != static_cast<std::uint64_t>(declared)) return failure("entry holds less than its declared size");
    return {};
}

// The archive's directory as written, checked before anything is made:
// libarchive hands names as C strings (a name holding NUL arrives cut short)
// and may hand a special file as a plain one, so names and the Unix modes of
// entries made on Unix are read from the directory itself.
constexpr std::uint64_t kDirectoryLimit = std::uint64_t(64) << 20;
constexpr std::uint8_t kMadeOnUnix = 3;

std::expected<void, std::string> check_directory(int fd, const fs::path& archive, std::uint64_t max_entries) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected("could not read " + shown_path(archive) + ": i/o error: " + os_error_text(errno));
    auto directory = base::zip::read_directory(fd, static_cast<std::uint64_t>(st.st_size), {max_entries, kDirectoryLimit});
    if (!directory) {
        if (directory.error().kind == base::zip::ZipErrorKind::OverBound)
            return std::unexpected("application archive contains more than " + std::to_string(max_entries) + " entries");
        return std::unexpected("could not read " + shown_path(archive) + ": invalid Zip archive: " + directory.error().message());
    }
    for (std::size_t index = 0; index < directory->size(); ++index) {
        const auto& entry = (*directory)[index];
        const std::string at = "archive entry " + std::to_string(index);
        if (entry.name.find('\0') != std::string::npos) return std::unexpected(at + " has a name holding NUL");
        if ((entry.made_by >> 8) != kMadeOnUnix) continue;
        switch ((entry.external_attributes >> 16) & S_IFMT) {
            case S_IFIFO:
                return std::unexpected(at + " is a FIFO");
            case S_IFCHR:
            case S_IFBLK:
                return std::unexpected(at + " is a device");
            case S_IFSOCK:
                return std::unexpected(at + " is a socket");
            default:
                break;
        }
    }
    return {};
}

}  // namespace

std::optional<fs::path> safe_entry_path(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
    if (name.size() >= 2 && name[1] == ':') return std::nullopt;
    fs::path out;
    long depth = 0;
    std::size_t at = 0;
    while (at <= name.size()) {
        std::size_t end = name.find_first_of("/\\", at);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (--depth < 0) return std::nullopt;
            out = out.parent_path();
            continue;
        }
        ++depth;
        out /= std::string(part);
    }
    return out;
}

std::expected<void, std::string> check_package_manifest_id(const fs::path& folder) {
    const fs::path manifest = folder / "quovanta.package.json";
    auto text = read_bounded_file(manifest, kPackageManifestLimit);
    if (!text) return std::unexpected("could not read " + shown_path(manifest) + ": " + os_error_text(text.error()));
    auto value = base::json::read(*text, {kPackageManifestLimit, 256});
    if (!value) return std::unexpected("could not parse " + shown_path(manifest) + ": " + value.error().display());
    const auto* object = value->if_object();
    const auto* id = object ? object->if_contains("id") : nullptr;
    if (!id || !id->is_string()) return std::unexpected("application manifest has no valid id: " + shown_path(manifest));
    return {};
}

namespace {

// The names an archive holds are read as UTF-8 whatever the program's
// locale (a start from a desktop entry or under LANG=C has no UTF-8 one):
// this thread reads the archive in a UTF-8 character type while the scope
// lasts, so libarchive's UTF-8 names are the names as written.
class Utf8Names {
public:
    Utf8Names() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
        if (utf8_) previous_ = ::uselocale(utf8_);
    }
    ~Utf8Names() {
        if (!utf8_) return;
        ::uselocale(previous_);
        ::freelocale(utf8_);
    }
    Utf8Names(const Utf8Names&) = delete;
    Utf8Names& operator=(const Utf8Names&) = delete;

private:
    locale_t utf8_;
    locale_t previous_ = LC_GLOBAL_LOCALE;
};

}  // namespace

std::expected<void, std::string> extract_application(const fs::path& archive, const fs::path& destination, const ExtractionLimits& limits) {
    const Utf8Names names;
    base::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected("could not open " + shown_path(archive) + ": " + os_error_text(errno));
    auto first = open_reader(fd.get());
    if (!first) return std::unexpected("could not read " + shown_path(archive) + ": " + first.error());
    if (auto checked = check_directory(fd.get(), archive, limits.max_entries); !checked) return checked;

    // First pass: count, sizes and every header, before anything is made.
    std::uint64_t entries = 0;
    std::uint64_t total = 0;
    for (;; ++entries) {
        struct archive_entry* entry = nullptr;
        const int r = archive_read_next_header(first->get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (entries >= limits.max_entries)
            return std::unexpected("application archive contains more than " + std::to_string(limits.max_entries) + " entries");
        // libarchive reads the directory with the first header: a file that
        // is no archive at all fails there.
        if ((r != ARCHIVE_OK && r != ARCHIVE_WARN) && entries == 0 && archive_format(first->get()) == 0)
            return std::unexpected("could not read " + shown_path(archive) + ": " + reader_error(first->get()));
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
            return std::unexpected("could not inspect archive entry " + std::to_string(entries) + ": " + reader_error(first->get()));
        const std::int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        if (size < 0 || static_cast<std::uint64_t>(size) > limits.max_total_bytes - total)
            return std::unexpected("application archive exceeds the " + std::to_string(limits.max_total_bytes >> 20) + " MiB extraction limit");
        total += static_cast<std::uint64_t>(size);
    }
    first->reset();

    // Every folder and file is made beneath the destination held here, one
    // name at a time and never through a link: a folder swapped for a link
    // while the extraction runs stops it instead of leading it elsewhere,
    // and another user's link on the way to the destination is not followed.
    const fs::path missing = first_missing(destination);
    auto held = platform::folders::hold_folder(destination.native(), true);
    if (!held) {
        const int code = held.error().kind == platform::folders::BeneathError::Kind::Escapes ? ELOOP : held.error().os_code;
        return std::unexpected("could not create " + shown_path(destination) + ": " + os_error_text(code));
    }
    Undo undo(destination);
    if (!missing.empty()) undo.created_from(missing);
    auto listing = platform::folders::read_folder_entries(held->fd.get());
    if (!listing) return std::unexpected("could not inspect " + shown_path(destination) + ": " + os_error_text(listing.error()));
    if (!listing->empty()) return std::unexpected("application extraction destination is not empty: " + shown_path(destination));
    undo.arm(held->fd.get());
    const platform::folders::Root root{held->fd.get(), {}};
    const platform::folders::WalkOptions no_links{.create_folders = true, .follow_final = false, .max_links = 0};
    const auto place = [&](const fs::path& relative, const fs::path& output)
        -> std::expected<platform::folders::Located, std::string> {
        auto located = platform::folders::locate_beneath(root, relative.native(), no_links);
        if (!located)
            return std::unexpected("could not create " + shown_path(output) + ": " +
                                   os_error_text(located.error().os_code ? located.error().os_code : ELOOP));
        return std::move(*located);
    };

    auto reader = open_reader(fd.get());
    if (!reader) return std::unexpected("could not read " + shown_path(archive) + ": " + reader.error());
    for (std::uint64_t index = 0; index < entries; ++index) {
        const std::string at = std::to_string(index);
        struct archive_entry* entry = nullptr;
        const int r = archive_read_next_header(reader->get(), &entry);
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected("could not read archive entry " + at + ": " + reader_error(reader->get()));
        if (archive_entry_is_encrypted(entry))
            return std::unexpected("could not read archive entry " + at + ": unsupported Zip archive: Password required to decrypt file");
        const std::string name = entry_name(entry);
        auto relative = safe_entry_path(name);
        if (!relative) return std::unexpected("archive entry " + at + " has an unsafe path");
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) return std::unexpected("archive entry " + at + " is a symbolic link");
        const fs::path output = destination / *relative;
        const bool folder = name.back() == '/' || name.back() == '\\' || type == AE_IFDIR;
        if (folder) {
            if (relative->empty()) continue;
            auto located = place(*relative, output);
            if (!located) return std::unexpected(located.error());
            if (!located->exists && ::mkdirat(located->folder.get(), located->name.c_str(), 0755) != 0 && errno != EEXIST)
                return std::unexpected("could not create " + shown_path(output) + ": " + os_error_text(errno));
            continue;
        }
        if (type != AE_IFREG && type != 0) return std::unexpected("archive entry " + at + " is not a file or folder");
        if (relative->empty()) return std::unexpected("archive entry " + at + " has an unsafe path");
        auto located = place(*relative, output);
        if (!located) return std::unexpected(located.error());
        // O_NOFOLLOW: a link standing at the name is never written through.
        auto opened = platform::folders::open_located(*located, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!opened) return std::unexpected("could not create " + shown_path(output) + ": " + os_error_text(opened.error()));
        base::UniqueFd out = std::move(*opened);
        if (auto copied = copy_entry(reader->get(), out.get(), archive_entry_size(entry), archive_entry_size_is_set(entry), output); !copied)
            return copied;
        if (::close(out.release()) != 0) return std::unexpected("could not extract " + shown_path(output) + ": " + os_error_text(errno));
    }
    if (auto manifest = check_package_manifest_id(destination); !manifest) return manifest;
    undo.keep();
    return {};
}

}  // namespace quovanta::installer
