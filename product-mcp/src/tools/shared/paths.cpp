/*
 * Turns path text into canonical paths or open descriptors, and reads and writes the files behind
 * them. Text that may hold percent escapes has to pass normalize_path_argument first, because the
 * functions after it take their argument as a plain path. A read goes from open_existing_path to
 * read_file_bytes on the descriptor; a write goes from locate_output_path, which hands over the
 * open target folder, to write_file_atomically. The root is the process's working directory,
 * looked up afresh on each call, so changing directory moves it. Failures come back as message
 * text in the Fallible result.
 */
#include "product-mcp/src/tools/shared/paths.hpp"

#include "base/json/writer.hpp"
#include "expand-env-vars/expand_env_vars.hpp"
#include "product-mcp/src/json/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace mcp::tools::shared {

std::string os_error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A malformed byte becomes one U+FFFD and the scan moves on by that single byte, so valid text
// after it is kept. The result is for messages and display: once a byte has been replaced, it no
// longer names the same file.
std::string lossy(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t n = base::json::utf8_sequence_length(bytes.substr(i));
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

Fallible<fs::path> real_path(const fs::path& p) {
    // With a null buffer realpath allocates the result itself, hence the free once it has been
    // copied.
    char* r = ::realpath(p.c_str(), nullptr);
    if (!r) return std::unexpected(os_error_text(errno));
    fs::path out(r);
    std::free(r);
    return out;
}

// Compares whole components, not characters: /srv/application does not start with /srv/app, though
// its text does.
bool starts_with_components(const fs::path& path, const fs::path& base) {
    auto pi = path.begin();
    for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
        if (bi->empty()) continue;  // a trailing separator
        if (pi == path.end() || *pi != *bi) return false;
    }
    return true;
}

// Leaves out "." and empty parts but appends ".." as it stands, so a path that came from a caller
// goes through check_relative_path first.
fs::path join_relative(const fs::path& root, const fs::path& rel) {
    fs::path out = root;
    for (const auto& part : rel) {
        if (part == "." || part.empty()) continue;
        out /= part;
    }
    return out;
}

// The path with its longest existing prefix canonicalized (links resolved) and
// the rest appended; a final link is followed as a write would follow it.
Fallible<fs::path> resolve_for_write(const fs::path& path) {
    // Names cut off while climbing, deepest first, which is why they are read back in reverse. For
    // /srv/app/new/a.txt with only /srv/app present, this holds a.txt, then new, and the result is
    // the real path of /srv/app with new/a.txt added.
    std::vector<fs::path> rest;
    fs::path existing = path;
    for (int hops = 0;; ++hops) {
        struct stat st;
        // lstat rather than stat, so that a link with a missing target counts as existing and ends
        // the climb. With stat the link would be taken for a missing name and its target would
        // never be examined.
        if (::lstat(existing.c_str(), &st) == 0) break;
        if (errno != ENOENT && errno != ENOTDIR) return std::unexpected(os_error_text(errno));
        if (!existing.has_relative_path()) break;
        rest.push_back(existing.filename());
        existing = existing.parent_path();
        if (hops > 4096) break;
    }
    fs::path base = existing;
    if (auto c = real_path(existing)) {
        base = *c;
    } else {
        // A dangling link: follow it by hand once (its target is what a write creates).
        char target[PATH_MAX];
        ssize_t n = ::readlink(existing.c_str(), target, sizeof target - 1);
        // Not a link after all, so the reason realpath gave is the one to report.
        if (n < 0) return std::unexpected(c.error());
        fs::path t(std::string(target, static_cast<std::size_t>(n)));
        if (t.is_relative()) t = existing.parent_path() / t;
        // The target takes the link's place, the names below it are put back in order, and the
        // whole is resolved again, as the target may itself lie behind links or missing folders.
        return resolve_for_write(t.lexically_normal() / [&] {
            fs::path r;
            for (auto it = rest.rbegin(); it != rest.rend(); ++it) r /= *it;
            return r;
        }());
    }
    for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
        // A ".." below a folder that does not exist has nothing to be resolved against, so it is
        // refused instead of being cancelled out textually.
        if (*it == "..") return std::unexpected(std::string("path escapes the configured source root"));
        if (*it == "." || it->empty()) continue;
        base /= *it;
    }
    return base;
}

}  // namespace

std::string path_text(const fs::path& path) { return lossy(path.native()); }

Fallible<std::string> normalize_path_argument(std::string_view text) {
    std::string_view t = trim_unicode(text);
    if (t.empty()) return std::unexpected(std::string("path must not be empty"));
    // The fragment and query are cut before decoding, so an escaped %23 or %3F still gives a
    // literal # or ? in the file name. When the character is absent, find returns npos and the
    // whole text stays.
    t = t.substr(0, t.find('#'));
    t = t.substr(0, t.find('?'));
    // A file URI names its path after the scheme and the (empty) authority.
    if (t.starts_with("file://")) t.remove_prefix(7);
    std::string decoded;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '%') {
            decoded.push_back(t[i]);
            continue;
        }
        // Two more characters must follow the percent sign: in "a%4" the sign is at 1 and the size
        // is 3, so 1 + 2 >= 3 reports it as incomplete.
        if (i + 2 >= t.size())
            return std::unexpected("path contains incomplete percent escape: " + std::string(t));
        for (std::size_t k = 1; k <= 2; ++k) {
            if (hex_value(t[i + k]) < 0) {
                // Takes the whole UTF-8 character at the bad position, so that the message does
                // not end in half of one.
                std::size_t n = base::json::utf8_sequence_length(t.substr(i + k));
                return std::unexpected("path contains invalid percent escape byte: " +
                                       std::string(t.substr(i + k, n == 0 ? 1 : n)));
            }
        }
        // "%2F" gives 2 * 16 + 15 = 47, a slash. Decoding is a single pass: "%252F" becomes "%2F"
        // and stays so.
        decoded.push_back(static_cast<char>(hex_value(t[i + 1]) * 16 + hex_value(t[i + 2])));
        i += 2;
    }
    // Checked after decoding because escapes can produce arbitrary bytes, such as a lone %FF.
    if (!base::json::is_valid_utf8(decoded))
        return std::unexpected(std::string("path is not valid UTF-8 once its percent escapes are decoded"));
    // The system calls take C strings, so a NUL would cut the path short and a different file
    // would be used than the one checked.
    if (decoded.find('\0') != std::string::npos)
        return std::unexpected(std::string("path must not contain a NUL character"));
    // Trimmed again, since escapes such as %20 may have decoded to blanks at the ends or to
    // nothing but blanks.
    std::string_view result = trim_unicode(decoded);
    if (result.empty()) return std::unexpected(std::string("path must not be empty"));
    return std::string(result);
}

// A check of the text alone: ".." is refused wherever it stands, even in "a/../b", and the disk is
// not consulted. Links that lead out of the root are dealt with by the callers' later steps.
Fallible<fs::path> check_relative_path(std::string_view text) {
    fs::path p{std::string(text)};
    if (p.is_absolute() || p.has_root_directory())
        return std::unexpected(std::string("path must be relative to the configured source root"));
    for (const auto& part : p) {
        if (part == "..") return std::unexpected(std::string("path escapes the configured source root"));
    }
    return p;
}

Fallible<fs::path> current_dir() {
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        // Only ERANGE means the buffer was too small. It doubles from 4096 bytes, and the last
        // size tried is 2 MiB.
        if (errno != ERANGE || buf.size() > (1u << 20))
            return std::unexpected("failed to determine current working directory: " + os_error_text(errno));
        buf.resize(buf.size() * 2);
    }
    auto c = real_path(fs::path(buf.data()));
    if (!c) return std::unexpected("failed to resolve current working directory: " + c.error());
    return *c;
}

namespace {

namespace beneath = platform::folders;

// The working directory held open, with its canonical path.
struct OpenRoot {
    fs::path path;
    base::UniqueFd fd;
    // Borrows the descriptor, so the returned value must not be used after this OpenRoot is gone.
    beneath::Root root() const { return beneath::Root{fd.get(), path.native()}; }
};

Fallible<OpenRoot> open_root() {
    auto path = current_dir();
    if (!path) return std::unexpected(path.error());
    // O_PATH yields a handle that serves as a starting point for lookups and needs no read
    // permission on the folder.
    base::UniqueFd fd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected("failed to open current working directory: " + os_error_text(errno));
    return OpenRoot{std::move(*path), std::move(fd)};
}

fs::path located_path(const fs::path& root, const beneath::Located& at) {
    fs::path out = join_relative(root, fs::path(at.relative));
    // The name "." stands for the located folder itself; appending it would give "/srv/app/." in
    // messages and results.
    if (at.name != ".") out /= at.name;
    return out;
}

}  // namespace

// An absolute path is opened wherever it leads; only a relative one is held beneath the working
// directory. The path returned is the resolved one, and the descriptor is opened with the caller's
// flags.
Fallible<OpenedPath> open_existing_path(std::string_view normalized, int flags) {
    fs::path p{std::string(normalized)};
    if (p.is_absolute()) {
        fs::path named = p;
        if (auto c = real_path(p)) {
            named = *c;
        } else {
            // Some names open although realpath cannot resolve them, such as /proc/self/fd/0 when
            // it is a pipe. If stat reaches the object, the name is used as given; otherwise
            // realpath's reason is reported.
            struct stat st;
            if (::stat(p.c_str(), &st) != 0) return std::unexpected("failed to resolve " + path_text(p) + ": " + c.error());
        }
        base::UniqueFd fd(::open(named.c_str(), flags | O_CLOEXEC));
        if (fd.get() < 0) return std::unexpected("failed to access " + path_text(named) + ": " + os_error_text(errno));
        return OpenedPath{std::move(named), std::move(fd)};
    }
    auto rel = check_relative_path(normalized);
    if (!rel) return std::unexpected(rel.error());
    auto root = open_root();
    if (!root) return std::unexpected(root.error());
    auto at = beneath::locate_beneath(root->root(), rel->native());
    if (!at) {
        if (at.error().kind == beneath::BeneathError::Kind::Escapes)
            return std::unexpected(std::string("path escapes the configured source root"));
        return std::unexpected("failed to access " + path_text(join_relative(root->path, at.error().reached)) + ": " +
                               os_error_text(at.error().os_code));
    }
    fs::path shown = located_path(root->path, *at);
    // The walk can succeed with the last name missing, so absence is tested separately and
    // reported as the ordinary "no such file" error.
    if (!at->exists) return std::unexpected("failed to access " + path_text(shown) + ": " + os_error_text(ENOENT));
    auto fd = beneath::open_located(*at, flags);
    if (!fd) return std::unexpected("failed to access " + path_text(shown) + ": " + os_error_text(fd.error()));
    return OpenedPath{std::move(shown), std::move(*fd)};
}

Fallible<fs::path> resolve_existing_path(std::string_view normalized) {
    // O_PATH proves that the object exists without needing permission to read it. The descriptor
    // closes on return, so the path is no more than a name from then on; use open_existing_path to
    // keep hold of the object.
    auto opened = open_existing_path(normalized, O_PATH);
    if (!opened) return std::unexpected(opened.error());
    return std::move(opened->path);
}

// Unlike reading, writing confines absolute paths to the root as well. The target need not exist
// yet.
Fallible<fs::path> resolve_output_path(std::string_view normalized) {
    auto root = current_dir();
    if (!root) return std::unexpected(root.error());
    fs::path p{std::string(normalized)};
    fs::path target;
    if (p.is_absolute()) {
        target = p;
    } else {
        auto rel = check_relative_path(normalized);
        if (!rel) return std::unexpected(rel.error());
        target = join_relative(*root, *rel);
    }
    auto resolved = resolve_for_write(target);
    if (!resolved) return std::unexpected("failed to resolve " + path_text(target) + ": " + resolved.error());
    // Tested after links are resolved: with the root /srv/app and a link /srv/app/out to /etc,
    // "out/x" becomes /etc/x and is refused. The root itself is refused too, being a folder.
    if (!starts_with_components(*resolved, *root) || *resolved == *root) {
        return std::unexpected("refusing to write " + path_text(target) +
                               ": the writing tools write only inside the configured source root " +
                               path_text(*root) + " (links resolved)");
    }
    return *resolved;
}

// Resolves twice on purpose: first by name, which settles links and the refusal, then by a walk
// from the open root that ends with the target's folder held open. Writing through that folder
// does not look the path up again.
Fallible<OutputLocation> locate_output_path(std::string_view normalized, MissingFolders missing) {
    auto resolved = resolve_output_path(normalized);
    if (!resolved) return std::unexpected(resolved.error());
    auto root = open_root();
    if (!root) return std::unexpected(root.error());
    auto rel = relative_path(root->path, *resolved);
    if (!rel) return std::unexpected(rel.error());
    const auto refused = [&] {
        return std::unexpected("refusing to write " + path_text(*resolved) +
                               ": the writing tools write only inside the configured source root " +
                               path_text(root->path) + " (links resolved)");
    };
    auto at = beneath::locate_beneath(root->root(), *rel,
                                      beneath::WalkOptions{.create_folders = missing == MissingFolders::Create});
    if (!at) {
        if (at.error().kind == beneath::BeneathError::Kind::Escapes) return refused();
        // With MissingFolders::Refuse an ENOENT from the walk is taken as a missing parent, and
        // the message names the option that would create it.
        if (missing == MissingFolders::Refuse && at.error().os_code == ENOENT)
            return std::unexpected("parent directory does not exist for " + std::string(normalized) +
                                   ". Set create_dirs to true to create it.");
        return std::unexpected("failed to create parent directories for " + path_text(*resolved) + ": " +
                               os_error_text(at.error().os_code));
    }
    if (at->name == ".") return refused();
    // Has to be built before the return below moves the root path and the location away.
    fs::path shown = located_path(root->path, *at);
    return OutputLocation{std::move(root->path), std::move(shown), std::move(*at)};
}

// Gives "src/a.c" for /srv/app/src/a.c under /srv/app, and "." when both are the same. The result
// is display text, with malformed bytes replaced.
Fallible<std::string> relative_path(const fs::path& base, const fs::path& path) {
    if (!starts_with_components(path, base))
        return std::unexpected("failed to build relative path for " + path_text(path) + ": prefix not found");
    fs::path rest;
    auto pi = path.begin();
    // Steps over as many components as the base has; the prefix check above guarantees that the
    // path has them.
    for (auto bi = base.begin(); bi != base.end(); ++bi) {
        if (bi->empty()) continue;
        ++pi;
    }
    for (; pi != path.end(); ++pi) {
        if (pi->empty()) continue;
        rest /= *pi;
    }
    if (rest.empty()) return std::string(".");
    return path_text(rest);
}

std::string display_path(const fs::path& base, const fs::path& path) {
    auto r = relative_path(base, path);
    if (r) return *r;
    return path_text(path);
}

Fallible<std::string> expand_env_vars(std::string_view text) { return expand_env_vars::expand_env_vars(text); }

// There are three outcomes: an error, an empty optional when expansion changed nothing or did not
// give an absolute path, and otherwise the trimmed original text with the canonical path. The
// expanded path must exist, because realpath fails if it does not.
Fallible<std::optional<ExpandedPath>> expand_path_variables(std::string_view text) {
    const std::string_view trimmed = trim_unicode(text);
    auto expanded = expand_env_vars(trimmed);
    if (!expanded) return std::unexpected(expanded.error());
    if (*expanded == trimmed || !fs::path(*expanded).is_absolute()) return std::optional<ExpandedPath>();
    auto c = real_path(fs::path(*expanded));
    if (!c) return std::unexpected("failed to resolve " + *expanded + ": " + c.error());
    return std::optional<ExpandedPath>(ExpandedPath{std::string(trimmed), *c});
}

Fallible<std::string> select_lines(std::string_view text, std::string_view label, std::optional<std::uint64_t> start_line,
                                   std::optional<std::uint64_t> end_line) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    // A final newline ends the last line and does not start another: "a\nb\n" has 2 lines. A
    // carriage return is dropped only in front of a newline.
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        std::string_view line = nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    const std::uint64_t n = lines.size();
    // Empty text counts as one line here, so that start_line 1 is accepted; the result is then an
    // empty string.
    const std::uint64_t l = std::max<std::uint64_t>(n, 1);
    std::uint64_t s = start_line.value_or(1);
    if (s == 0) s = 1;
    if (s > l) {
        return std::unexpected("start_line " + std::to_string(s) + " is beyond the end of " + std::string(label) +
                               ", which has " + std::to_string(l) + " lines");
    }
    std::uint64_t e = end_line.value_or(n);
    e = std::max(e, s);
    e = std::min(e, n);
    std::string out;
    for (std::uint64_t i = s; i <= e; ++i) {
        if (i > s) out.push_back('\n');
        std::string number = std::to_string(i);
        if (number.size() < 6) out.append(6 - number.size(), ' ');
        out += number;
        out.push_back(' ');
        out.append(lines[i - 1]);
    }
    return out;
}

Fallible<std::string> required_env(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    // A value that is not valid UTF-8 is reported as missing, while one holding only blanks gets
    // its own message below.
    if (!v || !base::json::is_valid_utf8(v))
        return std::unexpected("missing required environment variable " + std::string(name));
    std::string_view trimmed = trim_unicode(v);
    if (trimmed.empty()) return std::unexpected("environment variable " + std::string(name) + " must not be empty");
    return std::string(trimmed);
}

Fallible<std::string> read_file_bytes(const fs::path& path, std::uint64_t max_bytes) {
    // Without blocking: opening a fifo for reading would wait for a writer.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::unexpected(os_error_text(errno));
    return read_file_bytes(fd.get(), max_bytes);
}

Fallible<std::string> read_file_bytes(int fd, std::uint64_t max_bytes) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::unexpected(os_error_text(errno));
    // Only a regular file has an end to read to (a device may have none).
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    // Refuses by the reported size before any memory is set aside for the content.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        return std::unexpected("the file holds " + std::to_string(st.st_size) + " bytes, more than the " +
                               std::to_string(max_bytes) + " a tool reads");
    }
    std::string out;
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    for (;;) {
        // The reported size is only a first guess: files under /proc report 0, and a file may grow
        // meanwhile. The buffer may reach one byte past the limit, so with a limit of 1000 a file
        // of exactly 1000 bytes passes, while a 1001st byte proves it too long.
        if (got == out.size()) out.resize(std::min<std::uint64_t>(out.size() + 65536, max_bytes + 1));
        if (got == out.size()) break;
        // pread takes its own offset, so reading starts at the beginning wherever the descriptor's
        // position is, and leaves that position alone.
        ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Cuts off the part of the buffer that was never filled, which also covers a file that shrank
    // after fstat.
    out.resize(got);
    if (got > max_bytes)
        return std::unexpected("the file holds more than the " + std::to_string(max_bytes) + " bytes a tool reads");
    return out;
}

Fallible<void> write_file_atomically(const fs::path& path, std::string_view content) {
    // A bare file name has an empty parent, which open would reject, so it becomes the current
    // folder.
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    base::UniqueFd folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return std::unexpected(os_error_text(errno));
    // The other overload uses only the folder and the name, so the relative part stays empty here.
    return write_file_atomically(platform::folders::Located{std::move(folder), path.filename().string(), {}, true},
                                 content);
}

// Writes a temporary file beside the target and renames it over the target, so a reader sees
// either the old content or the new, never a part. The target becomes a new file: other hard links
// keep the old content, and a link at that name is itself replaced, not followed.
Fallible<void> write_file_atomically(const platform::folders::Located& at, std::string_view content) {
    const int dir = at.folder.get();
    if (at.name.empty() || at.name == "." || at.name == "..") return std::unexpected(os_error_text(EISDIR));
    // The mode for a new file: with a umask of 022 this is 0644.
    mode_t mode = 0666 & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }();
    struct stat st;
    if (::fstatat(dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
        // Replacing a regular file keeps its permission bits, so a script stays executable.
        if (S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
    }
    std::random_device rd;
    std::string tmp;
    base::UniqueFd fd;
    for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
        tmp = "." + at.name + ".tmp-" + std::to_string(rd());
        // O_EXCL makes sure that an existing file is never taken over; a name clash leads to
        // another try, up to 16, and other errors end the attempt at once. Mode 0600 keeps the
        // content private until the final mode is set.
        fd = base::UniqueFd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0 && errno != EEXIST) return std::unexpected(os_error_text(errno));
    }
    if (fd.get() < 0) return std::unexpected(os_error_text(EEXIST));
    // Takes the error number by value, because closing and unlinking may overwrite errno before
    // the message is built.
    auto fail = [&](int e) -> Fallible<void> {
        fd = base::UniqueFd();
        ::unlinkat(dir, tmp.c_str(), 0);
        return std::unexpected(os_error_text(e));
    };
    std::string_view left = content;
    while (!left.empty()) {
        ssize_t n = ::write(fd.get(), left.data(), left.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        // write may accept only part of the data, so the loop goes on with what is left.
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    // fchmod ignores the umask, so the mode is set exactly as worked out above.
    if (::fchmod(fd.get(), mode) != 0) return fail(errno);
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on an empty or partial file.
    if (::fsync(fd.get()) != 0) return fail(errno);
    // release gives up ownership first, so the descriptor is not closed a second time; close is
    // called directly because it can still report a write error.
    if (::close(fd.release()) != 0) return fail(errno);
    if (::renameat(dir, tmp.c_str(), dir, at.name.c_str()) != 0) return fail(errno);
    // Syncing the folder makes the rename itself last through a crash. It needs a fresh read-only
    // descriptor, since fsync does not work on an O_PATH one. The outcome is ignored because the
    // new file is already in place.
    if (base::UniqueFd sync(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); sync.get() >= 0) ::fsync(sync.get());
    return {};
}

}  // namespace mcp::tools::shared
