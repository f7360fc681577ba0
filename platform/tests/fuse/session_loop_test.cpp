// The session loop's look for the next request: when it looks, for how long,
// and what a look returns. The loop itself runs on the real mounts of
// mount_test.cpp.

#include "platform/src/fuse/session_loop.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace {

using platform::fuse::look_for_request;
using platform::fuse::RequestLook;
using base::async::TimePoint;
using namespace std::chrono_literals;

// A clock that moves 1 us at each reading.
class TickingClock final : public base::async::Clock {
public:
    TimePoint now() const override { return now_ += 1us; }
    base::async::Awaitable<void> sleep_until(TimePoint) override { co_return; }

private:
    mutable TimePoint now_{};
};

// What each look after an answer meets: 'm' a request, '-' nothing; each
// answer's window ('L' a look of kWindow, '.' none) as the look's state
// gives them.
std::string windows_for(const std::string& outcomes) {
    RequestLook look;
    std::string windows;
    for (const char outcome : outcomes) {
        const auto window = look.window();
        if (window == RequestLook::Duration::zero()) {
            windows += '.';
            continue;
        }
        EXPECT_EQ(window, RequestLook::kWindow);
        windows += 'L';
        if (outcome == 'm') look.met();
        else look.missed();
    }
    return windows;
}

TEST(RequestLook, LooksWhileRequestsComeTurnsOffAfterTwoMissesAndProbesUntilOneMeetsARequest) {
    static_assert(RequestLook::kMissLimit == 2 && RequestLook::kProbeEvery == 16);
    const std::string quiet15(15, '.');
    const struct {
        const char* name;
        std::string outcomes;
        std::string windows;
    } cases[] = {
        {"a steady writer: every answer looks", "mmmmmm", "LLLLLL"},
        {"one miss between requests keeps it on", "m-m-m-", "LLLLLL"},
        {"two misses in a row turn it off", "m--mmm", "LLL..."},
        {"off, the sixteenth answer probes", "--" + std::string(16, '-') + "-",
         "LL" + quiet15 + "L" + "."},
        {"a probe that meets nothing leaves it off until the next probe",
         "--" + std::string(32, '-'), "LL" + quiet15 + "L" + quiet15 + "L"},
        {"a probe that meets a request turns it on again", "--" + std::string(15, '-') + "m" + "--m",
         "LL" + quiet15 + "L" + "LL."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(windows_for(c.outcomes), c.windows);
    }
}

TEST(RequestLook, ALookTriesUntilARequestOrItsWindowHasPassedAndReturnsWhatItFound) {
    std::vector<int> late_request(300, -EAGAIN);
    late_request.push_back(77);
    const struct {
        const char* name;
        // What each try gives; after the list, nothing (-EAGAIN).
        std::vector<int> tries;
        std::chrono::microseconds window;
        int result;
        std::size_t tries_made;
    } cases[] = {
        {"a request at the first try", {4096}, 300us, 4096, 1},
        {"a request after some empty tries", {-EAGAIN, -EAGAIN, -EINTR, 80}, 300us, 80, 4},
        {"the session's end ends the look", {-EAGAIN, 0}, 300us, 0, 2},
        {"a failed read ends the look", {-ENODEV}, 300us, -ENODEV, 1},
        // Two clock readings per empty try (the start, then one after each
        // try): the window of 300 us passes at the 300th try.
        {"nothing within the window", {}, 300us, -EAGAIN, 300},
        {"a request just too late for the window", late_request, 300us, -EAGAIN, 300},
        {"no window: one try", {}, 0us, -EAGAIN, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TickingClock clock;
        std::size_t made = 0;
        const auto try_receive = [&] {
            const std::size_t at = made++;
            return at < c.tries.size() ? c.tries[at] : -EAGAIN;
        };
        EXPECT_EQ(look_for_request(try_receive, clock, c.window), c.result);
        EXPECT_EQ(made, c.tries_made);
    }
}

}  // namespace
