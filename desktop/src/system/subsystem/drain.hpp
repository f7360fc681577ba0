#pragma once
// The drain of the subsystems that opted in before the applications stop:
// the tracker reads the subsystem's output (its "ready" with the instance
// id, then "drain-receipt" per finished item and the closing "drained") and
// keeps the evidence; the drain sends the request and classifies what comes
// back within the deadline.
//
// Lines longer than 4096 bytes are skipped (and taint a drain under way);
// after a request any unreadable line taints it too.

#include "base/async/clock.hpp"
#include "base/async/mutex.hpp"
#include "base/async/notify.hpp"
#include "base/uuid.hpp"
#include "desktop/src/system/process/types.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quovanta::system {

struct DrainOutcome {
    std::string subsystem;
    std::string code;
    std::uint64_t receipt_count = 0;
    std::uint64_t unverified_count = 0;
    bool verified = false;
    friend bool operator==(const DrainOutcome&, const DrainOutcome&) = default;
};

inline constexpr std::size_t kMaxDrainLine = 4096;

class DrainTracker {
public:
    explicit DrainTracker(std::string subsystem_id);

    // Every standard-output byte of the child, in order.
    void feed(std::string_view chunk);
    // The child reached a terminal state (or its events ended).
    void mark_ended();

    struct Recorded {
        std::string code;
        std::uint64_t receipts = 0, unverified = 0;
        bool verified = false;
    };
    enum class Phase { None, Requested, Tainted };
    struct State {
        std::string buffer;
        bool overflow = false;
        bool generation_known = false;
        base::uuid::Uuid instance;
        bool ended = false;
        Phase phase = Phase::None;
        base::uuid::Uuid expected_drain;
        std::uint64_t receipts = 0, unverified = 0;
        std::optional<Recorded> outcome;
    };

    const std::string& subsystem_id() const { return id_; }
    std::mutex& state_mutex() { return mutex_; }
    State& state() { return state_; }
    base::async::Notify& changes() { return changes_; }
    base::async::Mutex& drain_lock() { return drain_lock_; }

private:
    void take_line(std::string line);

    std::string id_;
    std::mutex mutex_;
    State state_;
    base::async::Notify changes_;
    base::async::Mutex drain_lock_;
};

// One drain: the subsystem, its deadline, its tracker and the child's input
// sender (each may be missing).
struct DrainHandle {
    std::string subsystem;
    base::async::Duration deadline{};
    std::shared_ptr<DrainTracker> tracker;
    std::optional<process::InputSender> input;
};

// Drains one subsystem; never fails as a whole.
base::async::Awaitable<DrainOutcome> drain_one(DrainHandle handle, base::async::Clock& clock);

// The drain request line (with its line feed).
std::string drain_request_line(const base::uuid::Uuid& drain_id, const base::uuid::Uuid& instance);

}  // namespace quovanta::system
