/*
 * Unpacks zip archives of skills into session skill folders. Both public functions open the target
 * folder and pass its descriptor to extract_archive, which walks the entries with libarchive,
 * reduces each name to parts with entry_parts and creates folders and files relative to that
 * descriptor. A Deflate64 entry leaves this path: its record comes from the central directory and
 * inflate_entry decodes it through a second descriptor of the archive. Both paths add to one byte
 * count, so the size limit holds for the archive as a whole. When extraction fails, the callers
 * remove what it had written.
 */
#include "desktop/src/subsystems/ai/agent/session/files/skills.hpp"
#include "platform/src/folders/beneath.hpp"

#include "desktop/src/subsystems/ai/agent/session/files/deflate64.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/file_ops.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/paths.hpp"
#include "desktop/src/subsystems/ai/error.hpp"

#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/unique_fd.hpp"
#include "base/zip/central_directory.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

namespace quovanta::subsystems::ai::agent::session::files {

namespace fs = std::filesystem;
namespace zip = base::zip;

namespace {

constexpr const char* kSkillsLog = "quovanta_lib::subsystems::ai::agent::session::files";

base::BoxedError errno_cause(int code) { return base::box<base::IoError>(base::IoError::from_errno(code)); }

// O_NOFOLLOW guards only the last component, so `name` has to be a single name, not a path. A link
// or a plain file in its place makes the open fail.
base::UniqueFd open_dir_at(int dirfd, const char* name) {
    return base::UniqueFd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The entry's name as parts below the archive's top, or nothing when it is
// invalid (absolute, or climbing above the top).
std::optional<std::vector<std::string>> entry_parts(std::string_view name) {
    // No parts means the archive's top itself, which extract_archive skips.
    if (name.empty()) return std::vector<std::string>{};
    // Backslashes separate parts as well as slashes, since some zip writers use them, so a leading
    // one also marks an absolute name.
    if (name.front() == '/' || name.front() == '\\') return std::nullopt;
    // Refuses names that begin with a drive letter, such as "C:x".
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return std::nullopt;
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= name.size()) {
        const auto end = name.find_first_of("/\\", at);
        const std::string_view part = name.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        // "a/../b" gives just "b". In "a/../../b" the second ".." finds no part left to drop, so
        // the name is refused.
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            // Empty parts are dropped, so "a//b" and "a/b/" both give "a" and "b".
            parts.emplace_back(part);
        }
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return parts;
}

// Opens (creating where missing) the folders `parts[0..count)` below `root`
// without following links; the last folder's descriptor, or an errno value.
std::expected<base::UniqueFd, int> make_dirs_at(int root, const std::vector<std::string>& parts, std::size_t count) {
    // Works on a duplicate, so the caller's descriptor stays open and a count of 0 still returns a
    // descriptor of its own.
    base::UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0) return std::unexpected(errno);
    for (std::size_t i = 0; i < count; ++i) {
        // An existing name is fine at this point; the open below decides whether it is a real
        // folder and fails on a file or a link.
        if (::mkdirat(current.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
        base::UniqueFd next = open_dir_at(current.get(), parts[i].c_str());
        if (next.get() < 0) return std::unexpected(errno);
        // The next part is made relative to the folder just opened, so the path is never resolved
        // again from the top.
        current = std::move(next);
    }
    return current;
}

// Builds paths for messages only; the files themselves are reached through descriptors.
fs::path joined(const fs::path& base_path, const std::vector<std::string>& parts, std::size_t count) {
    fs::path out = base_path;
    for (std::size_t i = 0; i < count; ++i) out /= parts[i];
    return out;
}

// Lets a unique_ptr free the reader on every early return of extract_archive.
struct ArchiveCloser {
    void operator()(struct archive* a) const { archive_read_free(a); }
};

base::BoxedError archive_cause(struct archive* a) {
    // The text belongs to the reader, so it is copied into the message before the reader can be
    // freed. Without a text, a positive code is reported as an errno value.
    const char* text = archive_error_string(a);
    const int code = archive_errno(a);
    std::string message = text ? text : "unknown archive error";
    if (code > 0 && !text) return errno_cause(code);
    return base::io_error(base::IoErrorKind::InvalidData, std::move(message));
}

// Deflate64 (method 9) entries, which libarchive lists but does not decode,
// are found in the archive's central directory and decoded here. The
// directory is read only for that; where it cannot be read, libarchive's
// refusal of such an entry stands.
constexpr std::uint16_t kMethodDeflate64 = 9;
// A directory larger than this is not read for Deflate64 entries.
constexpr std::uint64_t kMaxDirectoryBytes = std::uint64_t(32) << 20;

// The archive's entries in the order of their local headers (libarchive's
// order), or none when the archive holds no Deflate64 entry or its
// directory cannot be read.
std::vector<zip::CentralEntry> deflate64_directory(int fd, std::uint64_t file_size, std::uint64_t max_entries) {
    auto read = zip::read_directory(fd, file_size, {max_entries + 1, kMaxDirectoryBytes});
    if (!read) return {};
    std::vector<zip::CentralEntry> entries = std::move(*read);
    bool any = false;
    for (const auto& e : entries) any = any || e.method == kMethodDeflate64;
    if (!any) return {};
    // Sorting by header offset matters for repeated names: extract_archive pairs the second
    // "a.txt" it meets with the second record of that name. The stable sort keeps directory order
    // where offsets are equal.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.local_header_offset < b.local_header_offset; });
    return entries;
}

// Writes all of `data` to `fd`; an errno value on failure.
int write_fully(int fd, const std::uint8_t* data, std::size_t n) {
    std::size_t at = 0;
    while (at < n) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped. A call
        // interrupted by a signal is simply repeated.
        const ssize_t w = ::write(fd, data + at, n - at);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        at += static_cast<std::size_t>(w);
    }
    return 0;
}

// Decodes the Deflate64 entry `e` into `out`. Its declared size is checked
// against what the skill may still unpack before anything is decoded, and
// the data must match it and its CRC-32.
base::Result<void> inflate_entry(int archive_fd, std::uint64_t file_size, const zip::CentralEntry& e, int out, std::uint64_t& unpacked,
                                 const SkillLimits& limits, const std::string& shown, const std::string& copy_failure) {
    const auto invalid = [&](const std::string& what) {
        return std::unexpected(ai_error(copy_failure, base::io_error(base::IoErrorKind::InvalidData, what)));
    };
    // Bit 0 of a zip entry's flags marks encrypted data.
    if (e.flags & 1) return invalid("the entry is encrypted");
    // Compares with the room left instead of adding, which could overflow. With a limit of 100 and
    // 70 already unpacked, a declared size above 30 is refused; the min keeps the room at 0 rather
    // than wrapping round.
    if (e.size > limits.max_bytes - std::min(unpacked, limits.max_bytes))
        return std::unexpected(ai_error("skill archive " + shown + " unpacks to more than " + std::to_string(limits.max_bytes) + " bytes"));
    std::uint8_t local_bytes[zip::kLocalHeaderSize];
    if (e.local_header_offset > file_size || !zip::read_at(archive_fd, e.local_header_offset, local_bytes, sizeof local_bytes))
        return invalid("the entry's local header is missing");
    const auto local = zip::parse_local_header(local_bytes);
    if (!local) return invalid("the entry's local header is missing");
    // The data's start is taken from the local header, because its extra field may differ in
    // length from the one in the directory.
    const std::uint64_t data_at = local->data_offset(e.local_header_offset);
    if (!zip::within(file_size, data_at, e.compressed_size)) return invalid("the entry's data runs past the end of the archive");
    std::uint64_t offset = data_at;
    std::uint64_t left = e.compressed_size;
    // Hands out the entry's compressed bytes and then 0, so the decoder cannot run on into the
    // next entry.
    const Deflate64Read read = [&](std::span<std::uint8_t> buffer) -> base::Result<std::size_t> {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        // EIO stands in where the read failed without setting errno.
        if (n > 0 && !zip::read_at(archive_fd, offset, buffer.data(), n)) return std::unexpected(errno_cause(errno ? errno : EIO));
        offset += n;
        left -= n;
        return n;
    };
    // This call with Z_NULL gives zlib's starting value for a CRC.
    uLong crc = crc32(0L, Z_NULL, 0);
    const Deflate64Write write = [&](std::span<const std::uint8_t> data) -> base::Result<void> {
        // The sum runs over the decoded bytes, which is what a zip entry's CRC-32 covers.
        crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
        if (int error = write_fully(out, data.data(), data.size())) return std::unexpected(errno_cause(error));
        return {};
    };
    auto total = inflate_deflate64(read, write, e.size);
    if (!total) return std::unexpected(ai_error(copy_failure, total.error()));
    unpacked += *total;
    // The size and CRC checks come after the file was written, so a mismatch leaves a full file
    // behind until the caller clears the folder.
    if (*total != e.size) return invalid("the entry holds " + std::to_string(*total) + " bytes, not the " + std::to_string(e.size) + " it declares");
    if (crc != e.crc) return invalid("the entry's CRC-32 does not match its data");
    return {};
}

base::Result<void> extract_archive(const fs::path& archive_path, int target_fd, const fs::path& target,
                                   const std::string& skill_name, const SkillLimits& limits) {
    const std::string shown = display_path(archive_path);
    struct stat st {};
    if (::stat(archive_path.c_str(), &st) != 0) return std::unexpected(ai_error("failed to open skill archive " + shown, errno_cause(errno)));
    // Only a regular file will do; a folder is reported as EISDIR and anything else as EINVAL.
    if (!S_ISREG(st.st_mode)) return std::unexpected(ai_error("failed to open skill archive " + shown, errno_cause(S_ISDIR(st.st_mode) ? EISDIR : EINVAL)));
    std::unique_ptr<struct archive, ArchiveCloser> reader(archive_read_new());
    if (!reader) return std::unexpected(ai_error("failed to open skill archive " + shown, errno_cause(ENOMEM)));
    // Only the zip format is enabled, and no outer compression, so a tar or a gzipped file is
    // refused on reading.
    archive_read_support_format_zip_seekable(reader.get());
    archive_read_support_filter_none(reader.get());
    if (archive_read_open_filename(reader.get(), archive_path.c_str(), 65536) != ARCHIVE_OK)
        return std::unexpected(ai_error("failed to read skill archive " + shown, archive_cause(reader.get())));
    // A separate descriptor keeps reads of the directory and of Deflate64 data from moving
    // libarchive's own position. If this open fails, the directory stays empty and libarchive
    // handles every entry.
    base::UniqueFd archive_fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    const auto directory = archive_fd.get() < 0 ? std::vector<zip::CentralEntry>{}
                                                : deflate64_directory(archive_fd.get(), static_cast<std::uint64_t>(st.st_size), limits.max_entries);
    // The entries of each name met so far, to find an entry's own record
    // where names repeat.
    std::map<std::string, std::size_t> seen;

    std::uint64_t index = 0;
    std::uint64_t unpacked = 0;
    std::vector<char> buffer(8192);
    for (;; ++index) {
        struct archive_entry* entry = nullptr;
        const int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // A warning still leaves a usable entry; anything worse ends the extraction.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
            return std::unexpected(ai_error("failed to read entry " + std::to_string(index) + " from skill archive " + shown, archive_cause(reader.get())));
        // Skipped entries count as well. With a limit of 3, an archive of three entries reaches
        // the end first, while a fourth header arrives with index 3 and is refused.
        if (index >= limits.max_entries)
            return std::unexpected(ai_error("skill archive " + shown + " holds more than " + std::to_string(limits.max_entries) + " entries"));
        const char* raw = archive_entry_pathname_utf8(entry);
        // The UTF-8 form is null when the name cannot be converted; the name as stored is used
        // then.
        if (!raw) raw = archive_entry_pathname(entry);
        const std::string name = raw ? raw : "";
        const zip::CentralEntry* record = nullptr;
        if (!directory.empty()) {
            // Counts before any entry is skipped, so the numbering stays in step with the
            // directory. `nth` goes down only on records of the same name: for the second "a.txt"
            // it starts at 1, passes the first record and stops at the next.
            std::size_t nth = seen[name]++;
            for (const auto& d : directory)
                if (d.name == name && nth-- == 0) {
                    record = &d;
                    break;
                }
        }
        auto parts = entry_parts(name);
        if (!parts) return std::unexpected(ai_error("skill archive " + shown + " contains an invalid entry path"));
        // An archive may wrap its files in a folder named after the skill. In "foo.zip",
        // "foo/SKILL.md" then lands as "SKILL.md", the same as an unwrapped one. Only one such
        // level is removed.
        if (!parts->empty() && parts->front() == skill_name) parts->erase(parts->begin());
        // Covers the top folder's own entry and empty names, so `name` has at least one character
        // when back() is called below.
        if (parts->empty()) continue;
        const auto type = archive_entry_filetype(entry);
        const bool folder = name.back() == '/' || name.back() == '\\' || type == AE_IFDIR;
        // Type 0 means the archive records no file type, and such an entry is treated as a regular
        // file.
        if (!folder && type != AE_IFREG && type != 0) {
            // Links and special files are not made: a link in a folder the
            // agent uses could point anywhere.
            QV_WARN(kSkillsLog, "skipped a skill archive entry that is not a file or folder", {"archive", shown}, {"entry", name});
            continue;
        }
        if (folder) {
            if (auto made = make_dirs_at(target_fd, *parts, parts->size()); !made)
                return std::unexpected(ai_error("failed to create extracted skill directory " + display_path(joined(target, *parts, parts->size())),
                                                errno_cause(made.error())));
            continue;
        }
        const fs::path output = joined(target, *parts, parts->size());
        // Archives need not list a file's folders, so the parents are made here, or opened if they
        // already exist.
        auto parent = make_dirs_at(target_fd, *parts, parts->size() - 1);
        if (!parent)
            return std::unexpected(ai_error("failed to create extracted skill parent directory " + display_path(output.parent_path()),
                                            errno_cause(parent.error())));
        // A later entry with the same name overwrites the earlier file. O_NOFOLLOW makes the open
        // fail if the name is a link.
        base::UniqueFd out(::openat(parent->get(), parts->back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.get() < 0) return std::unexpected(ai_error("failed to create extracted skill file " + display_path(output), errno_cause(errno)));
        const std::string copy_failure = "failed to extract skill file " + display_path(output) + " from " + shown;
        if (record && record->method == kMethodDeflate64) {
            if (auto inflated = inflate_entry(archive_fd.get(), static_cast<std::uint64_t>(st.st_size), *record, out.get(), unpacked, limits,
                                              shown, copy_failure);
                !inflated)
                return inflated;
            // libarchive passes over the entry's unread data when the next header is asked for.
            continue;
        }
        for (;;) {
            const la_ssize_t n = archive_read_data(reader.get(), buffer.data(), buffer.size());
            if (n < 0) return std::unexpected(ai_error(copy_failure, archive_cause(reader.get())));
            if (n == 0) break;
            // Counts the bytes that really come out, not a declared size, and does so before
            // writing, so the block that crosses the limit never reaches the disk.
            unpacked += static_cast<std::uint64_t>(n);
            if (unpacked > limits.max_bytes)
                return std::unexpected(ai_error("skill archive " + shown + " unpacks to more than " + std::to_string(limits.max_bytes) + " bytes"));
            if (int error = write_fully(out.get(), reinterpret_cast<const std::uint8_t*>(buffer.data()), static_cast<std::size_t>(n)))
                return std::unexpected(ai_error(copy_failure, errno_cause(error)));
        }
    }
    return {};
}

// "foo.zip" sets `skill` to "foo". The extension has to be lower case, a file named just ".zip"
// has none, and a stem that is blank or not UTF-8 is refused, as it becomes a folder name.
bool is_skill_archive_name(const std::string& file_name, std::string& skill) {
    const fs::path p(file_name);
    if (p.extension() != ".zip") return false;
    skill = p.stem().string();
    if (!base::json::is_valid_utf8(skill)) return false;
    return skill.find_first_not_of(" \t\r\n\f\v") != std::string::npos;
}

}  // namespace

base::Result<void> unpack_skill_archive(const fs::path& archive, const fs::path& target, const std::string& skill_name,
                                        const SkillLimits& limits) {
    // The target has to exist already; it is opened here, not created.
    base::UniqueFd fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(ai_error("failed to create session skill directory " + display_path(target), errno_cause(errno)));
    auto unpacked = extract_archive(archive, fd.get(), target, skill_name, limits);
    // A refused archive leaves nothing behind: what it had unpacked goes at once.
    if (!unpacked) (void)platform::folders::remove_folder_contents(fd.get());
    return unpacked;
}

base::Result<void> unpack_shipped_skills(const fs::path& template_dir, const fs::path& session_dir, const SkillLimits& limits) {
    const fs::path source = template_dir / "skills";
    std::error_code ec;
    // A template without a skills folder is no error; there is just nothing to unpack.
    if (!fs::is_directory(source, ec)) return {};
    const fs::path home = codex_home(session_dir);
    const fs::path skills = home / "skills";
    if (auto made = create_private_dirs(skills); !made)
        return std::unexpected(ai_error("failed to create session skills directory " + display_path(skills), made.error()));
    base::UniqueFd home_fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Opened through the .codex folder's descriptor, so a link named "skills" is refused rather
    // than followed.
    base::UniqueFd skills_fd = home_fd.get() < 0 ? base::UniqueFd() : open_dir_at(home_fd.get(), "skills");
    if (skills_fd.get() < 0)
        return std::unexpected(ai_error("failed to create session skills directory " + display_path(skills), errno_cause(errno)));

    fs::directory_iterator it(source, ec);
    if (ec) return std::unexpected(ai_error_code("failed to read bundled skills directory " + display_path(source), ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(ai_error_code("failed to read bundled skills entry in " + display_path(source), ec));
        std::string skill;
        if (!is_skill_archive_name(it->path().filename().string(), skill)) continue;
        const fs::path target = skills / skill;
        struct stat st {};
        // Each run starts a skill afresh, so files that a newer archive no longer holds do not
        // linger, and local changes in that folder are lost. A link is looked at itself, so it is
        // unlinked and its target stays untouched.
        if (::fstatat(skills_fd.get(), skill.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(st.st_mode)) {
                if (int e = platform::folders::remove_tree_at(skills_fd.get(), skill))
                    return std::unexpected(ai_error("failed to clear existing session skill directory " + display_path(target), errno_cause(e)));
            } else if (::unlinkat(skills_fd.get(), skill.c_str(), 0) != 0) {
                return std::unexpected(ai_error("failed to remove existing session skill file " + display_path(target), errno_cause(errno)));
            }
        }
        if (::fstatat(skills_fd.get(), skill.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
            return std::unexpected(ai_error("session skill target " + display_path(target) + " exists and is not a directory"));
        // A folder that appeared meanwhile is accepted; the open below still refuses anything that
        // is not a real folder.
        if (::mkdirat(skills_fd.get(), skill.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(ai_error("failed to create session skill directory " + display_path(target), errno_cause(errno)));
        base::UniqueFd target_fd = open_dir_at(skills_fd.get(), skill.c_str());
        if (target_fd.get() < 0)
            return std::unexpected(ai_error("failed to create session skill directory " + display_path(target), errno_cause(errno)));
        // The first refused archive ends the whole run. Skills unpacked before it stay, and those
        // after it are not reached.
        if (auto unpacked = extract_archive(it->path(), target_fd.get(), target, skill, limits); !unpacked) {
            // A refused archive leaves nothing behind: what it had unpacked goes at once.
            target_fd = base::UniqueFd();
            (void)platform::folders::remove_tree_at(skills_fd.get(), skill);
            return unpacked;
        }
    }
    return {};
}

}  // namespace quovanta::subsystems::ai::agent::session::files
