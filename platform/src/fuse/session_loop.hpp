#pragma once
// The drive's own loop over the kernel's FUSE requests (libfuse's low-level
// session: receive a request, process it), in place of libfuse's
// multi-threaded loop.
//
// One thread at a time reads the device (the reader); the others wait in the
// loop for their turn, not in the kernel, so a request wakes nobody but the
// reader. A request whose handler may wait (a lookup, an open, a flush: host
// round trips) is handed on: the reader passes the reading to a waiting
// thread (or starts one, up to the most allowed) before it runs the handler,
// so a slow request never holds up the others. A write (and a forget or an
// interrupt) is run by the reader itself: the file system answers a write
// without waiting (at once or later from its own threads), and the next
// request of a sequential writer is most often the next write.
//
// After a request it ran itself, the reader looks for the next one for a
// moment before it waits (RequestLook). Each write(2) through the kernel is a
// request and its answer, and the writer asks again as soon as it has the
// answer: a reader asleep in the kernel costs the writer a wake-up per
// write(2) on top of its own (100-250 us each on a busy machine). The look
// pays only while requests come that quickly, so it turns itself off after
// misses and a look that meets nothing ends in an ordinary wait: an idle drive
// stays idle.
//
// A burst of waiting requests leaves many threads behind; once it is over,
// a thread the loop started that finds enough others already waiting for
// their turn ends instead of waiting too, so the loop goes back to a few
// threads after load.

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 312
#endif
#include <fuse_lowlevel.h>

#include "base/async/clock.hpp"
#include "base/async/idle_look.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::fuse {

// Whether the reader looks for the next request after one it ran itself, and
// for how long. On, each look lasts kWindow; two looks in a row that meet
// nothing turn it off. Off, one answer in kProbeEvery looks again, and a look
// that meets a request turns it back on: a writer that comes back (or gets
// quicker) is found, a drive without one only probes now and then. A writer
// comes back after the kernel has woken it with the answer; on a busy machine
// that takes 100-250 us, which the window covers.
//
// The policy is the async runtime's idle look (base::async::IdleLook) at this
// pace; like it, it keeps no clock: the loop says whether a look met a request.
class RequestLook {
public:
    using Duration = std::chrono::steady_clock::duration;
    static constexpr std::chrono::microseconds kWindow{300};
    static constexpr unsigned kMissLimit = 2;
    static constexpr unsigned kProbeEvery = 16;

    // How long the look after this answer lasts; zero: none, the reader
    // waits at once.
    Duration window() { return look_.look() ? Duration(kWindow) : Duration::zero(); }
    // The look met the next request.
    void met() { look_.looked(true); }
    // The look ended without one; the reader then waits.
    void missed() { look_.looked(false); }

private:
    base::async::IdleLook look_{{.window = kWindow, .miss_limit = kMissLimit, .probe_every = kProbeEvery}};
};

// Tries `try_receive` (which does not wait: >0 a request, 0 the session's
// end, <0 a negative errno, -EAGAIN for nothing yet) until it gives anything
// but -EAGAIN or `window` has passed on `clock` since the look began; the
// last try's result. At least one try, whatever the window.
int look_for_request(const std::function<int()>& try_receive, const base::async::Clock& clock,
                     RequestLook::Duration window);

// The name every thread of a session loop carries (at most 15 characters,
// the kernel's bound on a thread's name).
inline constexpr char kThreadName[] = "drive-requests";

class SessionLoop {
public:
    struct Settings {
        // Most threads serving requests at once (the calling one counted).
        unsigned max_threads = 16;
        // Most threads kept waiting for their turn between requests; a thread
        // the loop started that would be one more ends. The calling thread
        // always stays.
        unsigned max_idle_threads = 4;
        // Times the looks; the steady clock when null.
        const base::async::Clock* clock = nullptr;
    };

    // `session` is mounted; it must outlive the loop.
    SessionLoop(fuse_session* session, Settings settings);
    ~SessionLoop();
    SessionLoop(const SessionLoop&) = delete;
    SessionLoop& operator=(const SessionLoop&) = delete;

    // Serves the session on the calling thread and on the threads it starts,
    // until the session ends (fuse_session_exit, an unmount, the device
    // failing) or stop() is called; returns once every thread it started has
    // ended, the requests they had begun answered: 0, or the negative errno
    // of a failed read of the device. Once.
    int run();
    // Ends run() from any thread: the reader leaves its wait at once.
    void stop();

private:
    // `started`: on a thread the loop started, which may end when idle.
    void serve(bool started);
    // The next request into `buffer`: looked for first when `look`; 0 when
    // the loop is to end.
    int receive(fuse_buf& buffer, bool look);
    // The reader passes the reading on before running a request itself.
    void hand_on_reading();
    void end(int result);

    fuse_session* session_;
    Settings settings_;
    const base::async::Clock& clock_;
    int device_ = -1;
    int stop_event_ = -1;
    // Used by the reader only.
    RequestLook look_;

    std::mutex mutex_;
    std::condition_variable turn_;
    bool reading_ = false;
    bool ending_ = false;
    unsigned waiting_ = 0;
    int result_ = 0;
    std::vector<std::thread> threads_;
    // Threads that ended when idle, joined by the next that ends or by run().
    std::vector<std::thread> ended_;
};

}  // namespace platform::fuse
