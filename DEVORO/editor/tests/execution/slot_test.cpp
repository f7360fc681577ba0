// The execution slot: claims, statement events, cancel and stop, and the
// parameter challenge's life (accepted, refused, expired on an injected clock,
// released by its own guard only).

#include "DEVORO/editor/src/editor/execution/slot.hpp"

#include "base/json/writer.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace devoro::editor::execution {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

std::string text_of(const json::value& v) { return base::json::write_sorted(v).value(); }

json::value stamp_for(std::string_view request_id) {
    return json::object{{"requestId", request_id}, {"documentId", "d"}};
}

struct Fixture {
    base::async::ManualClock clock;
    std::shared_ptr<ExecutionSlot> slot = std::make_shared<ExecutionSlot>(clock);
};

// A slot whose run "r" (seq 4) executes statement 2 of protocol version `version`.
void executing(ExecutionSlot& slot, std::int32_t version = 5) {
    ASSERT_TRUE(claim_for_run(slot, "r", 4));
    begin_execution(slot, stamp_for("r"), 2, json::object{}, version);
}

TEST(ExecutionSlot, ClaimsCancelAndStop) {
    Fixture f;
    auto& slot = *f.slot;
    EXPECT_EQ(text_of(cancel_run(slot, "r", 4)), R"({"code":"notRunning","ok":false})");
    ASSERT_TRUE(claim_for_run(slot, "r", 4));
    EXPECT_FALSE(claim_for_run(slot, "other", 9));
    EXPECT_EQ(text_of(cancel_run(slot, "r", 5)), R"({"code":"notRunning","ok":false})");
    EXPECT_EQ(text_of(cancel_run(slot, "R", 4)), R"({"code":"notRunning","ok":false})");
    EXPECT_FALSE(cancel_requested(slot));
    for (int twice = 0; twice < 2; ++twice) {
        EXPECT_EQ(text_of(cancel_run(slot, "r", 4)), R"({"cancelRequested":true,"ok":true,"runId":"r"})");
    }
    EXPECT_TRUE(cancel_requested(slot));
    EXPECT_TRUE(stop_requested(slot));
    EXPECT_FALSE(stopped(slot));

    request_stop(slot);
    EXPECT_TRUE(stopped(slot));
    EXPECT_FALSE(claim_for_run(slot, "next", 6));  // the stopped run still holds the slot
    reset_slot(slot);
    EXPECT_FALSE(stop_requested(slot));
    ASSERT_TRUE(claim_for_run(slot, "next", 6));

    // A stop on an idle slot: it can be claimed, but the run sees the stop until reset.
    reset_slot(slot);
    request_stop(slot);
    ASSERT_TRUE(claim_for_run(slot, "late", 7));
    EXPECT_TRUE(stop_requested(slot));
    reset_slot(slot);
    EXPECT_FALSE(stop_requested(slot));
}

TEST(ExecutionSlot, StatementStartedEventsAndTheirQueue) {
    Fixture f;
    auto& slot = *f.slot;
    ASSERT_TRUE(claim_for_run(slot, "r", -3));
    // Without a notifier the statement is still recorded.
    EXPECT_FALSE(begin_execution(slot, stamp_for("r"), 0, json::object{}, 5));
    auto [tx, rx] = base::async::channel<json::value>(1);
    attach_notifier(slot, std::move(tx), {"ur", "inst", "own"});
    const json::value range = json::object{{"start", json::object{{"line", 0}, {"character", 0}}},
                                           {"end", json::object{{"line", 0}, {"character", 8}}}};
    EXPECT_TRUE(begin_execution(slot, stamp_for("r"), 1, range, 5));
    EXPECT_FALSE(begin_execution(slot, json::object{{"documentId", "d"}}, 2, range, 5));  // queue full
    auto first = rx.try_recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(text_of(*first),
              R"({"event":"statementStarted","index":1,"instanceId":"inst","ownerId":"own",)"
              R"("range":{"end":{"character":8,"line":0},"start":{"character":0,"line":0}},"runId":"r","runSeq":-3,)"
              R"("stamp":{"documentId":"d","requestId":"r"},"type":"runEvent","version":1,"zizirUr":"ur"})");
    EXPECT_TRUE(begin_execution(slot, json::object{{"documentId", "d"}}, 2, range, 5));
    EXPECT_TRUE(rx.try_recv()->as_object().at("runId").is_null());

    detach_and_stop(slot);
    EXPECT_TRUE(stopped(slot));
    EXPECT_FALSE(begin_execution(slot, stamp_for("r"), 3, range, 5));
}

TEST(ExecutionSlot, ParameterChallengeLife) {
    Fixture f;
    auto& slot = *f.slot;
    const auto deadline = f.clock.now() + 120s;
    const std::vector<Input> inputs{{1, R"({"type":"null"})"}};

    // Installed only for protocol versions 4 and 5, for the run whose stamp executes.
    {
        Fixture g;
        executing(*g.slot, 3);
        auto [tx, rx] = base::async::oneshot<std::vector<Input>>();
        EXPECT_FALSE(install_challenge(*g.slot, "C1", deadline, std::move(tx)).has_value());
        EXPECT_EQ(text_of(accept_parameters(*g.slot, "r", 4, "C1", 2, inputs)),
                  R"({"code":"notAwaitingParameters","ok":false})");
    }
    executing(slot);
    auto [tx, rx] = base::async::oneshot<std::vector<Input>>();
    const auto installed = install_challenge(slot, "C1", deadline, std::move(tx));
    ASSERT_TRUE(installed.has_value());
    EXPECT_EQ(installed->runSeq, 4);
    EXPECT_EQ(installed->index, 2u);
    auto [tx2, rx2] = base::async::oneshot<std::vector<Input>>();
    EXPECT_FALSE(install_challenge(slot, "C2", deadline, std::move(tx2)).has_value());  // one at a time

    const std::string refused = R"({"code":"notAwaitingParameters","ok":false})";
    EXPECT_EQ(text_of(accept_parameters(slot, "r", 4, "C1", 3, inputs)), refused);  // another statement
    EXPECT_EQ(text_of(accept_parameters(slot, "r", 4, "C9", 2, inputs)), refused);
    EXPECT_EQ(text_of(accept_parameters(slot, "r", 5, "C1", 2, inputs)), refused);
    EXPECT_EQ(text_of(accept_parameters(slot, "r", 4, "C1", 2, inputs)),
              R"({"accepted":true,"challengeId":"C1","index":2,"ok":true,"runId":"r","runSeq":4})");
    auto got = rx.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, inputs);
    EXPECT_EQ(text_of(accept_parameters(slot, "r", 4, "C1", 2, inputs)), refused);  // taken

    // Exactly at the deadline the challenge expires and is removed.
    auto [tx3, rx3] = base::async::oneshot<std::vector<Input>>();
    ASSERT_TRUE(install_challenge(slot, "C3", f.clock.now() + 5s, std::move(tx3)).has_value());
    f.clock.advance(5s);
    EXPECT_EQ(text_of(accept_parameters(slot, "r", 4, "C3", 2, inputs)), refused);
    EXPECT_EQ(rx3.try_recv().error(), decltype(rx3)::TryRecvError::Closed);
    EXPECT_EQ(text_of(accept_parameters(slot, "r", 4, "C3", 2, inputs)), refused);

    // The guard of an old challenge leaves a newer one alone; its own guard removes it.
    auto [tx4, rx4] = base::async::oneshot<std::vector<Input>>();
    ASSERT_TRUE(install_challenge(slot, "C4", deadline, std::move(tx4)).has_value());
    { ParameterWaitGuard old(f.slot, "C3"); }
    EXPECT_EQ(rx4.try_recv().error(), decltype(rx4)::TryRecvError::Empty);
    { ParameterWaitGuard own(f.slot, "C4"); }
    EXPECT_EQ(rx4.try_recv().error(), decltype(rx4)::TryRecvError::Closed);
    // The same by challenge id: a prefix of the id is another id.
    auto [tx4b, rx4b] = base::async::oneshot<std::vector<Input>>();
    ASSERT_TRUE(install_challenge(slot, "C4B", deadline, std::move(tx4b)).has_value());
    release_execution_slot(slot, "C4");
    EXPECT_EQ(rx4b.try_recv().error(), decltype(rx4b)::TryRecvError::Empty);
    release_execution_slot(slot, "C4B");
    EXPECT_EQ(rx4b.try_recv().error(), decltype(rx4b)::TryRecvError::Closed);

    // A statement that stopped waiting makes the answer a refusal.
    auto [tx5, rx5] = base::async::oneshot<std::vector<Input>>();
    ASSERT_TRUE(install_challenge(slot, "C5", deadline, std::move(tx5)).has_value());
    { auto gone = std::move(rx5); }
    EXPECT_EQ(text_of(accept_parameters(slot, "r", 4, "C5", 2, inputs)), refused);

    // A cancel ends a pending wait and refuses later parameters.
    auto [tx6, rx6] = base::async::oneshot<std::vector<Input>>();
    ASSERT_TRUE(install_challenge(slot, "C6", deadline, std::move(tx6)).has_value());
    cancel_run(slot, "r", 4);
    EXPECT_EQ(rx6.try_recv().error(), decltype(rx6)::TryRecvError::Closed);
    auto [tx7, rx7] = base::async::oneshot<std::vector<Input>>();
    EXPECT_FALSE(install_challenge(slot, "C7", deadline, std::move(tx7)).has_value());
}

}  // namespace
}  // namespace devoro::editor::execution
