// The attach cleanup's breakpoint plan and the hand-off of the runtime's
// native part.

#include "zoredidaruv/src/debugger/dap/native/attach_cleanup.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace attach_cleanup_test {
namespace {

namespace native = zoredidaruv::debugger::dap::native;
using namespace native::attach_cleanup;
using native::runtime::RuntimePhase;
using native::runtime::NativeRuntimeState;
using zoredidaruv::debugger::protocol::ProgramViewRow;

ProgramViewRow view_of(std::string id, std::int32_t lines) {
    return ProgramViewRow{"PGM", "LIB", "M", std::move(id), "text", 0, 1, lines, 0x170002, true};
}

// A configuring runtime with its halt verified and a source of 10 lines under reference 7.
NativeRuntimeState verified_state() {
    NativeRuntimeState state;
    state.sources = native::sources::new_compiled_sources("LIB", "PGM", 0).value();
    state.sources.sources[7].view = view_of("V7", 10);
    state.native.halt_verified = true;
    return state;
}

TEST(AttachBreakpointPlan, VerifiedPlanOrRetainedRecovery) {
    struct Case {
        const char* what;
        std::function<void(NativeRuntimeState&)> change;
        bool verified;
    };
    const Case cases[] = {
        {"nothing held", [](NativeRuntimeState&) {}, true},
        {"held lines 1 and 10", [](NativeRuntimeState& s) { s.native.breakpoints[7] = {{1, {"a"}}, {10, {"b"}}}; },
         true},
        {"past configuring", [](NativeRuntimeState& s) { s.native.phase = RuntimePhase::Stopped; }, false},
        {"halt not verified", [](NativeRuntimeState& s) { s.native.halt_verified = false; }, false},
        {"breakpoint receipt seen", [](NativeRuntimeState& s) { s.native.breakpoint_receipt = true; }, false},
        {"a blocked breakpoint", [](NativeRuntimeState& s) { s.native.blocked_breakpoints[7] = {{1, {"a"}}}; }, false},
        {"line 0", [](NativeRuntimeState& s) { s.native.breakpoints[7] = {{0, {"a"}}}; }, false},
        {"beyond the view", [](NativeRuntimeState& s) { s.native.breakpoints[7] = {{11, {"a"}}}; }, false},
        {"unregistered source", [](NativeRuntimeState& s) { s.native.breakpoints[8] = {{1, {"a"}}}; }, false},
        {"initial stop on the registered view",
         [](NativeRuntimeState& s) {
             s.native.initial_stop = native::runtime::InitialStopLocation{view_of("V7", 10), 7, "t", {}, 2, 0, {}};
         },
         true},
        {"initial stop whose view text differs",
         [](NativeRuntimeState& s) {
             auto v = view_of("V7", 10);
             v.view_text = "other";
             s.native.initial_stop = native::runtime::InitialStopLocation{v, 7, "t", {}, 1, 0, {}};
         },
         false},
        {"initial stop of kind 3",
         [](NativeRuntimeState& s) {
             s.native.initial_stop = native::runtime::InitialStopLocation{view_of("V7", 10), 7, "t", {}, 3, 0, {}};
         },
         false},
    };
    for (const auto& c : cases) {
        auto state = verified_state();
        c.change(state);
        auto plan = collect_attach_breakpoints(state);
        EXPECT_EQ(plan.has_value(), c.verified) << c.what;
        if (!plan) {
            EXPECT_EQ(plan.error().display(), kRetainedRecovery) << c.what;
            EXPECT_EQ(plan.error().category(), zezuz::ErrorCategory::Unknown) << c.what;
        }
    }
    auto state = verified_state();
    state.native.breakpoints[7] = {{10, {"b"}}, {1, {"a"}}};
    const auto plan = collect_attach_breakpoints(state).value();
    ASSERT_EQ(plan.breakpoints.size(), 2u);
    EXPECT_EQ(plan.breakpoints.begin()->first, (std::pair<std::string, std::int32_t>{"V7", 1}));
    EXPECT_EQ(plan.breakpoints.begin()->second, "a");
}

TEST(RuntimeHandOff, LeavesAFreshNativePartAndReportsWhatWasThere) {
    base::async::ManualClock clock;
    auto state = verified_state();
    state.native.phase = RuntimePhase::AwaitThreads;
    state.native.halt_marker = 4;
    state.locals_selection.pending_inspection.emplace().deadline = clock.now();
    state.native.breakpoints[7] = {{1, {"a"}}};
    state.owed_startup_answer = 12;
    state.main_view = view_of("V7", 10);
    ASSERT_TRUE(native::sources::begin_source_read(state.sources, 7));
    state.sources.pending_read->page_sent = true;

    const auto retained = take_runtime_for_cleanup(state);
    EXPECT_EQ(state.native.phase, RuntimePhase::Configuring);
    EXPECT_FALSE(native::runtime::earliest_pending_deadline(state));
    EXPECT_FALSE(state.native.halt_verified);

    EXPECT_EQ(retained.native.phase, RuntimePhase::AwaitThreads);
    EXPECT_TRUE(retained.native.halt_verified) << "flags stay as they were";
    EXPECT_FALSE(state.locals_selection.pending_inspection);
    EXPECT_TRUE(retained.native.breakpoints.empty());
    EXPECT_EQ(retained.main_view_id, "V7");
    ASSERT_TRUE(retained.sent_page);
    EXPECT_EQ(retained.sent_page->last, 10);
    EXPECT_EQ(retained.mode, 5u);
    EXPECT_TRUE(retained.threads_pending);
    EXPECT_FALSE(retained.not_stopped);
    EXPECT_FALSE(retained.answer_owed_without_sources);

    NativeRuntimeState answered;
    answered.saved_startup_receipt_deadline = clock.now();
    answered.native.phase = RuntimePhase::Running;
    const auto other = take_runtime_for_cleanup(answered);
    EXPECT_EQ(other.mode, 1u);
    EXPECT_TRUE(other.not_stopped);
    EXPECT_FALSE(other.sent_page);
}

}  // namespace
}  // namespace attach_cleanup_test
