/*
 * Takes a runtime folder for one broker process and gives it back. The order matters: the lock
 * comes first, then the instance id, the bound listener and last broker.json, so that whoever
 * reads the new descriptor finds an endpoint already bound. The claim holds the lock for its whole
 * life, and its destructor lets go of it last. A failure on the way returns before a claim exists,
 * and the lock's local owner frees it.
 */
#include "mount-sql/src/runtime/lifecycle/claim.hpp"

#include "base/unique_fd.hpp"
#include "mount-sql/src/ipc/windows/private_access.hpp"
#include "platform/src/local_pipe/local_pipe.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace mount_sql::runtime::lifecycle {

namespace {

std::string join(const std::string& folder, std::string_view name) {
    std::string out = folder;
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

// When `path` exists (links followed), it must be a plain file itself.
base::Result<void> check_if_present(const std::string& path) {
    // Nothing at the path counts as success, because the caller creates the file next.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // A dangling link is still something at the path.
        if (::lstat(path.c_str(), &st) != 0) return {};
    }
    // Looks at the entry itself, so a link to a plain file, which stat accepted, is refused here.
    auto checked = check_regular_local_file(path);
    if (!checked) return std::unexpected(checked.error());
    return {};
}

using Fd = base::UniqueFd;

// fsync on a file does not secure its name in the folder; syncing the folder does that for the
// rename.
base::Result<void> sync_directory(const std::string& folder) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::unexpected(os_error(errno));
    if (::fsync(dir.get()) != 0) return std::unexpected(os_error(errno));
    return {};
}

}  // namespace

// A relative XDG_DATA_HOME is passed over: "data" leads on to HOME, "/data" is used. HOME need
// only be non-empty.
base::Result<std::string> default_runtime_dir() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data != nullptr && data[0] == '/') return std::string(data) + "/Quovanta/MountSql";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') return std::string(home) + "/.local/share/Quovanta/MountSql";
    return std::unexpected(base::io_error(base::IoErrorKind::Other, "XDG_DATA_HOME and HOME are unavailable"));
}

RuntimeClaim::RuntimeClaim(std::string folder, Descriptor descriptor, uuid::Uuid instance, int lock_fd,
                           PipeListener listener)
    : folder_(std::move(folder)),
      descriptor_(std::move(descriptor)),
      instance_(instance),
      lock_fd_(lock_fd),
      listener_(std::move(listener)) {}

// The lock must go last: while it is held no other broker can publish here, so the descriptor that
// is checked and the one that is unlinked belong to the same broker. Closing lock_fd_ is what
// frees the lock.
RuntimeClaim::~RuntimeClaim() {
    if (listener_.pipe) listener_.pipe->close();
    remove_own_descriptor(*this);
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

base::Result<std::unique_ptr<RuntimeClaim>> claim_runtime_dir(const boost::asio::any_io_executor& executor,
                                                              const std::string& folder) {
    // What refuses the claim names its folder.
    const auto in_runtime_folder = [&folder](base::BoxedError reason) {
        return std::unexpected(base::box<ClaimRefusal>("cannot use the runtime folder " + folder, std::move(reason)));
    };
    const auto in_socket_folder = [](base::BoxedError reason) {
        return std::unexpected(base::box<ClaimRefusal>("cannot use the socket folder", std::move(reason)));
    };
    if (auto priv = ipc::windows::check_private_dir(folder, true); !priv) return in_runtime_folder(priv.error());

    const std::string lock_path = join(folder, LOCK_FILE);
    if (auto checked = check_if_present(lock_path); !checked) return in_runtime_folder(checked.error());
    // O_NOFOLLOW covers the moment between check and open: a link put there since makes the open
    // fail. The destructor leaves this file in place, since a lock on a deleted file would not
    // stop a newcomer who creates the name afresh.
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                   ipc::windows::private_security_attributes(false)));
    if (lock.get() < 0) return in_runtime_folder(os_error(errno));
    // Does not wait: a lock held elsewhere shows at once as EWOULDBLOCK.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return in_runtime_folder(base::io_error(base::IoErrorKind::AlreadyExists,
                                                    "A broker already owns this runtime directory (it holds " +
                                                        lock_path + ")"));
        return in_runtime_folder(os_error(errno));
    }

    const auto instance = uuid::new_v4();
    if (!instance)
        return std::unexpected(base::box<FatalError>(std::string("could not retrieve random bytes for uuid: ") +
                                                     std::strerror(errno)));
    const std::string pipe_name = broker_pipe_name(*instance);
    auto socket_directory = platform::local_pipe::runtime_directory();
    if (!socket_directory) return in_socket_folder(socket_directory.error());
    // The same two calls as in broker_endpoint, so the text published equals the one a connector
    // works out for itself.
    auto endpoint = platform::local_pipe::socket_path_for_pipe(*socket_directory, pipe_name);
    if (!endpoint) return in_socket_folder(endpoint.error());
    auto listener = bind_listener(executor, *socket_directory, pipe_name);
    if (!listener) return in_socket_folder(listener.error());

    Descriptor descriptor{.version = 1,
                          .instanceId = instance->hyphenated(),
                          .processId = static_cast<std::uint32_t>(::getpid()),
                          .endpoint = *endpoint};
    // Kept in the same folder because rename works only within one file system; the id in the name
    // sets it apart from other brokers' leftovers.
    const std::string temp_path = join(folder, instance->hyphenated() + ".tmp");
    if (auto checked = check_if_present(temp_path); !checked) return in_runtime_folder(checked.error());
    {
        Fd temp(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                       ipc::windows::private_security_attributes(false)));
        if (temp.get() < 0) return in_runtime_folder(os_error(errno));
        if (auto written = write_descriptor_json(descriptor, temp.get()); !written)
            return in_runtime_folder(written.error());
        // Must come before the rename, or a crash could leave broker.json naming a file whose
        // bytes never reached the disk.
        if (::fsync(temp.get()) != 0) return in_runtime_folder(os_error(errno));
    }
    const std::string final_path = join(folder, DESCRIPTOR_FILE);
    struct stat st {};
    // A descriptor found now is a leftover, as this process holds the lock. Only a plain file is
    // cleared away; a link or a directory refuses the claim.
    if (::lstat(final_path.c_str(), &st) == 0) {
        if (auto checked = check_regular_local_file(final_path); !checked) return in_runtime_folder(checked.error());
        if (::unlink(final_path.c_str()) != 0) return in_runtime_folder(os_error(errno));
    }
    if (::rename(temp_path.c_str(), final_path.c_str()) != 0) return in_runtime_folder(os_error(errno));
    if (auto synced = sync_directory(folder); !synced) return in_runtime_folder(synced.error());
    // release() passes the lock to the claim; otherwise it would end as this function returns.
    return std::make_unique<RuntimeClaim>(folder, std::move(descriptor), *instance, lock.release(),
                                          std::move(*listener));
}

// To be called while the lock is still held. Ids are compared as parsed values, not as text, and
// failures are dropped because the destructor has no way to report them.
void remove_own_descriptor(const RuntimeClaim& claim) {
    const std::string path = join(claim.folder(), DESCRIPTOR_FILE);
    auto descriptor = read_descriptor_file(path);
    if (!descriptor) return;
    const auto named = uuid::parse(descriptor->instanceId);
    if (named && *named == claim.instance()) ::unlink(path.c_str());
}

}  // namespace mount_sql::runtime::lifecycle
