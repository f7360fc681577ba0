#pragma once
// The answer to an asynchronous volume request (read, write, directory read).
// The operation receives a PendingReply and answers it once, from any thread,
// before or after the operation itself returned. The reply guarantees the
// kernel side exactly one answer:
// - send() answers; a later send() on the same reply (a second answer, also
//   from another thread) does not reach the kernel and is reported to the
//   target as completed_again(), so a driver can flag it;
// - a reply destroyed unanswered (its task dropped or cancelled) answers
//   STATUS_CANCELLED;
// - a moved-from reply answers nothing.

#include "platform/src/volume/status.hpp"

#include <atomic>
#include <expected>
#include <memory>
#include <utility>

namespace platform::volume {

// A result of a volume operation: the value, or the failure status.
template <class T>
using Outcome = std::expected<T, NtStatus>;

template <class T>
class ReplyTarget {
public:
    virtual ~ReplyTarget() = default;
    // The one answer of the request.
    virtual void complete(Outcome<T> outcome) = 0;
    // A further answer of a request already answered; the first one stands.
    virtual void completed_again(const Outcome<T>& ignored) {}
};

template <class T>
class PendingReply {
public:
    explicit PendingReply(std::shared_ptr<ReplyTarget<T>> target) : target_(std::move(target)) {}

    PendingReply(PendingReply&& other) noexcept
        : target_(std::move(other.target_)), answered_(other.answered_.load(std::memory_order_acquire)) {}
    PendingReply& operator=(PendingReply&&) = delete;
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    ~PendingReply() {
        if (target_ && !answered_.exchange(true, std::memory_order_acq_rel)) {
            target_->complete(std::unexpected(STATUS_CANCELLED));
        }
    }

    void send(Outcome<T> outcome) {
        if (!target_) return;
        if (answered_.exchange(true, std::memory_order_acq_rel)) {
            target_->completed_again(outcome);
            return;
        }
        target_->complete(std::move(outcome));
    }

    void fail(NtStatus status) { send(std::unexpected(status)); }

    bool answered() const { return answered_.load(std::memory_order_acquire); }

private:
    std::shared_ptr<ReplyTarget<T>> target_;
    std::atomic<bool> answered_{false};
};

}  // namespace platform::volume
