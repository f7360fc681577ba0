#pragma once
// One desktop per user: the first start owns a per-user socket, keyed by the
// application identifier, in the user's private pipe folder (local_pipe:
// 0700 folder, 0600 socket, peers of other users turned away). A second
// start connects to it, hands over its argument vector and working folder,
// waits for the running instance to take them, and ends. No session bus is
// needed.
//
// The claim is made under an flock beside the socket, so that two starts at
// the same moment, or two starts finding the socket of an instance that is
// gone (a stale socket, which the first of them replaces), decide one at a
// time. A socket that answers but belongs to another user is never handed
// anything: the second start fails instead.
//
// Wire: the second start sends one frame, a 4-byte big-endian length and
// that many bytes of JSON {"args": [...], "cwd": "..."}; the running instance
// answers the one byte '1' once the hand-over is queued for the program.

#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/async/task.hpp"
#include "base/error.hpp"

#include "platform/src/local_pipe/local_pipe.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quovanta_lib::second_start {

// The application identifier the single instance is keyed by.
inline constexpr std::string_view kInstanceKey = "com.quovanta.desktop";

// The largest hand-over frame taken (argument vector and folder as JSON).
inline constexpr std::size_t kMaxHandoverBytes = 256 * 1024;

// What a second start hands over: its argument vector (program path first)
// and its working folder.
struct Handover {
    std::vector<std::string> args;
    std::string cwd;

    bool operator==(const Handover&) const = default;
};

std::string encode_handover(const Handover& handover);
std::expected<Handover, std::string> decode_handover(std::string_view json);

struct Options {
    // The folder of the socket; empty: the user's pipe folder
    // (local_pipe::runtime_directory).
    std::string directory;
    std::string key = std::string(kInstanceKey);
    // How long a hand-over may take, on either side: a second start waits
    // this long for the running instance's answer, the running instance this
    // long for a connected start's frame.
    base::async::Duration budget = std::chrono::seconds(10);
    base::async::Clock* clock = &base::async::steady_clock();
};

// Called on the runtime for every second start's hand-over, in arrival order
// per connection; the program moves it onto its UI thread.
using OnSecondStart = std::function<void(Handover)>;

// The first instance: owns the socket until destroyed.
class Instance {
public:
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    const std::string& socket_path() const { return listener_->socket_path(); }

    // Starts taking hand-overs on `executor` (once). A start whose frame is
    // malformed, too long or late is closed without an answer.
    void serve(const base::async::Executor& executor, OnSecondStart on_second_start);

private:
    friend base::Result<std::unique_ptr<Instance>> claim(const base::async::Executor&, const Handover&, const Options&);
    Instance(std::unique_ptr<platform::local_pipe::PipeListener> listener, Options options)
        : listener_(std::move(listener)), options_(std::move(options)) {}

    // Shared with the accepting task, which may still be ending when the
    // instance goes.
    std::shared_ptr<platform::local_pipe::PipeListener> listener_;
    Options options_;
    std::optional<base::async::JoinHandle<void>> accepting_;
};

// The start's decision: this process is the first instance (the Instance,
// which the program serves), or it handed `mine` over to the running one
// (null: the program ends with 0). Errors: the socket folder or the lock
// cannot be used, the socket belongs to another user, the running instance
// did not answer within the budget.
base::Result<std::unique_ptr<Instance>> claim(const base::async::Executor& executor, const Handover& mine,
                                              const Options& options = {});

// The hand-over alone, for the command a user starts, which loads no toolkit
// and leaves every other decision to the desktop program it then starts
// (whose `claim` decides again under the lock): true when a running
// instance took `mine`; false when none listens (no socket, or one nobody
// serves). The same folder, lock and peer checks as `claim`; it never binds.
// Errors as `claim`'s, and a running instance that closed the hand-over
// without taking it (one that is ending).
base::Result<bool> hand_over_to_running(const Handover& mine, const Options& options = {});

// The deep-link share of a second start: the one link of an argument vector
// that is exactly the program and one argument which parses as a URL of the
// "quovanta" scheme, with the scheme in lower case; none otherwise.
std::optional<std::string> running_instance_link(const std::vector<std::string>& args);

// What the running instance does after the link's dispatch: it presents the
// main window unless the arguments of the product's scheme (compared byte
// for byte on "quovanta:") are all mount links, of which there is at least
// one. The working folder is not used.
void on_second_instance(const std::vector<std::string>& args, std::string_view cwd,
                        const std::function<void()>& present_main_window);

}  // namespace quovanta_lib::second_start
