// Local files for the pages: read as bytes or text (whole, bounded), save a
// JSON value pretty or a scalar raw (through a temporary file renamed over
// the target), remove a file or a tree (links removed, never followed), open
// a folder in the file manager. The file-system calls run on the blocking
// pool: a slow disk, a network mount or a FIFO must not hold a runtime
// thread from the other requests (with YVO_WORKER_THREADS=1 there is one).
// A FIFO or a device is read as its data comes and given up at the stop or
// once the page or client that asked has gone, so that such a read never
// holds the pool's thread, and the program's stop, for ever.
#include "desktop/src/subsystems/yvo/server/logic/logic.hpp"
#include "desktop/src/subsystems/yvo/server/logic/files.hpp"

#include "base/async/runtime.hpp"
#include "base/json/writer.hpp"
#include "base/unique_fd.hpp"
#include "platform/src/folders/beneath.hpp"
#include "desktop/src/system/process/opener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace quovanta::yvo::logic {

namespace fs = std::filesystem;
namespace json = mcp::json;

std::string os_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

std::string decode_local_path(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    // A path, not an address: "?" and "#" are part of the name ("victim#2.json"
    // names that file, never "victim").
    return base::json::to_valid_utf8(bytes);
}

namespace {

ReadFailure too_large(std::size_t limit, const std::string& path) {
    return ReadFailure{ReadFailure::Kind::TooLarge, "the file is larger than " + std::to_string(limit) + " bytes: " + path};
}

// Appends a read's bytes within the bound; false past it.
bool append_within(std::string& out, const char* bytes, std::size_t n, std::size_t limit) {
    if (out.size() + n > limit) return false;
    out.append(bytes, n);
    return true;
}

// A file with no end of its own in sight (a fifo, a character device), read
// as its data comes: each read waits first in poll(2) for data or the end,
// beside the stops. Never read before poll has said so: a fifo opened
// without blocking while no writer has come yet reads as ended at once,
// and poll tells neither data nor a hang-up until a writer has come.
// The client's socket is polled for its peer's end alone (POLLRDHUP; a
// hang-up and an error come unasked): data it sent does not wake the
// read, and none of it is taken.
std::expected<std::string, ReadFailure> read_as_it_comes(int fd, const std::string& path, std::size_t limit,
                                                         std::span<const server::StopEvent* const> stops, int client) {
    std::vector<pollfd> fds;
    fds.push_back({fd, POLLIN, 0});
    const std::size_t client_at = fds.size();
    if (client >= 0) fds.push_back({client, POLLRDHUP, 0});
    bool any_without_fd = false;
    for (const auto* stop : stops) {
        const int stop_fd = stop->fd();
        fds.push_back({stop_fd, POLLIN, 0});
        any_without_fd = any_without_fd || stop_fd < 0;
    }
    // A stop the system gave no eventfd is looked at now and then.
    const int wait_ms = any_without_fd ? 100 : -1;
    const ReadFailure stopped{ReadFailure::Kind::Stopped, "the read was given up before the file ended: " + path};
    std::string out;
    char buffer[65536];
    for (;;) {
        for (const auto* stop : stops)
            if (stop->is_set()) return std::unexpected(stopped);
        for (auto& p : fds) p.revents = 0;
        if (::poll(fds.data(), fds.size(), wait_ms) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ReadFailure{ReadFailure::Kind::Io, os_text(errno)});
        }
        // Nobody is left to answer (an invalid descriptor counts: it would
        // wake every poll at once).
        if (client >= 0 && (fds[client_at].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)))
            return std::unexpected(stopped);
        if (fds[0].revents == 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return std::unexpected(ReadFailure{ReadFailure::Kind::Io, os_text(errno)});
        if (n == 0) return out;
        if (!append_within(out, buffer, static_cast<std::size_t>(n), limit)) return std::unexpected(too_large(limit, path));
    }
}

}  // namespace

std::expected<std::string, ReadFailure> read_whole_file(const std::string& path, std::size_t limit,
                                                        std::span<const server::StopEvent* const> stops, int client) {
    if (has_nul(path)) return std::unexpected(ReadFailure{ReadFailure::Kind::NotFound, kNulInPath});
    // Opened without blocking: a fifo's open would otherwise wait in the
    // system for a writer, where no stop reaches it.
    base::UniqueFd owned(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    const int fd = owned.get();
    if (fd < 0) {
        const int e = errno;
        if (e == ENAMETOOLONG) return std::unexpected(ReadFailure{ReadFailure::Kind::BadName, os_text(e)});
        return std::unexpected(ReadFailure{e == ENOENT || e == ENOTDIR ? ReadFailure::Kind::NotFound : ReadFailure::Kind::Io,
                                           e == ENOENT ? "file not found: " + path : os_text(e)});
    }
    return read_whole_fd(fd, path, limit, stops, client);
}

std::expected<std::string, ReadFailure> read_whole_fd(int fd, const std::string& path, std::size_t limit,
                                                      std::span<const server::StopEvent* const> stops, int client) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(ReadFailure{ReadFailure::Kind::Io, os_text(errno)});
    if (S_ISDIR(st.st_mode)) return std::unexpected(ReadFailure{ReadFailure::Kind::Io, os_text(EISDIR)});
    if (!S_ISREG(st.st_mode)) return read_as_it_comes(fd, path, limit, stops, client);
    // A regular file is read as it always was, with blocking reads.
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(too_large(limit, path));
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A read that fails part-way is a failure, not a shorter file.
        if (n < 0) return std::unexpected(ReadFailure{ReadFailure::Kind::Io, os_text(errno)});
        if (n == 0) break;
        if (!append_within(out, buffer, static_cast<std::size_t>(n), limit)) return std::unexpected(too_large(limit, path));
    }
    return out;
}

Failure write_file_replacing(const std::string& path, std::string_view content, mode_t mode, bool create_folders) {
    if (has_nul(path)) return std::string(kNulInPath);
    // The folder is resolved and opened once (missing folders made on the
    // way, and a link on the way followed only when it is the user's own or
    // root's): the temporary file is made, renamed and (on a failure)
    // removed in that folder, whatever its path names meanwhile.
    const fs::path target(path);
    const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const std::string name = target.filename().string();
    if (name.empty() || name == "." || name == "..") return os_text(EISDIR);
    auto held = platform::folders::hold_folder(parent.native(), create_folders);
    if (!held) {
        if (held.error().kind == platform::folders::BeneathError::Kind::Escapes)
            return "a link of another user is on the way to " + parent.string();
        return os_text(held.error().os_code);
    }
    const base::UniqueFd folder = std::move(held->fd);
    struct stat old {};
    if (::fstatat(folder.get(), name.c_str(), &old, 0) == 0) {
        if (S_ISDIR(old.st_mode)) return os_text(EISDIR);
        mode = old.st_mode & 07777;
    }
    auto id = base::uuid::new_v4();
    const std::string temp = name + "." + (id ? id->simple().substr(0, 12) : std::string("tmp")) + ".partial";
    const int fd = ::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return os_text(errno);
    std::size_t at = 0;
    int error = 0;
    while (at < content.size()) {
        const ssize_t n = ::write(fd, content.data() + at, content.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        at += static_cast<std::size_t>(n);
    }
    if (!error && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && !error) error = errno;
    if (!error && ::renameat(folder.get(), temp.c_str(), folder.get(), name.c_str()) != 0) error = errno;
    if (error) {
        ::unlinkat(folder.get(), temp.c_str(), 0);
        return os_text(error);
    }
    return std::nullopt;
}


std::string pretty_json(const json::Value& value) { return json::write_pretty(value); }

std::optional<std::string> raw_text(const json::Value& value) {
    switch (value.kind()) {
        case json::Kind::String: return value.as_string();
        case json::Kind::Null: return std::string();
        case json::Kind::Bool: return std::string(value.as_bool() ? "true" : "false");
        case json::Kind::Unsigned:
        case json::Kind::Signed:
        case json::Kind::Double: return json::write_compact(value);
        default: return std::nullopt;
    }
}

// The blocking jobs below take the request's values by reference: the
// request's task stays suspended until its job has returned.

namespace {

Awaitable<std::expected<std::string, ReadFailure>> read_local(server::ServerState& state, models::IfsPost post, Asker asker,
                                                              bool as_text) {
    const std::string path = decode_local_path(post.path);
    const std::size_t limit = state.config.limits.local_read;
    const std::array<const server::StopEvent*, 2> stops{&state.reads_stop, asker.gone.get()};
    const std::span<const server::StopEvent* const> given(stops.data(), asker.gone ? 2 : 1);
    const int client = asker.socket;
    auto blocking = base::async::spawn_blocking([&path, limit, given, client, as_text]() -> std::expected<std::string, ReadFailure> {
        auto bytes = read_whole_file(path, limit, given, client);
        if (as_text && bytes && !base::json::is_valid_utf8(*bytes))
            return std::unexpected(ReadFailure{ReadFailure::Kind::NotText, "the file is not UTF-8 text"});
        return bytes;
    });
    co_return co_await std::move(blocking);
}

}  // namespace

Awaitable<std::expected<std::string, ReadFailure>> read_local_bytes(server::ServerState& state, models::IfsPost post,
                                                                    Asker asker) {
    co_return co_await read_local(state, std::move(post), std::move(asker), false);
}

Awaitable<std::expected<std::string, ReadFailure>> read_local_text(server::ServerState& state, models::IfsPost post,
                                                                   Asker asker) {
    co_return co_await read_local(state, std::move(post), std::move(asker), true);
}

Awaitable<Failure> save_local_file(server::ServerState&, models::IfsSave save) {
    const std::string path = decode_local_path(save.path);
    auto blocking = base::async::spawn_blocking([&path, &save]() -> Failure {
        const std::string text = pretty_json(save.content);
        return write_file_replacing(path, text, 0644, true);
    });
    co_return co_await std::move(blocking);
}

Awaitable<Failure> save_raw_value(server::ServerState&, models::IfsSaveRaw save) {
    const std::string path = decode_local_path(save.path);
    auto text = raw_text(save.content);
    auto blocking = base::async::spawn_blocking([&path, &text]() -> Failure {
        if (!text) return std::string("save_raw only supports string, number, boolean, or null content");
        return write_file_replacing(path, *text, 0644, true);
    });
    co_return co_await std::move(blocking);
}

Awaitable<Failure> remove_local_path(server::ServerState&, models::IfsRemove remove) {
    const std::string path = decode_local_path(remove.path);
    auto blocking = base::async::spawn_blocking([&path]() -> Failure {
        if (has_nul(path)) return std::string(kNulInPath);
        struct stat st {};
        // The path itself, not what a link names: a link is removed as a link.
        if (::lstat(path.c_str(), &st) != 0) return "path does not exist: " + path;
        // A tree is removed through descriptors opened without following a
        // link: a folder in it swapped for a link meanwhile never leads the
        // removal elsewhere.
        std::string_view named = path;
        while (named.size() > 1 && named.back() == '/') named.remove_suffix(1);
        const fs::path target{std::string(named)};
        const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
        base::UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() < 0) return os_text(errno);
        const std::string name = target.filename().string();
        if (S_ISDIR(st.st_mode)) {
            if (int e = platform::folders::remove_tree_at(folder.get(), name)) return os_text(e);
        } else if (::unlinkat(folder.get(), name.c_str(), 0) != 0) {
            return os_text(errno);
        }
        return std::nullopt;
    });
    co_return co_await std::move(blocking);
}

Awaitable<Failure> open_local_path(server::ServerState& state, models::IfsPost post) {
    const std::string path = decode_local_path(post.path);
    if (has_nul(path)) co_return std::string(kNulInPath);
    // A file opens its folder.
    auto blocking = base::async::spawn_blocking([&path] {
        std::error_code ec;
        if (fs::is_regular_file(fs::status(path, ec)) && !ec) {
            const auto parent = fs::path(path).parent_path();
            return parent.empty() ? std::string(".") : parent.string();
        }
        return path;
    });
    std::string target = co_await std::move(blocking);
    auto opener = state.config.opener ? state.config.opener : default_opener(state);
    co_return co_await opener(std::move(target));
}

Failure refuse_executable(const std::string& path) { return quovanta::process::refusal_to_open_file(path); }

}  // namespace quovanta::yvo::logic
