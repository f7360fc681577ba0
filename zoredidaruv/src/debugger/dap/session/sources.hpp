#pragma once
// The wait sources of a DAP session's fixed-priority waits (with
// base::async::select_in_order): a place in a bounded queue, held once
// reserved; a deadline; and a source that is never ready, for a branch that
// is switched off in a turn.

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/select.hpp"

#include <optional>
#include <utility>

namespace zoredidaruv::debugger::dap::session {

// Ready once a place in the queue is held (or the queue has closed). A place
// reserved but not used goes back when the source is destroyed.
template <class T>
class PlaceSource final : public base::async::SelectSource {
public:
    explicit PlaceSource(base::async::Sender<T>& sender) : sender_(sender) {}

    bool take_ready() override {
        if (permit_ || closed_) return true;
        auto reserved = sender_.try_reserve();
        if (reserved) {
            permit_ = std::move(*reserved);
            return true;
        }
        if (reserved.error() == base::async::TrySendError::Closed) {
            closed_ = true;
            return true;
        }
        return false;
    }
    base::async::Awaitable<void> until_ready() override {
        if (permit_ || closed_) co_return;
        auto reserving = sender_.reserve();
        auto reserved = co_await std::move(reserving);
        if (reserved) permit_ = std::move(*reserved);
        else closed_ = true;
    }

    // The held place; none when the queue closed instead.
    std::optional<base::async::SendPermit<T>> take() {
        if (!permit_) return std::nullopt;
        return std::exchange(permit_, std::nullopt);
    }

private:
    base::async::Sender<T>& sender_;
    std::optional<base::async::SendPermit<T>> permit_;
    bool closed_ = false;
};

// A deadline (never ready without one) and a source switched off for a turn
// are the toolkit's own, waiting without a coroutine.
using DeadlineSource = base::async::DeadlineSource;
using IdleSource = base::async::NeverSource;

}  // namespace zoredidaruv::debugger::dap::session
