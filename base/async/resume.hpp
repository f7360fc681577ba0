#pragma once
// Resuming a woken task at once instead of queueing it.
//
// A value sent to a task that waits for it (a queue's receiver, a select
// over it) resumes that task as a continuation: queued on the executor
// behind the work already there, which on a busy event loop includes a
// look for I/O and the sender's own next steps (its next read, which
// usually finds nothing). Where the sender hands its work on and has
// nothing more urgent to do, a ResumeWoken scope lets the woken task go on
// first, on this thread:
//
//   base::async::ResumeWoken woken;
//   auto sent = events.try_send(std::move(event));   // no lock held after it
//   woken.resume();                                  // the receiver runs here
//
// The scope keeps the first successful completion made on this thread
// within its life (a cancellation goes the usual way), and resume() runs it
// as asio::dispatch does: at once when this thread runs the woken task's
// executor and that task's strand is free, queued otherwise (its strand
// busy on another thread, or running up this thread's stack, where running
// it now would interleave two handlers of one strand). Completions made
// while the resumed task runs are queued as usual, so one resume() runs one
// task until it next waits. A scope left without resume() queues what it
// kept, as if it had never been there.
//
// Synchronous use only: the scope must not live across a co_await (the
// thread runs other handlers meanwhile), and resume() must be called with
// no lock held that the woken task may take.

#include "base/async/detail/waiters.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>

#include <utility>

namespace base::async {

class ResumeWoken {
public:
    ResumeWoken() : previous_(std::exchange(detail::held_completion(), &held_)) {}
    ResumeWoken(const ResumeWoken&) = delete;
    ResumeWoken& operator=(const ResumeWoken&) = delete;
    ~ResumeWoken() {
        restore();
        if (held_.run) boost::asio::defer(*held_.executor, std::move(held_.run));
    }

    // Runs the kept completion, if any (see above); the scope keeps no more.
    void resume() {
        restore();
        if (!held_.run) return;
        auto run = std::exchange(held_.run, nullptr);
        auto ex = std::move(*held_.executor);
        held_.executor.reset();
        using Strand = boost::asio::strand<boost::asio::any_io_executor>;
        if (const auto* strand = ex.target<Strand>(); strand && strand->running_in_this_thread())
            boost::asio::defer(ex, std::move(run));
        else
            boost::asio::dispatch(ex, std::move(run));
    }

private:
    void restore() {
        if (restored_) return;
        detail::held_completion() = previous_;
        restored_ = true;
    }

    detail::HeldCompletion held_;
    detail::HeldCompletion* previous_;
    bool restored_ = false;
};

}  // namespace base::async
