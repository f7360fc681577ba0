// Admission on a session's shared state without a controller: what waits for
// the controller, what is refused "busy" or "superseded", and the requests
// answered at once (cancel, parameters, ping) while a run holds the session.

#include "DEVORO/editor/src/editor/editor_session.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace devoro::editor {
namespace {

namespace json = boost::json;

// Feeds request lines straight to submit_request on a shared state built by hand, with no
// controller task to take anything from it. A request that needs the controller therefore stays in
// guarded.pending, while one settled at admission puts its answer on the output queue, where
// answer() reads it. The fixture owns the sender that shared.output refers to, so dropping it
// leaves the session without output. The tests follow requests to these two exits and check what
// admission changes on the way: waiting work, closing and the disconnect reason.
struct Fixture {
    Fixture() {
        auto [tx, rx] = base::async::channel<json::value>(kOutputCapacity);
        sender = std::make_shared<OutputSender>(std::move(tx));
        receiver.emplace(std::move(rx));
        shared.route = {"0A1B2C3D", std::string(32, 'A'), std::string(32, 'B')};
        shared.output = sender;
        shared.slot = std::make_shared<execution::ExecutionSlot>(clock);
    }
    SubmitResult submit(const std::string& line) { return submit_request(shared, line); }
    // Does not wait: an empty result means that no answer is queued at this moment. Admission
    // answers before submit returns, so this is enough to show that a request was parked for the
    // controller.
    std::optional<json::object> answer() {
        auto item = receiver->try_recv();
        if (!item) return std::nullopt;
        return item->as_object();
    }

    base::async::ManualClock clock;
    std::shared_ptr<OutputSender> sender;
    std::optional<base::async::Receiver<json::value>> receiver;
    SqlEditorShared shared;
};

// Splices extra in front of the closing brace without a separator, so a non-empty extra must bring
// its own leading comma.
std::string req(std::string_view type, int seq, std::string_view extra = "") {
    return "{\"version\":1,\"type\":\"" + std::string(type) + "\",\"seq\":" + std::to_string(seq) +
           std::string(extra) + "}";
}
// The stamp's requestId R1 is the name by which later cancel and parameters requests address this
// run, and version 5 comes back as executionVersion when a run is refused.
constexpr std::string_view kSnapshot =
    R"(,"snapshot":{"version":5,"stamp":{"documentId":"d","documentRevision":"1","requestId":"R1","contextId":"c","contextRevision":"1","cursor":{"line":0,"character":0}},"text":"SELECT 1 FROM T","selection":null})";
constexpr std::string_view kCompleteSnapshot =
    R"(,"snapshot":{"version":2,"stamp":{"documentId":"d","documentRevision":"1","requestId":"C1","contextId":"c","contextRevision":"1","cursor":{"line":0,"character":0}},"text":"SELECT","trigger":"manual"})";

TEST(EditorAdmission, RunHoldsTheSessionWhileControlsAreAnswered) {
    Fixture f;
    ASSERT_EQ(f.submit(req("run", 1, kSnapshot)), SubmitResult::Accepted);
    EXPECT_FALSE(f.answer()) << "the run waits for the controller";
    ASSERT_TRUE(f.shared.guarded.pending);
    EXPECT_TRUE(f.shared.guarded.statement_work);

    struct Step {
        std::string line;
        json::object expected;
    };
    // The steps depend on the run with seq 1 still waiting. Cancel 6 names runSeq 2 and finds
    // nothing running; cancel 7 names runSeq 1 and hits; cancel 8 repeats it and gets the same
    // answer. Accepted in the loop below means that the line was taken, not that the request
    // succeeded.
    const Step steps[] = {
        {req("run", 2, kSnapshot), {{"ok", false}, {"code", "busy"}}},
        {req("commit", 3), {{"ok", false}, {"code", "busy"}}},
        {req("open", 4), {{"ok", false}, {"code", "busy"}}},
        {req("ping", 5), {{"ok", true}, {"closing", false}}},
        {req("cancel", 6, R"(,"runId":"R1","runSeq":2)"), {{"ok", false}, {"code", "notRunning"}}},
        {req("cancel", 7, R"(,"runId":"R1","runSeq":1)"), {{"ok", true}, {"runId", "R1"}, {"cancelRequested", true}}},
        {req("cancel", 8, R"(,"runId":"R1","runSeq":1)"), {{"ok", true}, {"runId", "R1"}, {"cancelRequested", true}}},
        {req("parameters", 9,
             R"(,"runId":"R1","runSeq":1,"index":0,"challengeId":"0123456789ABCDEF0123456789ABCDEF","inputs":[])"),
         {{"ok", false}, {"code", "notAwaitingParameters"}}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.line);
        ASSERT_EQ(f.submit(step.line), SubmitResult::Accepted);
        auto a = f.answer();
        ASSERT_TRUE(a);
        auto result = a->at("result").as_object();
        for (const auto& [key, value] : step.expected) EXPECT_EQ(result.at(key), value) << json::serialize(result);
        // A refused run is still answered in the shape of a run result, with the snapshot's
        // version and stamp and an empty results array, which ties it to its request.
        if (result.at("ok") == false && a->at("type") == "run") {
            EXPECT_EQ(result.at("executionVersion"), 5);
            EXPECT_EQ(result.at("stamp").at("requestId"), "R1");
            EXPECT_EQ(result.at("results"), json::array());
        }
    }
    // A close answers the waiting run "superseded"; its own answer is the controller's.
    ASSERT_EQ(f.submit(req("close", 10)), SubmitResult::Accepted);
    auto superseded = f.answer();
    ASSERT_TRUE(superseded);
    EXPECT_EQ(superseded->at("seq"), 1);
    EXPECT_EQ(superseded->at("result").at("code"), "superseded");
    EXPECT_FALSE(f.answer());
    EXPECT_EQ(f.shared.guarded.disconnect_reason, session::kRequested);
    EXPECT_EQ(f.submit(req("ping", 11)), SubmitResult::Closed);
}

TEST(EditorAdmission, NewerCompletionSupersedesTheWaitingOne) {
    Fixture f;
    ASSERT_EQ(f.submit(req("complete", 1, kCompleteSnapshot)), SubmitResult::Accepted);
    ASSERT_EQ(f.submit(req("complete", 2, kCompleteSnapshot)), SubmitResult::Accepted);
    auto a = f.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->at("seq"), 1);
    const auto& result = a->at("result");
    EXPECT_EQ(result.at("code"), "superseded");
    EXPECT_EQ(result.at("native"), nullptr);
    // The completion error response for the snapshot's version and stamp.
    EXPECT_EQ(result.at("completion").at("version"), 2);
    EXPECT_EQ(result.at("completion").at("status"), "error");
    EXPECT_EQ(result.at("completion").at("stamp").at("requestId"), "C1");
    EXPECT_EQ(result.at("completion").at("error").at("code"), "superseded");
    EXPECT_EQ(f.shared.guarded.pending->seq, 2);
    EXPECT_EQ(f.shared.guarded.completion_seq, 2);
    // Anything else while a completion waits is busy.
    ASSERT_EQ(f.submit(req("transaction_state", 3)), SubmitResult::Accepted);
    EXPECT_EQ(f.answer()->at("result").at("code"), "busy");
}

TEST(EditorAdmission, PendingCatalogRequestRules) {
    Fixture f;
    auto [tx, rx] = base::async::oneshot<controller::CatalogAnswer>();
    f.shared.guarded.pending_lsp =
        controller::PendingLspRequest{.kind = controller::LspRequestKind::hover, .generation = 1, .responder = std::move(tx)};
    ASSERT_EQ(f.submit(req("open", 1)), SubmitResult::Accepted);
    EXPECT_EQ(f.answer()->at("result").at("code"), "busy");
    // An editor completion replaces the catalog request, whose waiter hears "superseded".
    ASSERT_EQ(f.submit(req("complete", 2, kCompleteSnapshot)), SubmitResult::Accepted);
    EXPECT_FALSE(f.answer());
    auto got = rx.try_recv();
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error(), controller::OwnerFailure::superseded);
    EXPECT_FALSE(f.shared.guarded.pending_lsp);
}

TEST(EditorAdmission, FullQueueEndsTheSession) {
    Fixture f;
    // Nobody reads the queue, so eight answers fill it. The ninth ping is still Accepted, but its
    // answer finds no room, which sets closing; the tenth then gets Closed.
    for (int seq = 1; seq <= 8; ++seq) ASSERT_EQ(f.submit(req("ping", seq)), SubmitResult::Accepted);
    EXPECT_EQ(f.submit(req("ping", 9)), SubmitResult::Accepted);
    EXPECT_TRUE(f.shared.guarded.closing);
    EXPECT_EQ(f.shared.guarded.disconnect_reason, session::kOutputUnavailable);
    EXPECT_EQ(f.submit(req("ping", 10)), SubmitResult::Closed);
    // Without a strong sending end the session has no output at all.
    Fixture g;
    // shared.output does not keep the sender alive, so after this it leads nowhere and the very
    // first request ends the session.
    g.sender.reset();
    EXPECT_EQ(g.submit(req("ping", 1)), SubmitResult::Closed);
    EXPECT_EQ(g.shared.guarded.disconnect_reason, session::kOutputUnavailable);
}

TEST(EditorAdmission, ParametersBoundsAreProtocolRules) {
    const std::string head =
        R"(,"runId":"R1","runSeq":1,"index":0,"challengeId":"0123456789ABCDEF0123456789ABCDEF","inputs":[)";
    std::string inputs129;
    for (int i = 0; i < 129; ++i) inputs129 += std::string(i ? "," : "") + R"({"ordinal":1,"value":{"type":"int32","value":1}})";
    std::string padded = req("parameters", 2, head + "]");
    // Spaces go in just before the closing brace, so the line stays valid JSON and reaches exactly
    // 524,289 bytes, one more than 512 KiB; its length alone is what gets it refused.
    padded.insert(padded.size() - 1, std::string(524'289 - padded.size(), ' '));
    // The cancel with seq 2 naming runSeq 2 is refused because a run must have an earlier seq than
    // the request that names it; cancel 6 with runSeq 2 in the first test was accepted and
    // answered. The last case fails on the lower-case letters in challengeId.
    const std::string cases[] = {req("parameters", 2, head + inputs129 + "]"), padded,
                                 req("cancel", 2, R"(,"runId":"R1","runSeq":2)"),
                                 req("parameters", 2, R"(,"runId":"R1","runSeq":1,"index":0,"challengeId":"0123456789abcdef0123456789ABCDEF","inputs":[])")};
    // A fresh fixture for each line, since a rejection closes the session; with a shared one the
    // second line would get Closed instead of Rejected.
    for (const auto& line : cases) {
        Fixture f;
        ASSERT_EQ(f.submit(req("ping", 1)), SubmitResult::Accepted);
        EXPECT_EQ(f.submit(line), SubmitResult::Rejected) << line.substr(0, 120);
        EXPECT_EQ(f.shared.guarded.disconnect_reason, session::kProtocolRejected);
    }
}

}  // namespace
}  // namespace devoro::editor
