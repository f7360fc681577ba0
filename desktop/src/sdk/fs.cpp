#include "desktop/src/sdk/fs.hpp"

#include "desktop/src/main/commands.hpp"

#include "expand-env-vars/expand_env_vars.hpp"
#include "platform/src/files/whole_file.hpp"

#include "base/error.hpp"
#include "base/json/writer.hpp"
#include "base/random.hpp"
#include "base/uuid.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>

namespace quovanta::sdk::fs {

namespace stdfs = std::filesystem;

namespace {

std::string os_text(int code) { return base::IoError::from_errno(code).display(); }
std::string os_text(const std::error_code& code) { return base::IoError::from_error_code(code).display(); }

std::optional<std::string> home_folder() {
    const char* home = std::getenv("HOME");
    if (!home || !*home || !base::json::is_valid_utf8(home)) return std::nullopt;
    return std::string(home);
}

// One lock for every write of the program; a holder that fails while it
// holds it leaves it poisoned, so no later write trusts a half-done one.
struct WriteLock {
    std::mutex mutex;
    bool poisoned = false;
};

WriteLock& write_lock() {
    static WriteLock lock;
    return lock;
}

class PoisonOnUnwind {
public:
    explicit PoisonOnUnwind(WriteLock& lock) : lock_(lock), exceptions_(std::uncaught_exceptions()) {}
    ~PoisonOnUnwind() {
        if (std::uncaught_exceptions() > exceptions_) lock_.poisoned = true;
    }

private:
    WriteLock& lock_;
    int exceptions_;
};

}  // namespace

std::string fresh_uuid() {
    auto id = base::uuid::new_v4();
    return id ? id->hyphenated() : base::random_hex(16).value_or("0");
}

namespace {

}  // namespace

std::expected<stdfs::path, std::string> resolve_path(std::string_view application_id, std::string_view path,
                                                     const application::ApplicationPackageRegistry& registry) {
    if (commands::trim_unicode_space(path).empty()) return std::unexpected(std::string("path cannot be empty"));
    std::string text = expand_env_vars::expand_percent_references(path);
    const std::string before_shell = text;
    if (text.find('$') != std::string::npos) {
        auto expanded = expand_env_vars::expand_shell_references(text);
        if (!expanded) return std::unexpected("could not expand file path: " + expanded.error().display());
        text = std::move(*expanded);
    }
    // Only a "~" the application wrote (or a %-value put) stands for the
    // home folder, never one that a $-value brought in.
    if (before_shell.starts_with('~')) text = expand_env_vars::expand_tilde(text, home_folder());
    stdfs::path expanded(text);
    if (expanded.is_absolute()) return expanded;
    auto main = application::registry::package_folder(registry, application_id);
    if (!main) return std::unexpected(main.error());
    return *main / expanded;
}

std::expected<std::optional<std::string>, std::string> read_text(const stdfs::path& path) {
    auto text = platform::files::read_text_file(path, kMaxReadBytes);
    if (text) return std::optional<std::string>(std::move(*text));
    const auto* io = base::find_io_error(*text.error());
    if (io && io->kind() == base::IoErrorKind::NotFound) return std::optional<std::string>{};
    return std::unexpected("could not read " + path.string() + ": " + text.error()->display());
}

std::expected<std::string, std::string> read_text_task(const stdfs::path& path) {
    auto text = platform::files::read_text_file(path, kMaxReadBytes);
    if (!text) return std::unexpected("could not read " + path.string() + ": " + text.error()->display());
    return std::move(*text);
}

bool exists(const stdfs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::expected<void, std::string> create_dir_task(const stdfs::path& path) {
    std::error_code error;
    stdfs::create_directories(path, error);
    if (!error && !stdfs::is_directory(path, error)) error = std::make_error_code(std::errc::file_exists);
    if (error) return std::unexpected("could not create directory " + path.string() + ": " + os_text(error));
    return {};
}

std::expected<void, std::string> remove_dir_task(const stdfs::path& path) {
    const auto failed = [&](const std::error_code& error) -> std::expected<void, std::string> {
        return std::unexpected("could not remove directory " + path.string() + ": " + os_text(error));
    };
    std::error_code error;
    auto status = stdfs::symlink_status(path, error);
    if (error) return failed(error);
    // A link is removed itself: what it points to is not the folder asked for.
    if (stdfs::is_symlink(status)) {
        if (::unlink(path.c_str()) != 0) return failed(std::error_code(errno, std::generic_category()));
        return {};
    }
    if (!stdfs::is_directory(status)) return failed(std::make_error_code(std::errc::not_a_directory));
    stdfs::remove_all(path, error);
    if (error) return failed(error);
    return {};
}

std::expected<void, std::string> rename_task(const stdfs::path& from, const stdfs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return std::unexpected("could not rename " + from.string() + " to " + to.string() + ": " + os_text(errno));
    return {};
}

std::expected<std::vector<DirectoryEntry>, std::string> read_dir_task(const stdfs::path& path) {
    std::error_code error;
    stdfs::directory_iterator it(path, error);
    if (error) return std::unexpected("could not read directory " + path.string() + ": " + os_text(error));
    struct Keyed {
        std::string key;
        DirectoryEntry entry;
    };
    std::vector<Keyed> listed;
    for (; it != stdfs::directory_iterator(); it.increment(error)) {
        if (error) break;
        const auto& item = *it;
        DirectoryEntry entry;
        const std::string raw_name = item.path().filename().string();
        entry.name = base::json::to_valid_utf8(raw_name);
        entry.path = base::json::to_valid_utf8((path / item.path().filename()).string());
        std::error_code kind_error;
        auto status = item.symlink_status(kind_error);
        if (!stdfs::is_symlink(status)) {
            entry.is_directory = stdfs::is_directory(status);
            entry.is_file = !entry.is_directory;
        }
        std::string key;
        icu::UnicodeString::fromUTF8(entry.name).toLower(icu::Locale::getRoot()).toUTF8String(key);
        listed.push_back({std::move(key), std::move(entry)});
    }
    if (error) return std::unexpected("could not read directory entry in " + path.string() + ": " + os_text(error));
    std::ranges::stable_sort(listed, [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    std::vector<DirectoryEntry> entries;
    entries.reserve(listed.size());
    for (auto& keyed : listed) entries.push_back(std::move(keyed.entry));
    return entries;
}

std::expected<base::UniqueFd, std::string> write_new_file(const stdfs::path& path, std::string_view bytes,
                                                          unsigned mode) {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) return std::unexpected(os_text(errno));
    const auto fail = [&](int code) -> std::expected<base::UniqueFd, std::string> {
        fd = base::UniqueFd();
        ::unlink(path.c_str());
        return std::unexpected(os_text(code));
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return fail(errno);
    return fd;
}

std::expected<void, std::string> sync_folder(const stdfs::path& folder) {
    base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) return std::unexpected(os_text(errno));
    return {};
}

TempFileGuard::~TempFileGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<void, std::string> publish_replacement(const stdfs::path& temporary, const stdfs::path& target,
                                                     bool existed) {
    if (existed) {
        if (::rename(temporary.c_str(), target.c_str()) != 0) return std::unexpected(os_text(errno));
    } else if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) return std::unexpected(os_text(errno));
        // A file system without the no-replace rename: a hard link fails
        // just as well on a name that is taken.
        if (::link(temporary.c_str(), target.c_str()) != 0) return std::unexpected(os_text(errno));
        ::unlink(temporary.c_str());
    }
    return sync_folder(target.parent_path());
}

std::expected<stdfs::path, std::string> write_text_atomic(const stdfs::path& target_path, std::string_view text,
                                                          const std::optional<ExpectedContents>& expected,
                                                          const std::optional<stdfs::path>& backup) {
    auto& lock = write_lock();
    std::lock_guard held(lock.mutex);
    if (lock.poisoned) return std::unexpected(std::string("file write lock is poisoned"));
    PoisonOnUnwind poison(lock);

    auto current = read_text(target_path);
    if (!current) return std::unexpected(current.error());
    if (expected && *expected != *current)
        return std::unexpected("file changed since it was read: " + target_path.string());

    std::error_code error;
    mode_t mode = 0666;
    bool keep_mode = false;
    if (!*current) {
        if (backup) return std::unexpected(std::string("cannot back up a missing file"));
    } else {
        struct stat st {};
        if (::lstat(target_path.c_str(), &st) != 0) return std::unexpected(os_text(errno));
        if (!S_ISREG(st.st_mode))
            return std::unexpected(std::string("atomic replacement requires a regular file, not a link"));
        // The new file keeps the old one's permission bits.
        mode = st.st_mode & 07777;
        keep_mode = true;
    }

    if (!target_path.has_parent_path()) return std::unexpected(std::string("file path has no parent directory"));
    const stdfs::path parent = target_path.parent_path();
    stdfs::create_directories(parent, error);
    if (error) return std::unexpected(os_text(error));
    const stdfs::path folder = stdfs::canonical(parent, error);
    if (error) return std::unexpected(os_text(error));
    if (!target_path.has_filename()) return std::unexpected(std::string("file path has no name"));
    const stdfs::path target = folder / target_path.filename();
    // A link in the way of the name (one whose target was missing above).
    if (!*current) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return std::unexpected(std::string("atomic replacement requires a regular file, not a link"));
    }

    std::optional<stdfs::path> backup_file;
    if (backup) {
        if (!backup->has_parent_path()) return std::unexpected(std::string("backup path has no parent directory"));
        auto backup_folder = stdfs::canonical(backup->parent_path(), error);
        if (error) return std::unexpected("could not resolve backup directory: " + os_text(error));
        if (backup_folder != folder || backup->filename() == target.filename())
            return std::unexpected(std::string("backup must be a different file in the same directory"));
        backup_file = folder / backup->filename();
    }

    const stdfs::path temporary = folder / (".quovanta-" + fresh_uuid() + ".tmp");
    TempFileGuard guard(temporary);
    {
        auto staged = write_new_file(temporary, text, mode);
        if (!staged) return std::unexpected("could not stage replacement: " + staged.error());
        if (keep_mode && ::fchmod(staged->get(), mode) != 0) return std::unexpected("could not stage replacement: " + os_text(errno));
    }

    if (backup_file) {
        auto written = write_new_file(*backup_file, **current, mode);
        if (!written) return std::unexpected("could not create configuration backup: " + written.error());
        written = base::UniqueFd();
        auto back = platform::files::read_text_file(*backup_file, kMaxReadBytes);
        if (!back) return std::unexpected(back.error()->display());
        if (*back != **current) return std::unexpected(std::string("configuration backup verification failed"));
        if (auto synced = sync_folder(folder); !synced) return std::unexpected(synced.error());
    }

    auto again = read_text(target);
    if (!again) return std::unexpected(again.error());
    if (*again != *current) return std::unexpected("file changed before replacement: " + target.string());

    if (auto published = publish_replacement(temporary, target, current->has_value()); !published)
        return std::unexpected("could not publish replacement for " + target.string() + ": " + published.error());
    guard.disarm();

    auto now = read_text(target);
    if (!now) return std::unexpected(now.error());
    if (!*now || **now != text) return std::unexpected("published file verification failed: " + target.string());
    return target;
}

}  // namespace quovanta::sdk::fs
