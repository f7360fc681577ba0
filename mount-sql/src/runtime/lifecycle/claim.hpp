#pragma once
// The broker's claim on its private runtime folder: the folder made private,
// `broker.lock` held exclusively (one broker a folder), a new instance id, the
// pipe listener bound, and `broker.json` published by a temporary file,
// fsync, rename and a directory fsync. Releasing the claim withdraws
// `broker.json` when it still names this broker and frees the lock.

#include "base/error.hpp"
#include "mount-sql/src/runtime/lifecycle/descriptor.hpp"
#include "mount-sql/src/runtime/lifecycle/listener.hpp"
#include "mount-sql/src/uuid/uuid.hpp"

#include <string>

namespace mount_sql::runtime::lifecycle {

// A failure that ends the program with status 101 (the random source failed).
class FatalError final : public base::Error {
public:
    explicit FatalError(std::string message) : message_(std::move(message)) {}
    std::string display() const override { return message_; }
    std::string debug() const override { return "FatalError(" + base::debug_quote(message_) + ")"; }

private:
    std::string message_;
};

// A claim refused: which folder (the runtime folder, the socket folder) and
// why, in one text that the program writes before its failure line. The
// underlying error is its source.
class ClaimRefusal final : public base::Error {
public:
    ClaimRefusal(std::string what, base::BoxedError reason) : what_(std::move(what)), reason_(std::move(reason)) {}
    std::string display() const override { return what_ + ": " + reason_->display(); }
    std::string debug() const override { return "ClaimRefusal(" + base::debug_quote(what_) + ", " + reason_->debug() + ")"; }
    const base::Error* source() const override { return reason_.get(); }

private:
    std::string what_;
    base::BoxedError reason_;
};

// "$XDG_DATA_HOME/Quovanta/MountSql", else "$HOME/.local/share/Quovanta/MountSql";
// neither created nor checked.
base::Result<std::string> default_runtime_dir();

class RuntimeClaim {
public:
    RuntimeClaim(std::string folder, Descriptor descriptor, uuid::Uuid instance, int lock_fd, PipeListener listener);
    ~RuntimeClaim();
    RuntimeClaim(const RuntimeClaim&) = delete;
    RuntimeClaim& operator=(const RuntimeClaim&) = delete;

    const std::string& folder() const { return folder_; }
    const Descriptor& descriptor() const { return descriptor_; }
    const uuid::Uuid& instance() const { return instance_; }
    PipeListener& listener() { return listener_; }

private:
    std::string folder_;
    Descriptor descriptor_;
    uuid::Uuid instance_;
    int lock_fd_;
    PipeListener listener_;
};

// Claims `folder` (see above). "A broker already owns this runtime directory"
// (AlreadyExists) when another process holds the lock; "Expected a regular
// local file" when `broker.lock`, the temporary file or `broker.json` is a
// link, a directory or another non-file; the folder checks' errors; the
// system's errors. A failure after the lock frees it again.
base::Result<std::unique_ptr<RuntimeClaim>> claim_runtime_dir(const boost::asio::any_io_executor& executor,
                                                              const std::string& folder);

// Deletes `broker.json` when it is a descriptor naming this broker's
// instance; anything else (unreadable, invalid, another broker's) stays.
void remove_own_descriptor(const RuntimeClaim& claim);

}  // namespace mount_sql::runtime::lifecycle
