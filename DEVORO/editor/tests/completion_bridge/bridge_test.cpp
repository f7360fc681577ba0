// The editor session as the language server's SQL owner: tickets from the
// session's published context and its refusals, completion handed to the
// controller and answered from its reply, and a request the session drops for
// a newer one answering as superseded.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/async/runtime.hpp"

#include "DEVORO/editor/src/editor/completion_bridge/bridge.hpp"
#include "DEVORO/editor/src/editor/controller/controller.hpp"
#include "DEVORO/src/lsp/convert/completion_json.hpp"
#include "DEVORO/src/lsp/server/server.hpp"

namespace devoro::editor::completion_bridge {
namespace {

namespace json = boost::json;

// Used both as the session's owner id and in the requests, which are admitted only while the two
// agree.
const std::string kOwnerId(32, 'A');
const std::string kUri = "file:///q.sql";

// One editor session joined to a language server, with the test thread in the controller's part:
// it takes requests from the shared state and answers them through their responder. Members are
// destroyed in reverse order, so the runtime, declared first, outlives the owner that was given
// its executor.
struct Fixture {
    base::async::Runtime runtime{{.worker_threads = 1}};
    // Publishes context C1 at revision 7 before the owner is made, so a fresh fixture admits
    // requests at once. The tests repeat these values in their stamps, and any other revision
    // counts as a changed context.
    std::shared_ptr<SqlEditorShared> shared = [] {
        auto s = std::make_shared<SqlEditorShared>();
        s->route.ownerId = kOwnerId;
        SqlEditorContext context;
        context.contextId = "C1";
        context.contextRevision = "7";
        context.environment = std::make_shared<sql::SqlEnvironmentSnapshot>();
        s->guarded.published = PublishedContext(std::move(context));
        return s;
    }();
    std::shared_ptr<lsp::DocumentOwnerTable> owners = std::make_shared<lsp::DocumentOwnerTable>();
    std::shared_ptr<lsp::LspOwner> owner = make_lsp_owner(shared, runtime.executor());
    lsp::LspServer server = lsp::new_server(owners);
    // Atomic because the waker runs on the runtime's thread while the test thread reads the count.
    std::atomic<int> wakes{0};
    // The session's output queue, read by the test in place of the SQL service.
    std::shared_ptr<OutputSender> output;
    OutputReceiver responses;

    Fixture() {
        // The sending end goes into the shared state and the receiving end stays here, so a test
        // can see what the session would have written to its client.
        auto [sender, receiver] = base::async::channel<json::value>(kOutputCapacity);
        output = std::make_shared<OutputSender>(std::move(sender));
        responses = std::move(receiver);
        shared->output = output;
    }

    // Has three results: the answer itself, nothing for a message that needs no answer such as a
    // notification, or the marker value "<pending>". A pending answer is moved into keep so that
    // the test can poll it again later; without keep it is dropped on return.
    std::optional<json::value> send(std::string_view body, std::optional<lsp::LspAnswer>* keep = nullptr) {
        auto answer = lsp::serve_message(server, body);
        // This first poll also registers the waker. It captures the fixture, so a kept answer must
        // not outlive it; the tests therefore declare the fixture before the variable that holds
        // the answer.
        auto polled = lsp::response::answer_request(answer, [this] { ++wakes; });
        if (polled.state == lsp::AnswerState::Pending) {
            if (keep) *keep = std::move(answer);
            return json::value("<pending>");
        }
        if (polled.state == lsp::AnswerState::Nothing) return std::nullopt;
        return polled.response;
    }
    // The order is that of the protocol: initialize, initialized, then the document. The document
    // opens at version 3 with a text of 14 characters, the values that later show up as revision
    // "3" and cursor 14.
    void start() {
        send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"capabilities":{}}})");
        send(R"({"jsonrpc":"2.0","method":"initialized"})");
        send(R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":{"uri":")" + kUri +
             R"(","languageId":"sql","version":3,"text":"SELECT * FROM "}}})");
    }
    // Emptying the place while holding the lock is what makes this a take: the same request can't
    // be picked up twice, and the place is free for the next one. Gives nothing when no request
    // waits.
    std::optional<controller::PendingLspRequest> take_pending() {
        std::lock_guard guard(shared->lock);
        return std::exchange(shared->guarded.pending_lsp, std::nullopt);
    }
};

// Character 14 is the end of "SELECT * FROM ", where a table name is expected.
const std::string kCompletion = R"({"jsonrpc":"2.0","id":5,"method":"textDocument/completion","params":{"textDocument":{"uri":")" +
                                kUri + R"("},"position":{"line":0,"character":14}}})";

TEST(EditorCompletionBridge, TicketsFollowThePublishedContext) {
    Fixture f;
    const auto authorized = lsp::owner::authorize_document(*f.owners, kUri, f.owner);
    ASSERT_TRUE(authorized);
    EXPECT_EQ(authorized->context.ownerId, kOwnerId);
    EXPECT_EQ(authorized->context.contextId, "C1");
    // The first authorization of a document gets number 1, and the ticket below must carry the
    // same number to show which authorization it was issued under.
    EXPECT_EQ(authorized->number, "1");
    auto ticket = lsp::owner::admit_with_owner(*f.owners, kUri);
    ASSERT_TRUE(ticket);
    EXPECT_EQ(ticket->kind, lsp::kEditorOwnerKind);
    EXPECT_EQ(ticket->authorization, "1");
    struct Case {
        std::string name;
        std::function<void(SqlEditorGuarded&)> change;
        lsp::LspBridgeStatus refusal;
    };
    // Each entry changes one part of the guarded state and names the refusal that must follow. A
    // published value can itself be a refusal, as in the rollback case, and it is then passed on
    // as it is.
    const std::vector<Case> cases = {
        {"statement running", [](SqlEditorGuarded& g) { g.statement_work = true; }, lsp::LspBridgeStatus::busy},
        {"closing", [](SqlEditorGuarded& g) { g.closing = true; }, lsp::LspBridgeStatus::unavailable},
        {"needs rollback",
         [](SqlEditorGuarded& g) { g.published = PublishedContext(lsp::LspBridgeStatus::transactionNeedsRollback); },
         lsp::LspBridgeStatus::transactionNeedsRollback},
        {"no context", [](SqlEditorGuarded& g) { g.published.reset(); }, lsp::LspBridgeStatus::unavailable},
    };
    for (const auto& c : cases) {
        Fixture g;
        // Authorized while the session is still in order, so the refusal below comes from the
        // change alone. It also shows that the session's state is looked at again for each ticket,
        // not just at authorization.
        ASSERT_TRUE(lsp::owner::authorize_document(*g.owners, kUri, g.owner));
        {
            std::lock_guard guard(g.shared->lock);
            c.change(g.shared->guarded);
        }
        const auto refused = lsp::owner::admit_with_owner(*g.owners, kUri);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error(), c.refusal) << c.name;
    }
    // An owner that has ended is found gone, not kept alive by the table.
    f.owner.reset();
    EXPECT_EQ(lsp::owner::admit_with_owner(*f.owners, kUri).error(), lsp::LspBridgeStatus::unavailable);
}

TEST(EditorCompletionBridge, CompletionThroughTheController) {
    Fixture f;
    f.start();
    ASSERT_TRUE(lsp::owner::authorize_document(*f.owners, kUri, f.owner));
    std::optional<lsp::LspAnswer> waiting;
    // The answer has to wait, because only the controller can supply catalog names; the test plays
    // that part next.
    ASSERT_EQ(f.send(kCompletion, &waiting), json::value("<pending>"));
    auto pending = f.take_pending();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->kind, controller::LspRequestKind::completion);
    // The stamp ties the request to one state of the document: the server's own id for it, the
    // version from didOpen as text, the context and the cursor.
    EXPECT_EQ(pending->request.stamp.documentId, "lsp-document-1");
    EXPECT_EQ(pending->request.stamp.documentRevision, "3");
    EXPECT_EQ(pending->request.stamp.contextId, "C1");
    EXPECT_EQ(pending->request.stamp.character, 14u);
    EXPECT_EQ(pending->request.text, "SELECT * FROM ");
    // The controller serves it: the editor's completion reply for that stamp.
    completion::CompletionResult result;
    // The ids are copied from the stamp, not written out, so the reply belongs to this very
    // request. The context and cursor set below repeat the stamp's values as well.
    result.document_id = pending->request.stamp.documentId;
    result.document_revision = pending->request.stamp.documentRevision;
    result.request_id = pending->request.stamp.requestId;
    result.context_id = "C1";
    result.context_revision = "7";
    result.cursor = {0, 14};
    result.mode = 3;
    result.context = analysis::AnalysisContext::Tables;
    completion::CompletionCandidate c;
    c.label = c.filterText = c.newText = "ORDERS";
    // An empty range at the cursor inserts the name and replaces nothing.
    c.range = {{0, 14}, {0, 14}};
    c.kind = completion::CandidateKind::Table;
    c.origin = completion::CandidateOrigin::Catalog;
    result.candidates.push_back(c);
    const auto reply = lsp::convert::completion_result_to_json(result);
    ASSERT_TRUE(reply);
    pending->responder.send(controller::CatalogResult{controller::LspRequestKind::completion,
                                                       json::parse(*reply).as_object(), false});
    // The answer arrives on the runtime's thread and wakes the poller.
    for (int i = 0; i < 6000 && f.wakes.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(f.wakes.load(), 0);
    // The waker is empty because the wake has already come: this poll has to find the response
    // ready.
    auto polled = lsp::response::answer_request(*waiting, [] {});
    ASSERT_EQ(polled.state, lsp::AnswerState::Response);
    EXPECT_EQ(polled.response.at("result").at("items").at(0).at("label"), "ORDERS") << json::serialize(polled.response);
}

TEST(EditorCompletionBridge, CatalogHoverAsksForAColumnThenAnObject) {
    Fixture f;
    f.start();
    ASSERT_TRUE(lsp::owner::authorize_document(*f.owners, kUri, f.owner));
    std::optional<lsp::LspAnswer> waiting;
    // The cursor on "ORDERS" of "SELECT * FROM ORDERS" (no keyword documentation there).
    f.send(R"({"jsonrpc":"2.0","method":"textDocument/didChange","params":{"textDocument":{"uri":")" + kUri +
           R"(","version":4},"contentChanges":[{"text":"SELECT * FROM ORDERS"}]}})");
    // Character 16 lies inside ORDERS, which takes up characters 14 to 19 of the changed text.
    const std::string hover = R"({"jsonrpc":"2.0","id":8,"method":"textDocument/hover","params":{"textDocument":{"uri":")" +
                              kUri + R"("},"position":{"line":0,"character":16}}})";
    ASSERT_EQ(f.send(hover, &waiting), json::value("<pending>"));
    // The second request appears only after the first reply has been handled on the runtime's
    // thread, so the place has to be polled. The loop condition takes and tests in one step; if
    // time runs out the result is empty and the caller's assertion fails.
    const auto next_pending = [&] {
        std::optional<controller::PendingLspRequest> pending;
        for (int i = 0; i < 6000 && !(pending = f.take_pending()); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return pending;
    };
    auto column = next_pending();
    ASSERT_TRUE(column);
    EXPECT_EQ(column->kind, controller::LspRequestKind::hover);
    EXPECT_FALSE(column->object_hover);
    // An empty hover result says that no column was found under the cursor. This is what makes the
    // owner ask again, this time for an object.
    column->responder.send(controller::CatalogResult{controller::LspRequestKind::hover, {}, false});
    auto object = next_pending();
    ASSERT_TRUE(object);
    EXPECT_TRUE(object->object_hover);
    controller::ObjectHoverTarget target;
    target.object = {sql::metadata::CatalogName{"APP", "APP", ""}, sql::metadata::CatalogName{"ORDERS", "ORDERS", ""},
                     "T"};
    // An empty list, not an unset one: the object is known and has no columns to show.
    target.columns.emplace();
    target.range = {{0, 14}, {0, 20}};
    controller::CatalogResult found{controller::LspRequestKind::hover, {}, true};
    // The reply carries the target itself, not finished text; the expected first line is produced
    // on the way to the language server's answer.
    found.hover = controller::HoverTarget(target);
    object->responder.send(std::move(found));
    for (int i = 0; i < 6000 && f.wakes.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto polled = lsp::response::answer_request(*waiting, [] {});
    ASSERT_EQ(polled.state, lsp::AnswerState::Response);
    const auto& value = polled.response.at("result").at("contents").at("value").as_string();
    // Only the start of the text is compared, because the full layout has its own tests.
    EXPECT_EQ(std::string_view(value).rfind("Catalog object: APP.ORDERS\n", 0), 0u) << json::serialize(polled.response);
}

// A query column that the text follows to a column of a named object: the
// owner's column target of that object is shown with the query column's
// projected output; a column of another object answers as stale.
TEST(EditorCompletionBridge, AColumnOfANamedObjectIsShownWithItsProjectedOutput) {
    struct Case {
        const char* table;
        std::string expected;  // the start of the hover text, or the error code
    };
    const Case cases[] = {
        {"ORDERS", "APP.ORDERS.PRICE\nProjected output: C.PRICE\nData type: DECIMAL\n"},
        {"INVOICES", "-32801"},
    };
    // Each fixture opens its document at version 3, so 4 and then 5 are both newer than the opened
    // text.
    int version = 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        Fixture f;
        f.start();
        ASSERT_TRUE(lsp::owner::authorize_document(*f.owners, kUri, f.owner));
        std::optional<lsp::LspAnswer> waiting;
        // The cursor on the last PRICE.
        const std::string text = "WITH C AS (SELECT PRICE FROM APP.ORDERS) SELECT C.PRICE FROM C";
        f.send(R"({"jsonrpc":"2.0","method":"textDocument/didChange","params":{"textDocument":{"uri":")" + kUri +
               R"(","version":)" + std::to_string(version++) + R"(},"contentChanges":[{"text":")" + text + R"("}]}})");
        const std::string hover = R"({"jsonrpc":"2.0","id":9,"method":"textDocument/hover","params":{"textDocument":{"uri":")" +
                                  kUri + R"("},"position":{"line":0,"character":51}}})";
        ASSERT_EQ(f.send(hover, &waiting), json::value("<pending>"));
        const auto next_pending = [&] {
            std::optional<controller::PendingLspRequest> pending;
            for (int i = 0; i < 6000 && !(pending = f.take_pending()); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return pending;
        };
        auto column = next_pending();
        ASSERT_TRUE(column);
        // Finding no catalog column for the query column is expected here, since C is no catalog
        // object. The next request then asks about the object that the text leads to.
        column->responder.send(controller::CatalogResult{controller::LspRequestKind::hover, {}, false});
        auto object = next_pending();
        ASSERT_TRUE(object);
        controller::ColumnHoverTarget target;
        target.column.schema = {"APP", "APP"};
        // The one value that differs between the cases. ORDERS is the table the text names, while
        // INVOICES stands for a reply about some other object, which must not be shown under this
        // cursor.
        target.column.table = {c.table, c.table};
        target.column.name = {"PRICE", "PRICE"};
        target.column.dataType = "DECIMAL";
        target.column.lengthAttribute = 9;
        target.range = {{0, 50}, {0, 55}};
        controller::CatalogResult found{controller::LspRequestKind::hover, {}, true};
        found.hover = controller::HoverTarget(target);
        object->responder.send(std::move(found));
        for (int i = 0; i < 6000 && f.wakes.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto polled = lsp::response::answer_request(*waiting, [] {});
        ASSERT_EQ(polled.state, lsp::AnswerState::Response);
        const auto& response = polled.response.as_object();
        // A leading minus sign marks an expected error code; a hover text starts with a schema
        // name. The code is compared in its serialized form, so one string field serves both kinds
        // of case.
        if (c.expected.front() == '-') {
            ASSERT_TRUE(response.contains("error")) << json::serialize(response);
            EXPECT_EQ(json::serialize(response.at("error").at("code")), c.expected);
            continue;
        }
        ASSERT_TRUE(response.contains("result")) << json::serialize(response);
        const std::string value(response.at("result").at("contents").at("value").as_string());
        EXPECT_EQ(value.rfind(c.expected, 0), 0u) << value;
        // This label belongs to the framed form of the column text, so finding it shows that the
        // projected output was framed and not just put in front of the plain details.
        EXPECT_NE(value.find("\nCatalog nullable: "), std::string::npos) << value;
    }
}

TEST(EditorCompletionBridge, DroppedForANewerRequest) {
    Fixture f;
    f.start();
    ASSERT_TRUE(lsp::owner::authorize_document(*f.owners, kUri, f.owner));
    std::optional<lsp::LspAnswer> waiting;
    // The request is left in the controller's place on purpose: nothing takes it, so the next one
    // has something to replace.
    ASSERT_EQ(f.send(kCompletion, &waiting), json::value("<pending>"));
    // Another catalog request takes the controller's one place.
    const controller::LspCatalogRequest newer_request{
        .uri = kUri,
        .owner = {.ownerId = kOwnerId, .contextId = "C1", .contextRevision = "7"},
        .stamp = {"d", "1", "r", "C1", "7", 0, 8},
        .text = "SELECT 1"};
    auto newer = controller::submit_lsp_request(*f.shared, newer_request, controller::LspRequestKind::completion);
    ASSERT_TRUE(newer);
    // The test has sent no reply, so this wake can only come from the first request being dropped.
    for (int i = 0; i < 6000 && f.wakes.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto polled = lsp::response::answer_request(*waiting, [] {});
    ASSERT_EQ(polled.state, lsp::AnswerState::Response);
    // The protocol's code for modified content, which tells the client that the result is out of
    // date and not that the server failed.
    EXPECT_EQ(polled.response.at("error").at("code"), -32801) << json::serialize(polled.response);
    // A closing session takes no more requests.
    {
        // Set after the two accepted submissions, with the same request used again, so the closing
        // flag alone explains the refusal.
        std::lock_guard guard(f.shared->lock);
        f.shared->guarded.closing = true;
    }
    EXPECT_EQ(controller::submit_lsp_request(*f.shared, newer_request, controller::LspRequestKind::completion).error(),
              lsp::LspBridgeStatus::unavailable);
}

// What submitting a catalog request checks before it takes the controller's
// place, and what it takes that place from; a refusal changes nothing.
TEST(EditorCompletionBridge, CatalogRequestAdmission) {
    using controller::LspRequestKind;
    using Status = lsp::LspBridgeStatus;
    // The starting point of each case. It is copied before a change is applied, so the cases do
    // not affect one another.
    const controller::LspCatalogRequest valid{.uri = kUri,
                                              .owner = {.ownerId = kOwnerId, .contextId = "C1", .contextRevision = "7"},
                                              .stamp = {"d", "1", "r", "C1", "7", 0, 8},
                                              .text = "SELECT 1"};
    // Holds a schema and a table for each side. The flag is true for a system name and false for
    // an SQL name, which decides the length limit: 10 characters are accepted for a system name
    // and 128 for an SQL name.
    const controller::RelationshipsTarget tables{{false, "APP"}, {false, "ORDERS"}, {true, "APP"}, {true, "LINES"}};
    using Change = std::function<void(controller::LspCatalogRequest&, SqlEditorGuarded&)>;
    // An empty refusal means that the request must be admitted. The change may alter the request,
    // the session, or neither.
    struct Case {
        const char* name;
        LspRequestKind kind;
        Change change;
        std::optional<Status> refusal;
        std::optional<controller::RelationshipsTarget> target = std::nullopt;
    };
    const auto none = [](controller::LspCatalogRequest&, SqlEditorGuarded&) {};
    // Puts an editor completion with seq 4 in the waiting place. The request, the flag and the seq
    // are set together because they describe one waiting completion; the seq comes back in the
    // answer that reports it as superseded.
    const auto waiting_complete = [](controller::LspCatalogRequest&, SqlEditorGuarded& g) {
        g.pending = Request{.version = 1, .seq = 4, .type = RequestType::complete, .snapshot = "{}"};
        g.completion_requested = true;
        g.completion_seq = 4;
    };
    // Replaces only the first table, so the other three names stay valid and the length under test
    // decides the result.
    auto with_tables = [&](controller::CatalogName table1) {
        auto t = tables;
        t.table1 = std::move(table1);
        return t;
    };
    const std::vector<Case> cases = {
        {"a completion", LspRequestKind::completion, none, std::nullopt},
        {"a URI of 4,096 bytes", LspRequestKind::completion,
         [](auto& r, auto&) { r.uri = "file:///" + std::string(4'088, 'a'); }, std::nullopt},
        {"a URI of 4,097 bytes", LspRequestKind::completion,
         [](auto& r, auto&) { r.uri = "file:///" + std::string(4'089, 'a'); }, Status::invalidRequest},
        {"a URI with NUL", LspRequestKind::completion, [](auto& r, auto&) { r.uri.push_back('\0'); },
         Status::invalidRequest},
        {"a cursor past the line", LspRequestKind::completion, [](auto& r, auto&) { r.stamp.character = 9; },
         Status::invalidRequest},
        {"an empty request id", LspRequestKind::hover, [](auto& r, auto&) { r.stamp.requestId.clear(); },
         Status::invalidRequest},
        {"a text over 256 KiB", LspRequestKind::completion,
         [](auto& r, auto&) { r.text = std::string(262'145, ' '); }, Status::invalidRequest},
        {"relationships", LspRequestKind::relationships, none, std::nullopt, tables},
        {"relationships without tables", LspRequestKind::relationships, none, Status::invalidRequest},
        {"relationships with a system name of 10 characters", LspRequestKind::relationships, none, std::nullopt,
         with_tables({true, "ABCDEFGHIJ"})},
        {"relationships with a system name of 11 characters", LspRequestKind::relationships, none,
         Status::invalidRequest, with_tables({true, "ABCDEFGHIJK"})},
        {"relationships with an SQL name of 128 characters", LspRequestKind::relationships, none, std::nullopt,
         with_tables({false, std::string(128, 'N')})},
        {"relationships with a space trigger", LspRequestKind::relationships, [](auto& r, auto&) { r.trigger = 1; },
         Status::invalidRequest, tables},
        {"another context revision", LspRequestKind::completion,
         [](auto& r, auto&) { r.stamp.contextRevision = r.owner.contextRevision = "8"; }, Status::contextChanged},
        {"another owner", LspRequestKind::hover, [](auto& r, auto&) { r.owner.ownerId = std::string(32, 'B'); },
         Status::contextChanged},
        {"a statement running", LspRequestKind::completion, [](auto&, auto& g) { g.statement_work = true; },
         Status::busy},
        {"closing", LspRequestKind::completion, [](auto&, auto& g) { g.closing = true; }, Status::unavailable},
        {"a hover while the controller serves one", LspRequestKind::hover,
         [&](auto&, auto& g) { g.owner_context = valid.owner; }, Status::busy},
        {"a hover beside a waiting editor completion", LspRequestKind::hover, waiting_complete, Status::busy},
        {"relationships beside a waiting editor completion", LspRequestKind::relationships, waiting_complete,
         Status::busy, tables},
        {"a completion replacing a waiting editor completion", LspRequestKind::completion, waiting_complete,
         std::nullopt},
    };
    // A new fixture for each case keeps the generation count and the output queue free of traces
    // from the case before.
    for (const auto& c : cases) {
        Fixture f;
        auto request = valid;
        {
            // The block ends before the submission, which works on the same guarded state.
            std::lock_guard guard(f.shared->lock);
            c.change(request, f.shared->guarded);
        }
        // Both values are taken before the submission, as the measure for what it changed or left
        // alone.
        const bool editor_waiting = f.shared->guarded.pending.has_value();
        const auto generation = f.shared->guarded.lsp_generation;
        auto submitted = controller::submit_lsp_request(*f.shared, request, c.kind, false, c.target);
        // Taken after the call has returned and held to the end of the round, because g refers to
        // the guarded state itself and not to a copy.
        std::lock_guard guard(f.shared->lock);
        const auto& g = f.shared->guarded;
        if (c.refusal) {
            ASSERT_FALSE(submitted) << c.name;
            // The status is only half of the rule. The checks that follow make sure a refused
            // request did not take the place, raise the generation, remove a waiting editor
            // completion or send an answer on its behalf.
            EXPECT_EQ(submitted.error(), *c.refusal) << c.name;
            EXPECT_FALSE(g.pending_lsp) << c.name;
            EXPECT_EQ(g.lsp_generation, generation) << c.name;
            EXPECT_EQ(g.pending.has_value(), editor_waiting) << c.name;
            EXPECT_FALSE(f.responses.try_recv()) << c.name;
            continue;
        }
        ASSERT_TRUE(submitted) << c.name;
        ASSERT_TRUE(g.pending_lsp) << c.name;
        EXPECT_EQ(g.pending_lsp->kind, c.kind) << c.name;
        // Exactly one step up, which lets a later reader tell this request from the one that held
        // the place before.
        EXPECT_EQ(g.pending_lsp->generation, generation + 1) << c.name;
        // The waiting editor request and its flag have to go together; a flag left set would
        // announce a completion that no longer exists.
        EXPECT_FALSE(g.pending) << c.name;
        EXPECT_FALSE(g.completion_requested) << c.name;
        // The answer must already be in the queue when the submission returns, since nothing waits
        // for it here. One is expected only where an editor completion was waiting, so that its
        // sender is not left without a reply.
        auto answer = f.responses.try_recv();
        EXPECT_EQ(answer.has_value(), editor_waiting) << c.name;
        if (answer) {
            EXPECT_EQ(answer->at("seq"), 4) << c.name;
            EXPECT_EQ(answer->at("type"), "complete") << c.name;
            EXPECT_EQ(answer->at("result").at("code"), "superseded") << c.name;
        }
    }
}

// While the controller serves a catalog request its work may mark the
// environment not current; the context it holds still admits the owner's
// documents when it is the published one, and nothing else does.
TEST(EditorCompletionBridge, HeldOwnerContextAdmitsWhileTheControllerServes) {
    using controller::OwnerFailure;
    const std::string owner(32, 'A');
    const std::string other(32, 'B');
    auto environment = std::make_shared<sql::SqlEnvironmentSnapshot>();
    struct Case {
        // The failure is empty where the owner's documents must be admitted; held is the context
        // the controller is serving at that moment.
        const char* name;
        bool current;
        std::optional<controller::OwnerContext> held;
        bool statement_work;
        std::optional<OwnerFailure> failure;
    };
    // Names the same owner, context id and revision as the context published below. Each variant
    // made by the next helper differs from it in the owner or the revision, and one difference is
    // enough for a refusal.
    const controller::OwnerContext matching{.ownerId = owner, .contextId = "C", .contextRevision = "R"};
    auto with = [&](std::string owner_id, std::string revision) {
        return controller::OwnerContext{.ownerId = std::move(owner_id), .contextId = "C", .contextRevision = std::move(revision)};
    };
    // The last case holds the matching context and is still refused as busy: a running statement
    // outweighs the held context.
    const Case cases[] = {
        {"current, nothing held", true, std::nullopt, false, std::nullopt},
        {"not current, nothing held", false, std::nullopt, false, OwnerFailure::contextChanged},
        {"not current, the published context held", false, matching, false, std::nullopt},
        {"not current, another owner's context held", false, with(other, "R"), false, OwnerFailure::contextChanged},
        {"not current, an older revision held", false, with(owner, "R0"), false, OwnerFailure::contextChanged},
        {"statement work", false, matching, true, OwnerFailure::busy},
    };
    for (const auto& c : cases) {
        // One environment is shared by all cases, and the published context keeps a pointer to it,
        // so the flag has to be set anew in each round.
        environment->current = c.current;
        SqlEditorGuarded g;
        g.published = PublishedContext(
            SqlEditorContext{.contextId = "C", .contextRevision = "R", .environment = environment});
        g.owner_context = c.held;
        g.statement_work = c.statement_work;
        // Needs no lock, because g is local to this round and no other thread can reach it.
        auto admitted = controller::bridge_owner_context(g, owner);
        if (c.failure) {
            ASSERT_FALSE(admitted) << c.name;
            EXPECT_EQ(admitted.error(), *c.failure) << c.name;
        } else {
            ASSERT_TRUE(admitted) << c.name;
            // The result is the same context whether it was admitted through the current
            // environment or through the held one.
            EXPECT_EQ(*admitted, matching) << c.name;
        }
        // The controller's own owner context never falls back on the held one.
        EXPECT_EQ(controller::owner_context(g, owner).has_value(), c.current && !c.statement_work) << c.name;
    }
}

}  // namespace
}  // namespace devoro::editor::completion_bridge
