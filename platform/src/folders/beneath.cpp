#include "platform/src/folders/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>

namespace platform::folders {

namespace {

void push_components(std::deque<std::string>& pending, std::string_view text) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= text.size()) {
        const auto slash = text.find('/', at);
        const std::string_view part = text.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_front(std::move(*it));
}

// The part of an absolute `target` below `root` ("" for the root itself), or
// nothing when it lies elsewhere; compared component by component.
std::optional<std::string> below_root(std::string_view root, std::string_view target) {
    std::deque<std::string> r, t;
    push_components(r, root);
    push_components(t, target);
    for (const auto& part : r) {
        if (t.empty() || t.front() != part) return std::nullopt;
        t.pop_front();
    }
    std::string rest;
    for (const auto& part : t) rest += (rest.empty() ? "" : "/") + part;
    return rest;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : "/") + n;
    return out;
}

std::expected<std::string, int> read_link(int folder, const std::string& name) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
        if (n < 0) return std::unexpected(errno);
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        if (target.size() >= 65536) return std::unexpected(ENAMETOOLONG);
        target.resize(target.size() * 2);
    }
}

}  // namespace

std::expected<Located, BeneathError> locate_beneath(Root root, std::string_view relative, WalkOptions options) {
    // The folders walked so far, the root first; `names` their names below it.
    std::vector<base::UniqueFd> folders;
    std::vector<std::string> names;
    const auto fail = [&](BeneathError::Kind kind, int code, std::string_view last = {}) {
        std::string reached = joined(names);
        if (!last.empty()) reached += (reached.empty() ? "" : "/") + std::string(last);
        return std::unexpected(BeneathError{kind, code, std::move(reached)});
    };
    base::UniqueFd first(::openat(root.fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (first.get() < 0) return fail(BeneathError::Kind::System, errno);
    folders.push_back(std::move(first));
    std::deque<std::string> pending;
    push_components(pending, relative);
    int links = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == "..") {
            if (folders.size() == 1) return fail(BeneathError::Kind::Escapes, 0, part);
            folders.pop_back();
            names.pop_back();
            continue;
        }
        const bool last = pending.empty();
        const int here = folders.back().get();
        struct stat st {};
        if (::fstatat(here, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int e = errno;
            if (e != ENOENT) return fail(BeneathError::Kind::System, e, part);
            if (last) return Located{std::move(folders.back()), std::move(part), joined(names) , false};
            if (!options.create_folders) return fail(BeneathError::Kind::System, ENOENT, part);
            if (::mkdirat(here, part.c_str(), 0777) != 0 && errno != EEXIST)
                return fail(BeneathError::Kind::System, errno, part);
            pending.push_front(std::move(part));  // looked at again, as made (or as raced into place)
            continue;
        }
        if (S_ISLNK(st.st_mode) && (!last || options.follow_final)) {
            if (++links > options.max_links) return fail(BeneathError::Kind::System, ELOOP, part);
            if (options.own_links_only && st.st_uid != 0 && st.st_uid != ::geteuid())
                return fail(BeneathError::Kind::Escapes, 0, part);
            auto target = read_link(here, part);
            if (!target) return fail(BeneathError::Kind::System, target.error(), part);
            if (target->starts_with('/')) {
                auto rest = root.path.empty() ? std::nullopt : below_root(root.path, *target);
                if (!rest) return fail(BeneathError::Kind::Escapes, 0, part);
                folders.resize(1);
                names.clear();
                push_components(pending, *rest);
            } else {
                push_components(pending, *target);
            }
            continue;
        }
        if (last) {
            Located out{std::move(folders.back()), std::move(part), joined(names), true};
            return out;
        }
        // A folder to go into: opened without following a link, so a link
        // swapped in since the look above fails here (and is looked at again).
        base::UniqueFd next(::openat(here, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            const int e = errno;
            if ((e == ENOTDIR || e == ELOOP || e == ENOENT) && ++links <= options.max_links) {
                struct stat again {};
                if (::fstatat(here, part.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(again.st_mode) &&
                    !S_ISLNK(again.st_mode))
                    return fail(BeneathError::Kind::System, ENOTDIR, part);
                pending.push_front(std::move(part));
                continue;
            }
            return fail(BeneathError::Kind::System, e, part);
        }
        folders.push_back(std::move(next));
        names.push_back(std::move(part));
    }
    // The path named a folder itself (the root, or one reached by "..").
    std::string walked = joined(names);
    return Located{std::move(folders.back()), ".", std::move(walked), true};
}

std::expected<base::UniqueFd, int> open_located(const Located& at, int flags, mode_t mode) {
    base::UniqueFd fd(::openat(at.folder.get(), at.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) return std::unexpected(errno);
    return fd;
}

std::expected<base::UniqueFd, BeneathError> open_beneath(Root root, std::string_view relative, int flags,
                                                        WalkOptions options, mode_t mode) {
    auto at = locate_beneath(root, relative, options);
    if (!at) return std::unexpected(at.error());
    const auto reached = [&] { return at->relative.empty() ? at->name : at->relative + "/" + at->name; };
    if (!at->exists && !(flags & O_CREAT)) return std::unexpected(BeneathError{BeneathError::Kind::System, ENOENT, reached()});
    auto fd = open_located(*at, flags, mode);
    if (!fd) return std::unexpected(BeneathError{BeneathError::Kind::System, fd.error(), reached()});
    return std::move(*fd);
}

std::expected<HeldFolder, BeneathError> hold_folder(std::string_view path, bool create) {
    const auto failed = [](int code) { return std::unexpected(BeneathError{BeneathError::Kind::System, code, {}}); };
    std::string absolute(path);
    if (!absolute.starts_with('/')) {
        char here[PATH_MAX];
        if (!::getcwd(here, sizeof here)) return failed(errno);
        absolute = std::string(here) + "/" + absolute;
    }
    base::UniqueFd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (top.get() < 0) return failed(errno);
    auto located = locate_beneath({top.get(), "/"}, absolute, {.create_folders = create, .own_links_only = true});
    if (!located) return std::unexpected(located.error());
    if (!located->exists) {
        if (!create) return failed(ENOENT);
        if (::mkdirat(located->folder.get(), located->name.c_str(), 0777) != 0 && errno != EEXIST) return failed(errno);
    }
    auto fd = open_located(*located, O_RDONLY | O_DIRECTORY);
    if (!fd) return failed(fd.error());
    std::string held = "/" + located->relative;
    if (located->name != ".") held += (held.size() > 1 ? "/" : "") + located->name;
    return HeldFolder{std::move(*fd), std::move(held)};
}

std::expected<base::UniqueFd, int> open_subfolder(int folder, const char* name) {
    base::UniqueFd fd(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::unexpected(errno == ELOOP ? ENOTDIR : errno);
    return fd;
}

std::expected<std::vector<FolderEntry>, int> read_folder_entries(int folder) {
    // A descriptor of its own: closedir closes it, and the listing starts at
    // the beginning whatever was read from `folder` before.
    const int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return std::unexpected(errno);
    DIR* d = ::fdopendir(own);
    if (!d) {
        const int e = errno;
        ::close(own);
        return std::unexpected(e);
    }
    std::vector<FolderEntry> out;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) break;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        out.push_back(FolderEntry{e->d_name, e->d_type});
    }
    const int error = errno;
    ::closedir(d);
    if (error != 0) return std::unexpected(error);
    return out;
}

namespace {

constexpr int kMaxRemoveDepth = 512;

int remove_tree(int folder, const std::string& name, int depth);

int remove_contents(int folder, int depth) {
    if (depth > kMaxRemoveDepth) return ELOOP;
    auto names = read_folder_entries(folder);
    if (!names) return names.error();
    for (const auto& entry : *names) {
        struct stat st {};
        if (::fstatat(folder, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return errno;
        }
        if (S_ISDIR(st.st_mode)) {
            if (int e = remove_tree(folder, entry.name, depth + 1)) return e;
        } else if (::unlinkat(folder, entry.name.c_str(), 0) != 0 && errno != ENOENT) {
            return errno;
        }
    }
    return 0;
}

int remove_tree(int folder, const std::string& name, int depth) {
    if (depth > kMaxRemoveDepth) return ELOOP;
    auto inner = open_subfolder(folder, name.c_str());
    if (!inner) {
        // No longer a folder (a link swapped in): removed as what it is now.
        if (inner.error() == ENOTDIR && ::unlinkat(folder, name.c_str(), 0) == 0) return 0;
        return inner.error();
    }
    if (int e = remove_contents(inner->get(), depth)) return e;
    *inner = base::UniqueFd();
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) return errno;
    return 0;
}

}  // namespace

int remove_tree_at(int folder, const std::string& name) { return remove_tree(folder, name, 0); }

int remove_folder_contents(int folder) { return remove_contents(folder, 0); }

}  // namespace platform::folders
