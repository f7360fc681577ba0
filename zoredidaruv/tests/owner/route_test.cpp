// Routing the DAP requests of a started session: the refusals by state, the
// runtime's own answers, compiled source reads with their one page request,
// unverified breakpoints and the list of compiled sources.

#include "zoredidaruv/tests/owner/loopback_runtime.hpp"

#include "zoredidaruv/src/debugger/dap/native.hpp"

#include "base/json/writer.hpp"

#include <boost/json/parse.hpp>

#include <functional>

namespace route_test {
namespace {

namespace json = boost::json;
namespace dbg = zoredidaruv::debugger;
namespace owner = dbg::dap::native::owner;
namespace sources = dbg::dap::native::sources;
using namespace owner_loopback;

// The text must be valid JSON with an object at the top; parse throws on malformed text.
json::object request(std::string_view text) { return json::parse(text).as_object(); }

// Routes a request it owns (no temporary lives in the caller's co_await).
Awaitable<dbg::Result<runtime::Messages>> route(runtime::NativeRuntimeState& state, json::object routed,
                                                dbg::CancellationReceiver cancel, base::async::Clock& clock) {
    // The request is passed on by reference to the routing. As a by-value parameter it lives in
    // this coroutine's frame until the await ends, so callers may pass the result of request()
    // directly. The state and the clock are held by reference and must outlive the call.
    auto routing = owner::route_native_request(state, routed, std::move(cancel), clock);
    co_return co_await std::move(routing);
}

// Turns a result into one comparable string. A refusal becomes "Category: text"; a success becomes
// each message as key-sorted JSON followed by a semicolon, such as {"answer":"threads"}; for one
// message. An empty string therefore means success with no messages, never a refusal.
std::string said(const dbg::Result<runtime::Messages>& r) {
    if (!r) return std::string(zezuz::error::to_string(r.error().category())) + ": " + r.error().display();
    std::string out;
    for (const auto& m : r.value()) out += base::json::write_sorted(m).value() + ";";
    return out;
}

// Two registered views of DBGLIB/ORDERS: a source of 3 lines (cached text)
// and a listing of 600 lines (not read yet).
std::pair<std::int32_t, std::int32_t> register_views(runtime::NativeRuntimeState& state) {
    state.sources.view_preference = sources::ViewPreference::Auto;
    auto registered = sources::register_source_inventory(
        state.sources,
        {{"ORDERS", "DBGLIB", "ORDERS", "ORDERS.SRC", "", 0, 1, 3, 0x170002, true},
         {"ORDERS", "DBGLIB", "ORDERS", "ORDERS.LST", "", 0, 2, 600, 0x170002, true}});
    EXPECT_TRUE(registered);
    // The first entry in iteration order is taken as the source and the next as the listing. The
    // returned pair depends on that order matching the order of registration above.
    auto it = state.sources.sources.begin();
    const auto source = it->first;
    it->second.content = "a\nb\nc\n";
    // This flag is what makes a later read of the source give an output event before its response.
    it->second.changed_since_compile = true;
    return {source, std::next(it)->first};
}

TEST(NativeRouting, RefusalsByStateAndTheRuntimesOwnAnswers) {
    base::async::ManualClock clock;
    // The coroutine reaches its captures through the lambda object, which lives only to the end of
    // this full expression, so run has to finish the coroutine before it returns.
    zezuz::testing::run([&]() -> Awaitable<void> {
        auto r = co_await open_runtime(clock);
        auto& state = *r.state;
        auto [cancel_sender, cancel] = dbg::cancellation_signal();
        r.behaviour->handled["threads"] = {json::object{{"answer", "threads"}}};
        r.behaviour->refused.emplace("stackTrace", dbg::protocol_error("runtime refused"));
        struct Case {
            const char* what;
            std::function<void(runtime::NativeRuntimeState&)> arrange;
            const char* request;
            std::string expected;
        };
        const auto none = [](runtime::NativeRuntimeState&) {};
        // Each row arranges one state and names the exact outcome. The stopping and failed flags
        // lead to the same text. With a control waiting, next is refused while threads is still
        // answered, so the block applies to some commands only. The last row has neither an answer
        // nor a refusal in the double, so the router's own Unsupported error shows.
        const Case cases[] = {
            {"stopping", [](runtime::NativeRuntimeState& s) { s.native.stopping = true; }, R"({"seq":1,"command":"threads"})",
             "InvalidInput: native engine is stopping"},
            {"engine failed", [](runtime::NativeRuntimeState& s) { s.native.engine_failed = true; },
             R"({"seq":1,"command":"threads"})", "InvalidInput: native engine is stopping"},
            {"source while a change is inspected",
             [](runtime::NativeRuntimeState& s) { s.pending_evaluation.emplace(runtime::assignment::PendingAssignment{}); },
             R"({"seq":1,"command":"source","arguments":{"sourceReference":1}})",
             "InvalidInput: variable change inspection is already pending"},
            {"next while a control waits", [](runtime::NativeRuntimeState& s) { s.pending_control.emplace(); },
             R"({"seq":1,"command":"next"})", "Conflict: native control is already waiting for current inspection"},
            {"threads while a control waits",
             [](runtime::NativeRuntimeState& s) { s.pending_control.emplace(); },
             R"({"seq":1,"command":"threads"})", R"({"answer":"threads"};)"},
            {"runtime refusal", none, R"({"seq":1,"command":"stackTrace"})", "Protocol: runtime refused"},
            {"not handled by anyone", none, R"({"seq":1,"command":"restart"})",
             "Unsupported: native engine operation is not wired yet"},
        };
        for (const auto& c : cases) {
            // Only native and pending_evaluation are put back between rows. A pending_control set
            // by a row is not cleared here, so a row that needs it empty belongs before those that
            // set it.
            state.native = runtime::NativeRuntimePart{};
            state.pending_evaluation.reset();
            c.arrange(state);
            EXPECT_EQ(said(co_await route(state, request(c.request), cancel, clock)), c.expected)
                << c.what;
        }
        state.native = runtime::NativeRuntimePart{};
        state.pending_evaluation.reset();
        // Of the seven rows only "threads while a control waits" gets messages from the runtime.
        // The early refusals, the runtime's own refusal and the unhandled command do not reach
        // this step, hence a count of 1.
        EXPECT_EQ(r.behaviour->answered_set_breakpoints, 1) << "runtime answers pass the mounted-source answer";

        r.behaviour->logpoint_processing = true;
        EXPECT_EQ(said(co_await route(state, request(R"({"seq":1,"command":"next"})"), cancel,
                                                            clock)),
                  "Conflict: a logpoint or hit-count breakpoint is being processed");
        // The double lets pause through its logpoint guard with an empty message list, which
        // said() renders as an empty string. The same state refuses next just above.
        EXPECT_EQ(said(co_await route(state, request(R"({"seq":1,"command":"pause"})"), cancel,
                                                            clock)),
                  "");
        co_await ch::signal_shutdown(*state.channel);
    }());
}

TEST(NativeRouting, CompiledSourceFromTheCacheOrOnePageRequest) {
    base::async::ManualClock clock;
    zezuz::testing::run([&]() -> Awaitable<void> {
        auto r = co_await open_runtime(clock);
        auto& state = *r.state;
        auto [cancel_sender, cancel] = dbg::cancellation_signal();
        auto [source, listing] = register_views(state);
        // The concatenated text is a temporary that lives until request() has parsed it; the
        // returned object keeps its own copy of the strings.
        const auto source_request = [](std::int64_t reference) {
            return request(R"({"seq":4,"command":"source","arguments":{"sourceReference":)" + std::to_string(reference) +
                           "}}");
        };
        // The five forms are a missing reference, zero, a negative number, 2147483648, which is
        // one above the largest 32-bit signed value, and a number given as a string. They share
        // one message because they fail before any lookup.
        for (const char* bad : {R"({"seq":4,"command":"source"})",
                                R"({"seq":4,"command":"source","arguments":{"sourceReference":0}})",
                                R"({"seq":4,"command":"source","arguments":{"sourceReference":-1}})",
                                R"({"seq":4,"command":"source","arguments":{"sourceReference":2147483648}})",
                                R"({"seq":4,"command":"source","arguments":{"sourceReference":"1"}})"})
            EXPECT_EQ(said(co_await route(state, request(bad), cancel, clock)),
                      "InvalidInput: source requires a positive compiled sourceReference")
                << bad;
        // The largest 32-bit signed value passes the range check and fails only at the lookup, so
        // the text differs from the one above.
        EXPECT_EQ(said(co_await route(state, source_request(2147483647), cancel, clock)),
                  "InvalidInput: unknown or foreign compiled sourceReference");

        // Held text: the change warning, then the response.
        auto held = co_await route(state, source_request(source), cancel, clock);
        // EXPECT is used inside these coroutines because the ASSERT macros contain a plain return,
        // which a coroutine may not have.
        EXPECT_TRUE(held);
        EXPECT_EQ(held->size(), 2u);
        EXPECT_EQ(held->front().at("event").as_string(), "output");
        EXPECT_EQ(held->back().at("body").at("content").as_string(), "a\nb\nc\n");

        // Unverified read receipts hold the read back.
        runtime::EvaluationRead draining;
        // The same pending_evaluation field held a pending assignment in the first test. With a
        // draining read in it the refusal has another text and category, Conflict in place of
        // InvalidInput.
        draining.draining = true;
        state.pending_evaluation = draining;
        EXPECT_EQ(said(co_await route(state, source_request(listing), cancel, clock)),
                  "Conflict: unverified native read receipts are still draining");
        // Without this reset the next read of the listing would be refused in the same way.
        state.pending_evaluation.reset();

        // A text to read: one page request (505) and no messages now.
        EXPECT_EQ(said(co_await route(state, source_request(listing), cancel, clock)), "");
        auto page = co_await next_frame(r.peer);
        EXPECT_EQ(page.kind, 505u);
        // The double builds this payload: the ten characters of the view id, then the first line
        // number as one byte, here 1.
        EXPECT_EQ(page.payload, (Bytes{'O', 'R', 'D', 'E', 'R', 'S', '.', 'L', 'S', 'T', 1}));
        EXPECT_TRUE(state.sources.pending_read && state.sources.pending_read->page_sent);
        EXPECT_EQ(state.sources.pending_read->last, 512);
        // This is the seq of the request built by source_request, kept because the read was
        // accepted without a response yet.
        EXPECT_EQ(state.pending_source_request, 4);
        // Exact equality works because the manual clock does not move unless the test advances it.
        EXPECT_EQ(state.source_page_receipt_deadline, clock.now() + std::chrono::seconds(15));

        // A second read while the first is pending sends nothing.
        EXPECT_EQ(said(co_await route(state, source_request(listing), cancel, clock)),
                  "Conflict: native source read is already pending");
        co_await settle();
        // next_frame has already taken the first page request, so any bytes left here would mean a
        // second one was sent.
        EXPECT_EQ(r.peer.available(), 0u);

        // A page request the channel cannot take fails the engine for good.
        sources::reset_compiled_sources(state.sources);
        co_await ch::signal_shutdown(*state.channel);
        EXPECT_FALSE(co_await route(state, source_request(listing), cancel, clock));
        EXPECT_TRUE(state.native.engine_failed);
        EXPECT_TRUE(ch::is_closing(*state.channel_state));
        EXPECT_EQ(said(co_await route(state, request(R"({"seq":5,"command":"threads"})"), cancel,
                                                            clock)),
                  "InvalidInput: native engine is stopping");
    }());
}

TEST(NativeRouting, UnverifiedBreakpointsAndLoadedSources) {
    base::async::ManualClock clock;
    zezuz::testing::run([&]() -> Awaitable<void> {
        auto r = co_await open_runtime(clock);
        auto& state = *r.state;
        auto [cancel_sender, cancel] = dbg::cancellation_signal();
        auto set = [&](std::size_t count) {
            json::array breakpoints;
            for (std::size_t i = 0; i < count; ++i) breakpoints.emplace_back(json::object{{"line", i + 1}});
            return json::object{{"seq", 9},
                                {"command", "setBreakpoints"},
                                {"arguments", json::object{{"breakpoints", std::move(breakpoints)}}}};
        };
        // 4096 is the largest accepted set. One more refuses the whole request instead of cutting
        // the list short.
        auto full = co_await route(state, set(4096), cancel, clock);
        EXPECT_TRUE(full);
        EXPECT_EQ(full->at(0).at("body").at("breakpoints").as_array().size(), 4096u);
        EXPECT_EQ(said(co_await route(state, set(4097), cancel, clock)),
                  "InvalidInput: invalid breakpoint set");
        // An arguments object without a breakpoints list counts as an invalid set, while arguments
        // that are not an object at all get a message of their own in the next check.
        EXPECT_EQ(said(co_await route(
                      state, request(R"({"seq":9,"command":"setBreakpoints","arguments":{}})"), cancel, clock)),
                  "InvalidInput: invalid breakpoint set");
        EXPECT_EQ(said(co_await route(
                      state, request(R"({"seq":9,"command":"setBreakpoints","arguments":[]})"), cancel, clock)),
                  "InvalidInput: invalid setBreakpoints arguments");
        EXPECT_EQ(said(co_await route(
                      state, request(R"({"seq":9,"command":"setBreakpoints","arguments":{"breakpoints":[{"line":0}]}})"),
                      cancel, clock)),
                  "InvalidInput: invalid breakpoint line");

        register_views(state);
        auto loaded = co_await route(state, request(R"({"seq":3,"command":"loadedSources"})"),
                                                           cancel, clock);
        EXPECT_TRUE(loaded);
        // Both views are listed, including the listing whose text has not been read, so the list
        // does not depend on cached content.
        EXPECT_EQ(loaded->at(0).at("body").at("sources").as_array().size(), 2u);
        co_await ch::signal_shutdown(*state.channel);
    }());
}

}  // namespace
}  // namespace route_test
