#pragma once
// A mark that a peer owes one of a runtime's connections an answer, for the
// idle look of a one-thread runtime (Runtime::Options::answer_spin, IdleLook).

#include "base/async/core.hpp"

#include <boost/asio/execution_context.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

namespace base::async {

namespace detail {
// A runtime's answers due: the marks set now, and how many times a mark has
// been set (so that the runtime can tell a mark it has already looked for in
// vain from a new one).
struct DueCounts {
    std::atomic<unsigned> set{0};
    std::atomic<std::uint64_t> marked{0};
};

// A runtime's DueCounts, kept with its context; shared so that a mark may
// outlive the context.
class DueAnswers final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit DueAnswers(asio::execution_context& context) : service(context) {}
    const std::shared_ptr<DueCounts> counts = std::make_shared<DueCounts>();

private:
    void shutdown() override {}
};
}  // namespace detail

// Marks that a peer owes a connection of the runtime behind `ex` an answer (a
// request has been sent, its answer has not come), from expect() until
// arrived() or the mark's end. While any mark of a runtime is set, its idle
// look is the one for due answers (Options::answer_spin), until such a look
// has met nothing: the plain look then goes on until a mark is set again
// (an answer that does not come, or a peer's request that waits for its
// user, costs one long look, not one at every idle turn). Both calls may be
// made from any thread and more than once; a mark counts once.
class AnswerDue {
public:
    explicit AnswerDue(const Executor& ex)
        : due_(asio::use_service<detail::DueAnswers>(asio::query(ex, asio::execution::context)).counts) {}
    ~AnswerDue() { arrived(); }
    AnswerDue(const AnswerDue&) = delete;
    AnswerDue& operator=(const AnswerDue&) = delete;

    void expect() {
        if (set_.exchange(true)) return;
        due_->marked.fetch_add(1);
        due_->set.fetch_add(1);
    }
    void arrived() {
        if (set_.exchange(false)) due_->set.fetch_sub(1);
    }
    bool is_set() const { return set_.load(); }

private:
    std::shared_ptr<detail::DueCounts> due_;
    std::atomic<bool> set_{false};
};

}  // namespace base::async
