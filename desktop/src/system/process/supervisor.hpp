#pragma once
// The supervisor task of one child process: creates the child with its three
// standard streams piped (its own process group, ended with this process),
// runs the standard-input writer and the two output pumps, publishes every
// state change, serves the stop request (the stop line, the stop budget,
// then SIGKILL to the group), ends what the child left in its group once it
// has ended, and cleans up: the workers get 100 ms after the terminal state
// (a grandchild that left the group may hold an output pipe open) and are
// then cancelled.
//
// Every event goes to the observer, which never drops one while its
// consumer lives, and to the bounded event queue, which drops what does not
// fit: publishing never waits. An observer with an output budget holds the
// output readers back instead (they wait before reading, never while
// publishing; manager.hpp).

#include "desktop/src/system/process/manager.hpp"

namespace quovanta::process::supervisor {

struct Inputs {
    ProcessSpec spec;
    InputReceiver input;
    base::async::OneshotReceiver<std::monostate> stop;
    base::async::Sender<ProcessEvent> events;
    std::shared_ptr<SharedState> state;
    base::async::OneshotSender<base::Result<void>> started;
    ProcessId id = 0;
    std::optional<Observer> observer;
    base::async::Clock* clock = nullptr;
    // A copy of every event for the spawn's start-up wait, while it waits.
    std::optional<Observer> startup;
};

// The grace a worker task gets after the terminal state.
inline constexpr base::async::Duration kWorkerGrace = 100ms;

base::async::Awaitable<void> supervise_process(Inputs inputs);

}  // namespace quovanta::process::supervisor
