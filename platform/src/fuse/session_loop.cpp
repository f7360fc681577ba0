#include "platform/src/fuse/session_loop.hpp"

#include <linux/fuse.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform::fuse {

namespace {

// Requests the reader runs itself: their handlers do not wait (the file
// system answers a write at once or later from its own threads; a forget or
// an interrupt only marks the session's own tables).
bool run_by_reader(const fuse_buf& buffer) {
    if ((buffer.flags & FUSE_BUF_IS_FD) != 0 || buffer.size < sizeof(fuse_in_header)) return false;
    switch (static_cast<const fuse_in_header*>(buffer.mem)->opcode) {
        case FUSE_WRITE:
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
            return true;
        default:
            return false;
    }
}

bool nothing_yet(int got) { return got == -EAGAIN || got == -EINTR; }

// As libfuse's own loop: the signals a program ends on go to its other
// threads, not to those serving requests.
class EndingSignalsBlocked {
public:
    EndingSignalsBlocked() {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&blocked, signal);
        pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
    }
    ~EndingSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    EndingSignalsBlocked(const EndingSignalsBlocked&) = delete;
    EndingSignalsBlocked& operator=(const EndingSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

}  // namespace

int look_for_request(const std::function<int()>& try_receive, const base::async::Clock& clock,
                     RequestLook::Duration window) {
    const auto began = clock.now();
    for (;;) {
        const int got = try_receive();
        if (!nothing_yet(got)) return got;
        if (clock.now() - began >= window) return -EAGAIN;
    }
}

SessionLoop::SessionLoop(fuse_session* session, Settings settings)
    : session_(session),
      settings_(settings),
      clock_(settings.clock ? *settings.clock : base::async::steady_clock()),
      device_(fuse_session_fd(session)),
      stop_event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SessionLoop::~SessionLoop() {
    if (stop_event_ >= 0) ::close(stop_event_);
}

int SessionLoop::run() {
    // Only the reader reads, and it waits in poll(), where stop() reaches it;
    // a read finds a request or nothing.
    const int flags = ::fcntl(device_, F_GETFL);
    if (stop_event_ < 0 || flags < 0 || ::fcntl(device_, F_SETFL, flags | O_NONBLOCK) != 0) return -errno;
    const EndingSignalsBlocked blocked;
    serve(false);
    std::vector<std::thread> started;
    {
        std::lock_guard lock(mutex_);
        started.swap(threads_);
        std::ranges::move(ended_, std::back_inserter(started));
        ended_.clear();
    }
    for (auto& thread : started) thread.join();
    return result_;
}

void SessionLoop::stop() {
    fuse_session_exit(session_);
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    turn_.notify_all();
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stop_event_, &one, sizeof one);
}

void SessionLoop::serve(bool started) {
    // Named, so that a look at the process's threads (top -H, a debugger)
    // tells the drive's request threads from the rest.
    ::pthread_setname_np(::pthread_self(), kThreadName);
    fuse_buf buffer{};
    bool reading = false;
    bool look = false;
    std::vector<std::thread> to_join;
    for (;;) {
        if (!reading) {
            std::unique_lock lock(mutex_);
            // Enough threads wait already and one of them (or the reader)
            // takes the reading: this one ends. It joins those that ended
            // before it; the last to end is joined by the next or by run().
            const bool taken = reading_ || waiting_ > 0;
            if (started && !ending_ && taken && waiting_ >= settings_.max_idle_threads) {
                const auto self = std::ranges::find(threads_, std::this_thread::get_id(), &std::thread::get_id);
                if (self != threads_.end()) {
                    to_join.swap(ended_);
                    ended_.push_back(std::move(*self));
                    threads_.erase(self);
                    break;
                }
            }
            ++waiting_;
            turn_.wait(lock, [&] { return ending_ || !reading_; });
            --waiting_;
            if (ending_) break;
            reading_ = reading = true;
            look = false;
        }
        const int got = receive(buffer, look);
        if (got <= 0) {
            end(got);
            break;
        }
        if (!run_by_reader(buffer)) {
            hand_on_reading();
            reading = false;
        }
        fuse_session_process_buf(session_, &buffer);
        look = reading;
    }
    std::free(buffer.mem);
    for (auto& thread : to_join) thread.join();
}

int SessionLoop::receive(fuse_buf& buffer, bool look) {
    const auto try_once = [&] { return fuse_session_receive_buf(session_, &buffer); };
    if (look) {
        if (const auto window = look_.window(); window > RequestLook::Duration::zero()) {
            const int got = look_for_request(try_once, clock_, window);
            if (!nothing_yet(got)) {
                look_.met();
                return got;
            }
            look_.missed();
        }
    }
    for (;;) {
        const int got = try_once();
        if (!nothing_yet(got)) return got;
        pollfd watched[2] = {{.fd = device_, .events = POLLIN, .revents = 0},
                             {.fd = stop_event_, .events = POLLIN, .revents = 0}};
        if (::poll(watched, 2, -1) < 0 && errno != EINTR) return -errno;
        if ((watched[1].revents & POLLIN) != 0) return 0;
    }
}

void SessionLoop::hand_on_reading() {
    std::lock_guard lock(mutex_);
    reading_ = false;
    if (ending_) return;
    if (waiting_ > 0) {
        turn_.notify_one();
        return;
    }
    if (threads_.size() + 1 >= std::max(1u, settings_.max_threads)) return;
    // Started from a serving thread, the new one inherits its blocked signals.
    try {
        threads_.emplace_back([this] { serve(true); });
    } catch (const std::system_error&) {
        // No thread to spare: the next request waits for one that is done.
    }
}

void SessionLoop::end(int result) {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
        reading_ = false;
        if (result < 0 && result_ == 0) result_ = result;
    }
    turn_.notify_all();
}

}  // namespace platform::fuse
