/*
 * Resolves, reads, lists, creates, renames and removes files and folders for the SDK, and replaces
 * text files so that a reader sees the old contents or the new, not a half-written mix.
 * write_text_atomic works through one open folder descriptor: it reads the target, stages the new
 * text beside it, writes an optional backup, reads the target again, renames and verifies. The
 * descriptor keeps these steps in one folder even if the path to it changes meanwhile. A lock lets
 * one such write run at a time within the program. Failures come back as text.
 */
#include "desktop/src/sdk/fs.hpp"

#include "desktop/src/main/commands.hpp"

#include "expand-env-vars/expand_env_vars.hpp"
#include "platform/src/files/whole_file.hpp"
#include "platform/src/folders/beneath.hpp"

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

// Compares the number of exceptions in flight with that at construction, so returning an error
// does not poison the lock, and an exception already unwinding when the guard was made does not
// count. write_text_atomic makes it after the lock_guard, so the flag is set while the mutex is
// still held.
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

// Falls back to 16 random bytes in hex and then to a plain 0, so the caller has no error to
// handle. What refuses a name already in use is O_EXCL in write_new_file_at.
std::string fresh_uuid() {
    auto id = base::uuid::new_v4();
    return id ? id->hyphenated() : base::random_hex(16).value_or("0");
}

namespace {

}  // namespace

// The %-references are expanded first, then the $-references, then a leading ~. With X set to ~,
// the path $X/a becomes ~/a, but before_shell still starts with $, so it stays a relative path
// below the package folder. An absolute result is returned as it is, without asking the registry.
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

// A missing file is an empty optional and no error; every other failure is an error text.
// read_text_task reports a missing file as an error too.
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

// Follows links, so one whose target is missing gives false; so does a path that stat cannot
// reach.
bool exists(const stdfs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::expected<void, std::string> create_dir_task(const stdfs::path& path) {
    std::error_code error;
    stdfs::create_directories(path, error);
    // create_directories leaves an existing folder alone without an error. This second look makes
    // success mean that a folder, or a link to one, is there now.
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

// An existing file at the new name is replaced. A move between file systems fails, since nothing
// here copies.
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
    // A failing increment turns the iterator into the end one, so the loop stops and the test
    // after it gives an error instead of a partial list.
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
        // Lower-cased with the root locale, so the order does not depend on the user's language. A
        // listing of B, a, A sorts as a, A, B: equal keys keep the order of the listing because
        // the sort is stable.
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

// O_EXCL makes the call fail on a name in use, a link included, so nothing existing is
// overwritten. The contents are synced before the return, and the descriptor comes back open for
// further changes such as fchmod. The folder's own entry is not synced here; that is left to the
// caller.
std::expected<base::UniqueFd, std::string> write_new_file_at(int folder, const std::string& name,
                                                             std::string_view bytes, unsigned mode) {
    base::UniqueFd fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) return std::unexpected(os_text(errno));
    // The code is taken by value before the close and the unlinkat, which may change errno. The
    // partial file is removed, so the name is free for another try.
    const auto fail = [&](int code) -> std::expected<base::UniqueFd, std::string> {
        fd = base::UniqueFd();
        ::unlinkat(folder, name.c_str(), 0);
        return std::unexpected(os_text(code));
    };
    std::size_t done = 0;
    // write may take less than it was given: if it takes 4 of 10 bytes, done is 4 and the next
    // call offers the 6 from offset 4. A call interrupted by a signal is made again.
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

namespace {

// The folder of a path given whole (its parent), held as hold_folder holds
// it, and the name in it.
std::expected<std::pair<HeldFolder, std::string>, std::string> hold_parent(const stdfs::path& path, bool create) {
    // A path ending in a slash has no file name and is refused. A bare name such as notes.txt has
    // no parent and is looked up in the current folder.
    if (!path.has_filename()) return std::unexpected(std::string("file path has no name"));
    auto folder = hold_folder(path.has_parent_path() ? path.parent_path() : stdfs::path("."), create);
    if (!folder) return std::unexpected(folder.error());
    return std::pair{std::move(*folder), path.filename().string()};
}

// Syncing a folder makes the names in it durable; a file's own fsync need not cover its name.
std::expected<void, std::string> sync_held(int folder) {
    if (::fsync(folder) != 0) return std::unexpected(os_text(errno));
    return {};
}

}  // namespace

std::expected<base::UniqueFd, std::string> write_new_file(const stdfs::path& path, std::string_view bytes,
                                                          unsigned mode) {
    auto held = hold_parent(path, false);
    if (!held) return std::unexpected(held.error());
    return write_new_file_at(held->first.fd.get(), held->second, bytes, mode);
}

std::expected<void, std::string> sync_folder(const stdfs::path& folder) {
    base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) return std::unexpected(os_text(errno));
    return {};
}

std::expected<HeldFolder, std::string> hold_folder(const stdfs::path& folder, bool create) {
    auto held = platform::folders::hold_folder(folder.native(), create);
    if (!held) {
        if (held.error().kind == platform::folders::BeneathError::Kind::Escapes)
            return std::unexpected("a link of another user is on the way to " + folder.string());
        if (held.error().os_code == ELOOP) return std::unexpected("a link was swapped in on the way to " + folder.string());
        return std::unexpected(os_text(held.error().os_code));
    }
    return HeldFolder{std::move(held->fd), std::move(held->path)};
}

// An empty path means there is nothing to remove. With a folder descriptor the path is a name in
// that folder; with a negative one it is used by itself.
TempFileGuard::~TempFileGuard() {
    if (path_.empty()) return;
    if (folder_ >= 0) ::unlinkat(folder_, path_.c_str(), 0);
    else ::unlink(path_.c_str());
}

std::expected<void, std::string> publish_replacement_at(int folder, const std::string& temporary,
                                                        const std::string& target, bool existed) {
    // The flag tells whether the target was there when it was read. If so, a plain rename replaces
    // it in one step; if not, a file that has appeared since must not be overwritten, so the
    // rename is made to fail on a taken name.
    if (existed) {
        if (::renameat(folder, temporary.c_str(), folder, target.c_str()) != 0) return std::unexpected(os_text(errno));
    } else if (::renameat2(folder, temporary.c_str(), folder, target.c_str(), RENAME_NOREPLACE) != 0) {
        // EINVAL and ENOSYS are how a file system or kernel without the no-replace rename answers;
        // any other code, EEXIST for a taken name among them, is the real result.
        if (errno != EINVAL && errno != ENOSYS) return std::unexpected(os_text(errno));
        // A file system without the no-replace rename: a hard link fails
        // just as well on a name that is taken.
        if (::linkat(folder, temporary.c_str(), folder, target.c_str(), 0) != 0) return std::unexpected(os_text(errno));
        ::unlinkat(folder, temporary.c_str(), 0);
    }
    // A failed sync is reported although the target already has its new contents.
    return sync_held(folder);
}

std::expected<void, std::string> publish_replacement(const stdfs::path& temporary, const stdfs::path& target,
                                                     bool existed) {
    // Only the target's folder is opened and both names are used in it, so a temporary from
    // elsewhere would be looked up in the wrong place. The paths are compared as written, not
    // resolved.
    if (temporary.parent_path() != target.parent_path())
        return std::unexpected(std::string("a replacement is staged in its target's folder"));
    auto held = hold_parent(target, false);
    if (!held) return std::unexpected(held.error());
    return publish_replacement_at(held->first.fd.get(), temporary.filename().string(), held->second, existed);
}

namespace {

// The text of `name` in the open folder, read as read_text reads a path
// (`shown` names it in messages); none when it is missing.
std::expected<std::optional<std::string>, std::string> read_text_at(int folder, const std::string& name,
                                                                    const stdfs::path& shown) {
    // O_NOFOLLOW makes a link fail with ELOOP. O_NONBLOCK keeps the open of a named pipe from
    // waiting for a writer, so that the type test below gets to refuse it.
    base::UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        if (errno == ELOOP) return std::unexpected(std::string("atomic replacement requires a regular file, not a link"));
        return std::unexpected("could not read " + shown.string() + ": " + os_text(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected("could not read " + shown.string() + ": " + os_text(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected("could not read " + shown.string() + ": " + os_text(EISDIR));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(std::string("atomic replacement requires a regular file, not a link"));
    // Going through the descriptor's /proc entry reads the very file whose type was tested, even
    // if the name belongs to another one by now.
    auto text = platform::files::read_text_file("/proc/self/fd/" + std::to_string(fd.get()), kMaxReadBytes);
    if (!text) return std::unexpected("could not read " + shown.string() + ": " + text.error()->display());
    return std::optional<std::string>(std::move(*text));
}

}  // namespace

std::expected<stdfs::path, std::string> write_text_atomic(const stdfs::path& target_path, std::string_view text,
                                                          const std::optional<ExpectedContents>& expected,
                                                          const std::optional<stdfs::path>& backup) {
    auto& lock = write_lock();
    std::lock_guard held(lock.mutex);
    if (lock.poisoned) return std::unexpected(std::string("file write lock is poisoned"));
    PoisonOnUnwind poison(lock);

    if (!target_path.has_parent_path()) return std::unexpected(std::string("file path has no parent directory"));
    if (!target_path.has_filename()) return std::unexpected(std::string("file path has no name"));
    // Everything below happens in the folder held here: the check of what
    // the file holds, the staged file, the backup and the rename.
    auto holding = hold_folder(target_path.parent_path(), true);
    if (!holding) return std::unexpected(holding.error());
    const int folder = holding->fd.get();
    const std::string name = target_path.filename().string();
    const stdfs::path target = holding->path / name;

    auto current = read_text_at(folder, name, target_path);
    if (!current) return std::unexpected(current.error());
    // Without expected contents, whatever regular file is there may be replaced.
    if (expected && *expected != *current)
        return std::unexpected("file changed since it was read: " + target_path.string());

    mode_t mode = 0666;
    bool keep_mode = false;
    struct stat st {};
    if (!*current) {
        if (backup) return std::unexpected(std::string("cannot back up a missing file"));
        // A link in the way of the name (one whose target is missing).
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
            return std::unexpected(std::string("atomic replacement requires a regular file, not a link"));
    } else {
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(os_text(errno));
        // The new file keeps the old one's permission bits.
        mode = st.st_mode & 07777;
        keep_mode = true;
    }

    std::optional<std::string> backup_name;
    if (backup) {
        if (!backup->has_parent_path()) return std::unexpected(std::string("backup path has no parent directory"));
        auto backup_folder = hold_folder(backup->parent_path(), false);
        if (!backup_folder) return std::unexpected("could not resolve backup directory: " + backup_folder.error());
        struct stat a {}, b {};
        // Device and inode are compared, so two spellings of one folder count as the same.
        if (::fstat(folder, &a) != 0 || ::fstat(backup_folder->fd.get(), &b) != 0 || a.st_dev != b.st_dev ||
            a.st_ino != b.st_ino || backup->filename() == target_path.filename())
            return std::unexpected(std::string("backup must be a different file in the same directory"));
        backup_name = backup->filename().string();
    }

    const std::string temporary = ".quovanta-" + fresh_uuid() + ".tmp";
    // Made before the staged file, so that a return anywhere between here and disarm removes it.
    TempFileGuard guard(folder, temporary);
    {
        auto staged = write_new_file_at(folder, temporary, text, mode);
        if (!staged) return std::unexpected("could not stage replacement: " + staged.error());
        // openat applies the umask: with 022 an old mode of 0664 would come out as 0644, and
        // fchmod puts the missing bit back.
        if (keep_mode && ::fchmod(staged->get(), mode) != 0) return std::unexpected("could not stage replacement: " + os_text(errno));
    }

    // The backup is written from the text read above, then read back and its name synced before
    // the target changes. A file already under the backup's name is refused by O_EXCL. A later
    // failure leaves the backup in place.
    if (backup_name) {
        auto written = write_new_file_at(folder, *backup_name, **current, mode);
        if (!written) return std::unexpected("could not create configuration backup: " + written.error());
        written = base::UniqueFd();
        auto back = read_text_at(folder, *backup_name, holding->path / *backup_name);
        if (!back) return std::unexpected(back.error());
        if (!*back || **back != **current) return std::unexpected(std::string("configuration backup verification failed"));
        if (auto synced = sync_held(folder); !synced) return std::unexpected(synced.error());
    }

    // The mutex holds back only this program's writes; another program may have written during the
    // staging, and this second read notices that.
    auto again = read_text_at(folder, name, target);
    if (!again) return std::unexpected(again.error());
    if (*again != *current) return std::unexpected("file changed before replacement: " + target.string());

    if (auto published = publish_replacement_at(folder, temporary, name, current->has_value()); !published)
        return std::unexpected("could not publish replacement for " + target.string() + ": " + published.error());
    guard.disarm();

    // The new file is already in place, so an error from here on does not mean that the old
    // contents are still there.
    auto now = read_text_at(folder, name, target);
    if (!now) return std::unexpected(now.error());
    if (!*now || **now != text) return std::unexpected("published file verification failed: " + target.string());
    return target;
}

}  // namespace quovanta::sdk::fs
