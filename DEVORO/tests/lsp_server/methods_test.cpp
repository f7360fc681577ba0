// Admission and answers: the limits and refusals of the shared pipeline,
// staleness of answers that wait for the SQL owner, and each method's answer
// on a small document.

#include <gtest/gtest.h>

#include "harness.hpp"

#include "DEVORO/src/lsp/response/range_json.hpp"
#include "DEVORO/src/lsp/server/work.hpp"
#include "DEVORO/tests/formatting/format_support.hpp"
#include "DEVORO/tests/support/sql_scripts.hpp"

namespace devoro::lsp::testing {
namespace {

// Opened documents and their owners are looked up by this exact string, and the "changes" form of
// an edit uses it as a key, so requests and expectations must spell it the same way.
const std::string kUri = "file:///q.sql";

// Line and character count from zero, as in the protocol. The object is returned by value, so a
// test can add members such as "context" or "range" to its copy before sending it.
json::object position_params(const std::string& uri, std::uint32_t line, std::uint32_t character) {
    return json::object{{"textDocument", json::object{{"uri", uri}}},
                        {"position", json::object{{"line", line}, {"character", character}}}};
}

// A completion result that echoes the request's stamp, with one table candidate.
OwnerOutcome echo_completion(const PositionRequest& r) {
    // The stamp fields are what the server compares with the request it admitted.
    // WaitingAnswersGoStale changes only request_id in such a result and gets -32801, so a stamp
    // field left out here would turn the tests that expect a list into stale answers.
    completion::CompletionResult result;
    result.document_id = r.stamp.documentId;
    result.document_revision = r.stamp.documentRevision;
    result.request_id = r.stamp.requestId;
    result.context_id = r.stamp.contextId;
    result.context_revision = r.stamp.contextRevision;
    result.cursor = r.stamp.cursor;
    result.mode = 3;
    result.context = analysis::AnalysisContext::Tables;
    completion::CompletionCandidate c;
    c.label = c.filterText = c.newText = "ORDERS";
    // Start and end are both the cursor, so accepting the candidate inserts text and replaces
    // nothing.
    c.range = {r.stamp.cursor, r.stamp.cursor};
    c.kind = completion::CandidateKind::Table;
    c.origin = completion::CandidateOrigin::Catalog;
    result.candidates.push_back(c);
    // The owner kind is taken from the request, not fixed, so the same helper also serves the test
    // that admits completion under a ticket of kind 4.
    return OwnerCompletion{result, r.ownerKind};
}

// The order of the checks matters here. The first requests fill the in-flight table, the refusals
// are then tried against the full table, and the hover cases run only after it has been emptied.
TEST(LspAdmission, LimitsAndRefusals) {
    Client client;
    client.start();
    client.open(kUri, "SELECT * FROM t");
    // The owner never answers: every completion stays in flight.
    for (int id = 1; id <= 16; ++id) {
        const auto response = client.request(id, "textDocument/completion", position_params(kUri, 0, 0));
        ASSERT_EQ(response, json::value("<pending>")) << id;
    }
    // Sixteen requests are in flight, so the seventeenth is refused at once. The superseded ones
    // still count towards the bound, because their answers have not been dropped yet.
    EXPECT_EQ(error_code(client.request(17, "textDocument/completion", position_params(kUri, 0, 0))), -32803);
    // Invalid params are refused before the in-flight bound is looked at.
    EXPECT_EQ(error_code(client.request(17, "textDocument/completion", json::object{})), -32602);
    // Id 3 is still registered. The table is full as well, yet the answer is -32600 and not
    // -32803, so a repeated id is recognised before the bound is applied.
    EXPECT_EQ(error_code(client.request(3, "textDocument/completion", position_params(kUri, 0, 0))), -32600);
    // Each newer completion on the document superseded the one before.
    EXPECT_EQ(error_code(client.poll_pending(0)), -32801);
    // Dropping the pending answers is what ends their registrations. Without this the table would
    // stay full and id 1 could not be used again below.
    client.pending.clear();
    // Their registrations went with the answers: the ids are free again.
    {
        // inFlight is read under the session lock. The guard has a block of its own so that the
        // lock is free again before the next request, which works on the same session.
        std::lock_guard guard(client.server->session()->lock);
        EXPECT_TRUE(client.server->session()->inFlight.empty());
    }
    // A document that was not opened and a line outside the document are both invalid params.
    // Columns are treated more leniently, as the next requests show.
    EXPECT_EQ(error_code(client.request(1, "textDocument/hover", position_params("file:///other.sql", 0, 0))), -32602);
    EXPECT_EQ(error_code(client.request(1, "textDocument/hover", position_params(kUri, 1, 0))), -32602);
    // A column past the line's end stands for the line's end.
    const auto at_end = client.request(1, "textDocument/hover", position_params(kUri, 0, 15));
    // Both hovers are compared with each other and not with a fixed result: whatever character 15
    // yields, 16 must yield too. The separate check against -32602 rules out that both were
    // refused as invalid.
    const auto past_end = client.request(2, "textDocument/hover", position_params(kUri, 0, 16));
    EXPECT_NE(error_code(past_end), -32602);
    EXPECT_EQ(error_code(past_end), error_code(at_end));
    EXPECT_EQ(past_end.has_value(), at_end.has_value());
    // Either hover may still be waiting and hold its id. Clearing frees id 1 for the request that
    // follows.
    client.pending.clear();
    // No word with documentation under the cursor: null at once, nothing registered.
    EXPECT_EQ(*result_of(client.request(1, "textDocument/hover", position_params(kUri, 0, 7))), nullptr);
}

// Each case opens a good document, spoils one thing about its owner and sends one request. Besides
// the code and message, the test checks that a refused request leaves no registration behind,
// since a leftover would use up the in-flight bound.
TEST(LspAdmission, OwnerRefusals) {
    struct Case {
        std::string name;
        // Runs after the document is open and before the request is sent, so the fault meets a
        // document that had an owner when it was opened.
        std::function<void(Client&)> setup;
        std::string method;
        std::int64_t code;
        std::string message;
    };
    // The codes fall into groups: an owner that is absent or cannot serve gives -32803, a changed
    // or superseded context gives -32801, and a ticket with an empty context id gives -32603.
    // Owner kind 4 is refused with -32601 for diagnostics, although completion accepts it at the
    // end of this test.
    const std::vector<Case> cases = {
        {"no owner", [](Client& c) { owner::release_document(*c.owners, kUri); }, "textDocument/completion", -32803,
         "Document has no authorized SQL owner"},
        {"owner gone", [](Client& c) { c.owner.reset(); }, "textDocument/completion", -32803,
         "SQL completion is unavailable"},
        {"busy", [](Client& c) { c.owner->context = std::unexpected(LspBridgeStatus::busy); },
         "textDocument/completion", -32803, "SQL owner is busy"},
        {"needs rollback",
         [](Client& c) { c.owner->context = std::unexpected(LspBridgeStatus::transactionNeedsRollback); },
         "textDocument/completion", -32803, "SQL transaction requires rollback"},
        {"context changed", [](Client& c) { c.owner->context = std::unexpected(LspBridgeStatus::contextChanged); },
         "textDocument/completion", -32801, "Document or SQL context changed"},
        // Superseded on the owner's side answers like every superseded request.
        {"superseded", [](Client& c) { c.owner->context = std::unexpected(LspBridgeStatus::superseded); },
         "textDocument/completion", -32801, "Document or SQL context changed"},
        {"empty context id", [](Client& c) { c.owner->context = OwnerContext{"O", "", "1", "x", 3}; },
         "textDocument/completion", -32603, "Invalid backend completion result"},
        {"other owner kind for diagnostics", [](Client& c) { c.owner->context = OwnerContext{"O", "c", "1", "x", 4}; },
         "textDocument/diagnostic", -32601, "Method not found"},
    };
    for (const auto& c : cases) {
        // A new client for each case, because the setups release, destroy or reconfigure the owner
        // and would otherwise affect the cases after them.
        Client client;
        client.start();
        client.open(kUri, "SELECT * FROM t");
        c.setup(client);
        // A diagnostics request names only the document, while completion needs a position as
        // well.
        const json::value params = c.method == "textDocument/diagnostic"
                                       ? json::value(json::object{{"textDocument", json::object{{"uri", kUri}}}})
                                       : json::value(position_params(kUri, 0, 0));
        const auto response = client.request(9, c.method, params);
        EXPECT_EQ(error_code(response), c.code) << c.name;
        // The EXPECT above does not stop the test, so a response that did not come must be ruled
        // out before it is dereferenced.
        if (response) {
            EXPECT_EQ(response->at("error").at("message"), json::value(c.message)) << c.name;
        }
        // The guard is declared after the client and so destroyed first, which unlocks the mutex
        // before the session that holds it can go away.
        std::lock_guard guard(client.server->session()->lock);
        EXPECT_TRUE(client.server->session()->inFlight.empty()) << c.name;
    }
    // A ticket of another kind is still taken for completion.
    Client client;
    client.start();
    client.open(kUri, "SELECT * FROM t");
    client.owner->context = OwnerContext{"O", "c", "1", "x", 4};
    // A callback that returns a value answers during the request itself, so nothing is left
    // pending. With no callback set, as in the admission test above, the request waits.
    client.owner->answer = [](const PositionRequest& r) { return std::optional(echo_completion(r)); };
    EXPECT_NE(result_of(client.request(9, "textDocument/completion", position_params(kUri, 0, 14))), nullptr);
}

// One request at a time is left waiting while something changes: a cancellation, an edit, the
// owner's context, or the stamp in the answer. Entry 0 is always the request under test because
// pending is cleared between steps.
TEST(LspAnswers, WaitingAnswersGoStale) {
    Client client;
    client.start();
    client.open(kUri, "SELECT * FROM t");
    ASSERT_EQ(client.request(1, "textDocument/completion", position_params(kUri, 0, 14)), json::value("<pending>"));
    ASSERT_EQ(client.request(2, "textDocument/completion", position_params("file:///b.sql", 0, 0)).has_value(), true);
    // The count is taken just before the cancellation, so a higher value afterwards can only come
    // from it.
    const int wakes = *client.wakes;
    // The cancellation is a notification and gets no reply of its own. The cancelled request is
    // still answered, with -32800, once its pending answer is polled.
    client.notify("$/cancelRequest", json::object{{"id", 1}});
    EXPECT_GT(*client.wakes, wakes);  // the waiting answer was woken
    EXPECT_EQ(error_code(client.poll_pending(0)), -32800);
    client.pending.clear();

    ASSERT_EQ(client.request(3, "textDocument/completion", position_params(kUri, 0, 14)), json::value("<pending>"));
    // A content change without a range replaces the whole text. The edit alone makes the waiting
    // answer stale, before the owner has said anything. The document is now "SELECT 1" at version
    // 2, which is why the later requests ask at character 8, its end.
    client.notify("textDocument/didChange",
                  json::parse(R"({"textDocument":{"uri":")" + kUri + R"(","version":2},"contentChanges":[{"text":"SELECT 1"}]})"));
    EXPECT_EQ(error_code(client.poll_pending(0)), -32801);
    client.pending.clear();

    // The owner's context moves on while the answer waits.
    ASSERT_EQ(client.request(4, "textDocument/completion", position_params(kUri, 0, 8)), json::value("<pending>"));
    // A copy of the request, so the answer built from it repeats the original stamp in full. Only
    // the owner's context revision, which goes from "1" to "2" on the next line, differs when the
    // answer arrives.
    const auto request = client.owner->requests.back();
    client.owner->context = OwnerContext{"OWNER", "ctx", "2", "editor-owner", 3};
    // The last entry is the newest request. Counting from the end works whether or not the earlier
    // cancelled and outdated requests are still in the list.
    client.owner->release(client.owner->waiting.size() - 1, echo_completion(request));
    EXPECT_EQ(error_code(client.poll_pending(0)), -32801);
    client.pending.clear();
    // From here on the context stays the same between request and answer, so the remaining steps
    // are decided by the answer alone.
    client.owner->context = OwnerContext{"OWNER", "ctx", "1", "editor-owner", 3};

    // Released with a matching answer: the completion list.
    ASSERT_EQ(client.request(5, "textDocument/completion", position_params(kUri, 0, 8)), json::value("<pending>"));
    // An empty poll means the request is still waiting. This shows that the list below comes from
    // the release and was not ready earlier.
    EXPECT_FALSE(client.poll_pending(0));
    client.owner->release(client.owner->waiting.size() - 1, echo_completion(client.owner->requests.back()));
    const auto done = client.poll_pending(0);
    ASSERT_NE(result_of(done), nullptr) << json::serialize(*done);
    EXPECT_EQ(result_of(done)->at("items").at(0).at("label"), "ORDERS");
    // This refers to an element of the owner's request list, so it is read before the next request
    // adds to that list. The revision is the didChange version written as a string.
    const auto& stamp = client.owner->requests.back().stamp;
    EXPECT_EQ(stamp.documentRevision, "2");
    EXPECT_EQ(stamp.contextId, "ctx");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The owner sees an id made by the server, not the client's id 5.
    EXPECT_EQ(stamp.requestId.rfind("lsp-request-", 0), 0u);
    client.pending.clear();

    // An answer whose stamp does not match the request is not sent.
    ASSERT_EQ(client.request(6, "textDocument/completion", position_params(kUri, 0, 8)), json::value("<pending>"));
    auto wrong = echo_completion(client.owner->requests.back());
    // Only the request id is altered and the rest still matches, so this one field is enough for
    // the answer to be refused. The client is told the content changed and is not sent an internal
    // error.
    std::get<OwnerCompletion>(wrong).result.request_id = "other";
    client.owner->release(client.owner->waiting.size() - 1, wrong);
    EXPECT_EQ(error_code(client.poll_pending(0)), -32801);
    client.pending.clear();

    // An owner failure reaches the client unchanged.
    client.owner->answer = [](const PositionRequest&) {
        return std::optional<OwnerOutcome>(LspError{-32803, "SQL owner is busy"});
    };
    // The callback answers at once, so the error arrives as the direct response and there is
    // nothing to poll.
    const auto busy = client.request(7, "textDocument/completion", position_params(kUri, 0, 8));
    EXPECT_EQ(error_code(busy), -32803);
    EXPECT_EQ(busy->at("error").at("message"), "SQL owner is busy");
}

// The owner and the wakers are code that may take locks of their own or call back into the
// session. Running them under the session lock could deadlock, so the test checks the lock at the
// moment each of them is called.
TEST(LspAdmission, LockOrder) {
    Client client;
    client.start();
    client.open(kUri, "SELECT * FROM t");
    auto& session_lock = client.server->session()->lock;
    // The owner is asked for its ticket only while the session lock is free.
    int asked = 0;
    client.owner->on_admit = [&] {
        ++asked;
        EXPECT_TRUE(lock_is_free(session_lock));
    };
    // Wakers of superseded and cancelled requests run after the session lock is released.
    int woken = 0;
    // The count matters as much as the lock: a waker that did not run would leave its client
    // waiting for an answer that is already decided.
    const LspWaker check = [&] {
        ++woken;
        EXPECT_TRUE(lock_is_free(session_lock));
    };
    // The answers are kept for the whole test because dropping one ends its registration, and
    // there would be nothing left to supersede or cancel. They are served directly, not through
    // the client, so that this test's own waker can be passed in.
    std::vector<LspAnswer> answers;
    for (int id = 1; id <= 3; ++id) {
        answers.push_back(serve_message(*client.server, json::serialize(json::object{
                                                            {"jsonrpc", "2.0"},
                                                            {"id", id},
                                                            {"method", "textDocument/completion"},
                                                            {"params", position_params(kUri, 0, 0)}})));
        // Polling a pending answer leaves the waker with it. Each answer has to be polled before
        // the next request arrives, or the superseded one would have no waker to run.
        EXPECT_EQ(response::answer_request(answers.back(), check).state, AnswerState::Pending);
    }
    client.notify("$/cancelRequest", json::object{{"id", 3}});
    // Request 2 supersedes 1, request 3 supersedes 2, and the cancellation ends 3, which makes
    // three wakes.
    EXPECT_EQ(woken, 3);  // two superseded, one cancelled
    // Polling again after the wake gives the final answer, and the code tells the two causes
    // apart: -32801 for superseded, -32800 for cancelled.
    EXPECT_EQ(error_code(response::answer_request(answers[0], check).response), -32801);
    EXPECT_EQ(error_code(response::answer_request(answers[2], check).response), -32800);
    // A lower bound, since the owner may be asked again when an answer is checked. At least one
    // question for each request shows that the lock check in the callback really ran.
    EXPECT_GE(asked, 3);
    // Closing releases the registrations after the session lock is let go.
    client.notify("exit");
    EXPECT_FALSE(owner::owner_for_document(*client.owners, kUri));
}

// Formatting and code actions for whatever the client declared: edits in the
// form it takes (TextEdit[], a WorkspaceEdit's documentChanges or changes),
// and no action where it takes no CodeAction literal.
TEST(LspAnswers, EditsInTheFormsTheClientTakes) {
    struct Case {
        std::string name;
        std::string capabilities;
        std::string actionForm;  // "documentChanges", "changes" or "" for no action
    };
    // A fragment without outer braces, to be placed inside a textDocument object. Its value set
    // names only "refactor", yet the comma fix is still expected in the cases that use it: support
    // for literals decides, not the listed kinds.
    const std::string literals = R"("codeAction":{"codeActionLiteralSupport":{"codeActionKind":{"valueSet":["refactor"]}}})";
    const std::vector<Case> cases = {
        {"nothing declared", "{}", ""},
        {"formatting with dynamic registration only", R"({"textDocument":{"formatting":{"dynamicRegistration":false}}})", ""},
        {"literals, no document changes", R"({"textDocument":{)" + literals + "}}", "changes"},
        {"literals and document changes",
         R"({"textDocument":{)" + literals + R"(},"workspace":{"workspaceEdit":{"documentChanges":true}}})",
         "documentChanges"},
    };
    for (const auto& c : cases) {
        Client client;
        client.start(json::parse(c.capabilities).as_object());
        // The comma stands at character 8 and the line is 18 characters long. The range format
        // below therefore covers the whole line, and the code action is asked for exactly at the
        // comma.
        client.open(kUri, "SELECT a,   FROM t");
        const json::object doc{{"uri", kUri}};
        const auto formatting = client.request(
            1, "textDocument/formatting",
            json::object{{"textDocument", doc}, {"options", json::object{{"tabSize", 2}, {"insertSpaces", true}}}});
        ASSERT_NE(result_of(formatting), nullptr) << c.name << json::serialize(*formatting);
        ASSERT_FALSE(result_of(formatting)->as_array().empty()) << c.name;
        EXPECT_TRUE(result_of(formatting)->at(0).as_object().contains("newText")) << c.name;
        const auto ranged = client.request(
            2, "textDocument/rangeFormatting",
            json::object{{"textDocument", doc},
                         {"range", json::parse(R"({"start":{"line":0,"character":0},"end":{"line":0,"character":18}})")},
                         {"options", json::object{{"tabSize", 2}, {"insertSpaces", true}}}});
        EXPECT_TRUE(result_of(ranged) && result_of(ranged)->is_array()) << c.name << json::serialize(*ranged);
        const auto actions = client.request(
            3, "textDocument/codeAction",
            json::object{{"textDocument", doc},
                         {"range", json::parse(R"({"start":{"line":0,"character":8},"end":{"line":0,"character":8}})")},
                         {"context", json::object{{"diagnostics", json::array{}}}}});
        ASSERT_NE(result_of(actions), nullptr) << c.name << json::serialize(*actions);
        const auto& list = result_of(actions)->as_array();
        // A client that cannot take an action literal gets an empty list, not an error, and there
        // is no edit left to inspect.
        if (c.actionForm.empty()) {
            EXPECT_TRUE(list.empty()) << c.name << json::serialize(list);
            continue;
        }
        ASSERT_EQ(list.size(), 1u) << c.name << json::serialize(list);
        const auto& edit = list.at(0).at("edit").as_object();
        // Exactly one member: the edit carries either "changes" or "documentChanges", so a client
        // is not given the same edit in both forms.
        EXPECT_EQ(edit.size(), 1u) << c.name;
        // The forms nest differently. "changes" maps a uri straight to its edits, while
        // "documentChanges" is a list whose entries hold the edits. After this line both are the
        // same kind of list.
        const auto& edits = c.actionForm == "changes" ? edit.at("changes").at(kUri)
                                                      : edit.at("documentChanges").at(0).at("edits");
        // An empty new text over a range starting at character 8 deletes the trailing comma.
        EXPECT_EQ(edits.at(0).at("newText"), "") << c.name;
        EXPECT_EQ(edits.at(0).at("range").at("start"), json::parse(R"({"line":0,"character":8})")) << c.name;
    }
}

// Formatting answers an editor can apply and send back at every size up to
// the document bound: a few edits, within the answer's bound, applied as an
// editor does (each edit a content change, bottom to top, in one
// notification) and formatted again, the text is the formatter's.
TEST(LspAnswers, FormattingAnswersAnEditorCanSendBack) {
    for (const auto& text : {devoro::test_support::ordinary_script(250), devoro::test_support::ordinary_script(1'000),
                             devoro::test_support::ordinary_script(5'000),
                             devoro::test_support::ordinary_script_of_bytes(200'000)}) {
        // The expected text comes from calling the formatter directly, without the server, so any
        // difference must arise from how the answer is split into edits or applied.
        const auto expected = formatting::test_support::format_text(text);
        ASSERT_TRUE(expected.has_value());
        Client client;
        client.start();
        client.open(kUri, text);
        const json::object options{{"tabSize", 4}, {"insertSpaces", true}};
        // The round serves as request id and, plus one, as document version: round 1 sends version
        // 2. Round 2 formats the result and must find nothing to change.
        for (std::int32_t round = 1; round <= 2; ++round) {
            const auto answer = client.request(round, "textDocument/formatting",
                                               json::object{{"textDocument", json::object{{"uri", kUri}}}, {"options", options}});
            const auto* edits = result_of(answer);
            ASSERT_NE(edits, nullptr) << text.size() << ": " << json::serialize(*answer).substr(0, 200);
            ASSERT_LE(edits->as_array().size(), formatting::kMaxJoinedEdits);
            if (round == 2) {
                EXPECT_TRUE(edits->as_array().empty()) << text.size() << ": formatted already";
                break;
            }
            json::array changes;
            for (auto it = edits->as_array().rbegin(); it != edits->as_array().rend(); ++it) {
                changes.push_back(json::object{{"range", it->at("range")}, {"text", it->at("newText")}});
            }
            client.notify("textDocument/didChange",
                          json::object{{"textDocument", json::object{{"uri", kUri}, {"version", round + 1}}},
                                       {"contentChanges", std::move(changes)}});
            auto& session = *client.server->session();
            // Held only to the end of this round, so round 2's request finds the session lock
            // free.
            std::lock_guard guard(session.lock);
            const auto& now = session.documents.at(kUri).text;
            // The session may hold a document without its text, so this is checked before the
            // dereference on the next line.
            ASSERT_TRUE(now) << text.size() << " formatted to " << expected->size();
            // Comparing inside EXPECT_TRUE prints only the size on failure, where EXPECT_EQ would
            // print two texts of up to about 200,000 bytes.
            EXPECT_TRUE(*now == *expected) << text.size();
        }
    }
}

// Diagnostics and quick fixes past one tokenized range: in the middle of a
// 5,000-line script, pulled and offered where the error is.
TEST(LspAnswers, DiagnosticsAndQuickFixesInALongScript) {
    auto text = devoro::test_support::ordinary_script(5'000);
    std::size_t at = 0;
    for (int line = 0; line < 2'504; ++line) at = text.find('\n', at) + 1;
    text.insert(at, "select a, from t;\n");
    Client client;
    client.start();
    client.open(kUri, text);
    const json::object doc{{"uri", kUri}};
    const auto pulled = client.request(1, "textDocument/diagnostic", json::object{{"textDocument", doc}});
    ASSERT_NE(result_of(pulled), nullptr) << json::serialize(*pulled).substr(0, 300);
    const auto& items = result_of(pulled)->at("items").as_array();
    // Exactly one item also shows that the ordinary statements around the error are not reported,
    // even where the long script is divided for tokenizing.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].at("code"), "DEVORO006");
    EXPECT_EQ(items[0].at("range").at("start").at("line"), 2'504);
    // The request passes the reported range but an empty diagnostics list, so the server has to
    // find the fix from the text and the range.
    const auto actions = client.request(
        2, "textDocument/codeAction",
        json::object{{"textDocument", doc},
                     {"range", items[0].at("range")},
                     {"context", json::object{{"diagnostics", json::array{}}}}});
    ASSERT_NE(result_of(actions), nullptr) << json::serialize(*actions).substr(0, 300);
    ASSERT_EQ(result_of(actions)->as_array().size(), 1u) << json::serialize(*actions).substr(0, 300);
    EXPECT_EQ(result_of(actions)->at(0).at("title"), "Remove trailing comma");
}

// The owner's callback is replaced several times along the way. Each one stays in force until the
// next assignment, so the order of the requests decides which answers them.
TEST(LspAnswers, EachMethodOnASmallDocument) {
    Client client;
    client.start();
    const std::string text = "SELECT a, FROM t;\nSELECT UPPER(x) FROM t;\nWITH c AS (SELECT 1 AS x FROM t) SELECT * FROM c";
    // A negative version is legal. The server must keep it with its sign, as the code action's
    // edit has to name the same version.
    client.open(kUri, text, -5);
    client.owner->answer = [](const PositionRequest& r) -> std::optional<OwnerOutcome> {
        switch (r.method) {
            case PositionMethod::Completion:
                return echo_completion(r);
            case PositionMethod::Hover:
                return OwnerKeywordHover{*r.keyword};
            default:
                return OwnerSignature{r.function};
        }
    };
    const json::object doc{{"uri", kUri}};

    const auto diagnostics = client.request(1, "textDocument/diagnostic", json::object{{"textDocument", doc}});
    ASSERT_NE(result_of(diagnostics), nullptr) << json::serialize(*diagnostics);
    EXPECT_EQ(result_of(diagnostics)->at("kind"), "full");
    ASSERT_EQ(result_of(diagnostics)->at("items").as_array().size(), 1u) << json::serialize(*diagnostics);
    const auto& item = result_of(diagnostics)->at("items").at(0);
    EXPECT_EQ(item.at("code"), "DEVORO006");
    EXPECT_EQ(item.at("severity"), 1);
    EXPECT_EQ(item.at("source"), "Quovanta SQL");
    const auto comma = item.at("range");

    // The range is empty and sits at the end of the reported one. A cursor just behind the comma
    // still gets the fix, unlike a definition request just behind a name.
    const auto actions = client.request(
        2, "textDocument/codeAction",
        json::object{{"textDocument", doc}, {"range", json::object{{"start", comma.at("end")}, {"end", comma.at("end")}}},
                     {"context", json::object{{"diagnostics", json::array{}}}}});
    ASSERT_NE(result_of(actions), nullptr) << json::serialize(*actions);
    const auto& action = result_of(actions)->at(0);
    EXPECT_EQ(action.at("title"), "Remove trailing comma");
    EXPECT_EQ(action.at("kind"), "quickfix");
    const auto& change = action.at("edit").at("documentChanges").at(0);
    // The extra parentheses are needed because the macro would split its arguments at the commas
    // inside the braces.
    EXPECT_EQ(change.at("textDocument"), (json::object{{"uri", kUri}, {"version", -5}}));
    EXPECT_EQ(change.at("edits").at(0).at("range"), comma);
    // Kinds other than quick fixes get no action.
    const auto refactors = client.request(
        3, "textDocument/codeAction",
        json::object{{"textDocument", doc}, {"range", json::object{{"start", comma.at("end")}, {"end", comma.at("end")}}},
                     {"context", json::object{{"diagnostics", json::array{}}, {"only", json::array{"refactor"}}}}});
    EXPECT_EQ(*result_of(refactors), json::array{});

    // Navigation in a document of its own: a common table expression and its uses.
    const std::string nav = "file:///nav.sql";
    client.open(nav, "WITH A AS (SELECT C FROM T)\nSELECT A.C FROM A");
    const auto definition = client.request(4, "textDocument/definition", position_params(nav, 1, 16));
    ASSERT_NE(result_of(definition), nullptr) << json::serialize(*definition);
    ASSERT_TRUE(result_of(definition)->is_object()) << json::serialize(*definition);
    EXPECT_EQ(result_of(definition)->at("uri"), json::value(nav));
    EXPECT_EQ(result_of(definition)->at("range").at("start"), (json::object{{"character", 5}, {"line", 0}}));
    // Just after the name: nothing.
    EXPECT_EQ(*result_of(client.request(40, "textDocument/definition", position_params(nav, 1, 17))), nullptr);
    auto references_params = position_params(nav, 1, 16);
    references_params["context"] = json::object{{"includeDeclaration", true}};
    const auto references = client.request(5, "textDocument/references", references_params);
    ASSERT_NE(result_of(references), nullptr) << json::serialize(*references);
    ASSERT_EQ(result_of(references)->as_array().size(), 3u) << json::serialize(*references);
    references_params["context"] = json::object{{"includeDeclaration", false}};
    EXPECT_EQ(result_of(client.request(41, "textDocument/references", references_params))->as_array().size(), 2u);
    const auto symbols = client.request(6, "textDocument/documentSymbol", json::object{{"textDocument", json::object{{"uri", nav}}}});
    ASSERT_NE(result_of(symbols), nullptr) << json::serialize(*symbols);
    ASSERT_FALSE(result_of(symbols)->as_array().empty()) << json::serialize(*symbols);
    EXPECT_EQ(result_of(symbols)->at(0).at("name"), "A");
    EXPECT_EQ(result_of(symbols)->at(0).at("kind"), 19);
    EXPECT_EQ(error_code(client.request(7, "textDocument/definition", position_params(kUri, 9, 0))), -32602);
    // A definition request with "range": null is refused; formatting without options too.
    auto with_null = position_params(kUri, 0, 0);
    with_null["range"] = nullptr;
    EXPECT_EQ(error_code(client.request(8, "textDocument/definition", with_null)), -32602);
    EXPECT_EQ(error_code(client.request(9, "textDocument/formatting", json::object{{"textDocument", doc}})), -32602);
    const auto formatting = client.request(
        10, "textDocument/formatting",
        json::object{{"textDocument", doc},
                     {"options", json::object{{"tabSize", 4}, {"insertSpaces", true}, {"x-editor-setting", true}}}});
    // An option the server does not know, "x-editor-setting", is accepted, while the known option
    // trimFinalNewlines is refused below when it is null.
    ASSERT_NE(result_of(formatting), nullptr) << json::serialize(*formatting);
    EXPECT_TRUE(result_of(formatting)->is_array());
    EXPECT_EQ(error_code(client.request(
                  11, "textDocument/formatting",
                  json::object{{"textDocument", doc},
                               {"options", json::object{{"tabSize", 4}, {"insertSpaces", true}, {"trimFinalNewlines", nullptr}}}})),
              -32602);

    const auto completion = client.request(12, "textDocument/completion", position_params(kUri, 1, 0));
    ASSERT_NE(result_of(completion), nullptr) << json::serialize(*completion);
    EXPECT_EQ(result_of(completion)->at("isIncomplete"), false);
    const auto hover = client.request(13, "textDocument/hover", position_params(kUri, 1, 2));  // SELECT
    ASSERT_NE(result_of(hover), nullptr) << json::serialize(*hover);
    EXPECT_EQ(result_of(hover)->at("contents").at("kind"), "plaintext");
    // A name without documentation goes to the owner as a catalog hover,
    // with the need its answer must meet: an object or schema named "T".
    const HoverTargetNames table_t{HoverTargetKind::Object, {"APP", "APP"}, {"T", "T"}, {}};
    // Filled by the callback, so it stays empty if the server does not ask the owner for a catalog
    // hover. The later ASSERT on it catches that.
    std::optional<HoverCatalogNeed> asked;
    client.owner->answer = [&](const PositionRequest& r) -> std::optional<OwnerOutcome> {
        if (r.method != PositionMethod::Hover || !r.hoverName) return OwnerNothing{};
        asked = r.hoverNeed;
        return OwnerCatalogHover{json::object{{"contents", json::object{{"kind", "plaintext"}, {"value", "T"}}},
                                              {"range", range_to_json(*r.hoverName)}},
                                 *r.hoverName, table_t};
    };
    const auto catalog = client.request(15, "textDocument/hover", position_params(kUri, 0, 15));  // the t of FROM t
    ASSERT_NE(result_of(catalog), nullptr) << json::serialize(*catalog);
    EXPECT_EQ(result_of(catalog)->at("range").at("start"), (json::object{{"character", 15}, {"line", 0}}));
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->kind, HoverNeedKind::ObjectOrSchemaNamedByHoveredText);
    // The document writes a lower-case t, but the need holds "T": an unquoted name is compared in
    // upper case.
    EXPECT_EQ(asked->hovered, "T");
    // An answer the need does not accept, or about another name, is stale.
    struct Refused {
        const char* name;
        TextRange range;
        HoverTargetNames target;
    };
    const Refused refused[] = {
        {"another name", TextRange{{1, 0}, {1, 1}}, table_t},
        {"a range that only covers the cursor", TextRange{{0, 14}, {0, 16}}, table_t},
        {"another object", TextRange{{0, 15}, {0, 16}}, {HoverTargetKind::Object, {"APP", "APP"}, {"U", "U"}, {}}},
        {"a column", TextRange{{0, 15}, {0, 16}}, {HoverTargetKind::Column, {"APP", "APP"}, {"X", "X"}, {"T", "T"}}},
    };
    std::int64_t id = 20;
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        client.owner->answer = [&r](const PositionRequest&) -> std::optional<OwnerOutcome> {
            return OwnerCatalogHover{json::object{}, r.range, r.target};
        };
        EXPECT_EQ(error_code(client.request(id++, "textDocument/hover", position_params(kUri, 0, 15))), -32801);
    }
    // Hover and signature answers work again from here, after the refused answers above.
    client.owner->answer = [](const PositionRequest& r) -> std::optional<OwnerOutcome> {
        if (r.method == PositionMethod::Hover) return OwnerKeywordHover{*r.keyword};
        return OwnerSignature{r.function};
    };
    const auto signature = client.request(14, "textDocument/signatureHelp", position_params(kUri, 1, 13));  // inside UPPER(
    ASSERT_NE(result_of(signature), nullptr) << json::serialize(*signature);
    EXPECT_TRUE(result_of(signature)->at("signatures").is_array());
}

// An owner's keyword-hover or signature-help answer is taken only for the
// name the request was admitted for; a keyword hover also only around the
// request's position.
TEST(LspAnswers, OwnerAnswersMustNameTheAdmittedTarget) {
    const TextRange upper{{1, 7}, {1, 12}};
    const struct {
        const char* name;
        std::optional<TargetStamp> admitted;
        TargetStamp answer;
        std::uint32_t line;
        std::uint32_t character;
        // Expected result for signature help's rule: the answer must have the admitted name and
        // the admitted range, and the cursor plays no part. With nothing admitted, no answer
        // matches.
        bool same;
        // Expected result for keyword hover, which also needs the cursor inside the name. A range
        // over two lines is refused even when the cursor lies within it and both stamps agree.
        bool around;
    } cases[] = {
        {"the admitted name, cursor at its start", TargetStamp{upper, "UPPER"}, {upper, "UPPER"}, 1, 7, true, true},
        {"cursor inside", TargetStamp{upper, "UPPER"}, {upper, "UPPER"}, 1, 11, true, true},
        {"cursor just past its end", TargetStamp{upper, "UPPER"}, {upper, "UPPER"}, 1, 12, true, false},
        {"cursor before it", TargetStamp{upper, "UPPER"}, {upper, "UPPER"}, 1, 6, true, false},
        {"cursor on another line", TargetStamp{upper, "UPPER"}, {upper, "UPPER"}, 0, 8, true, false},
        {"a range over two lines",
         TargetStamp{{{1, 7}, {2, 1}}, "UPPER"},
         {{{1, 7}, {2, 1}}, "UPPER"},
         1,
         8,
         true,
         false},
        {"another name", TargetStamp{upper, "UPPER"}, {upper, "LOWER"}, 1, 8, false, false},
        {"another range", TargetStamp{upper, "UPPER"}, {{{1, 8}, {1, 13}}, "UPPER"}, 1, 9, false, false},
        {"nothing admitted", std::nullopt, {upper, "UPPER"}, 1, 8, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_context_stamp(c.admitted, c.answer), c.same) << c.name;
        EXPECT_EQ(position_in_hover_target(c.admitted, c.answer, c.line, c.character), c.around) << c.name;
    }
    // The size bound of a position answer's text: 1 MiB is sent, a byte more or
    // a text that could not be written is not.
    EXPECT_TRUE(answer_text_too_large(std::nullopt));
    // 1,048,576 is 1024 times 1024, so the bound itself is still allowed and only 1,048,577 goes
    // over it.
    EXPECT_FALSE(answer_text_too_large(std::string(1'048'576, 'x')));
    EXPECT_TRUE(answer_text_too_large(std::string(1'048'577, 'x')));
}

}  // namespace
}  // namespace devoro::lsp::testing

namespace devoro::lsp::testing {
namespace {

// A document over one tokenized range is served a statement at a time from
// boundaries kept with its version: a new version is split again, so a
// statement now standing where shorter ones stood is read whole.
TEST(LspAnswers, ALongDocumentsNewVersionIsSplitAgain) {
    Client client;
    client.start();
    client.owner->answer = [](const PositionRequest& r) -> std::optional<OwnerOutcome> {
        // The keyword is tested before it is used, so a hover that has none gets no answer from
        // this owner.
        if (r.method == PositionMethod::Hover && r.keyword) return OwnerKeywordHover{*r.keyword};
        if (r.method == PositionMethod::SignatureHelp) return OwnerSignature{r.function};
        return OwnerNothing{};
    };
    const auto script = [](std::string_view line_1000) {
        std::string text;
        // The replacement must end with a newline of its own, otherwise the lines after it would
        // move up. Five tokens on each of 2,000 lines give the 10,000.
        for (int i = 0; i < 2000; ++i) text += i == 1000 ? std::string(line_1000) : "SELECT a FROM t;\n";  // 10,000 tokens
        return text;
    };
    client.open(kUri, script("SELECT a FROM t;\n"));
    // This request comes before the edit on purpose: it has the server work out the statement
    // boundaries for version 1, so there are old ones that could wrongly be reused.
    const auto hover = client.request(1, "textDocument/hover", position_params(kUri, 1000, 2));
    ASSERT_NE(result_of(hover), nullptr) << json::serialize(*hover);
    EXPECT_EQ(result_of(hover)->at("range").at("start"), (json::object{{"line", 1000}, {"character", 0}}));

    // Version 2: one long call where the short statements of lines 1000 to
    // 1003 ended; the cursor stands in its argument, past where they ended.
    const std::string call = "SELECT UPPER(" + std::string(60, 'a') + ") FROM t;\n";
    client.notify("textDocument/didChange",
                  json::object{{"textDocument", json::object{{"uri", kUri}, {"version", 2}}},
                               {"contentChanges", json::array{json::object{{"text", script(call)}}}}});
    // A short statement takes 17 characters with its newline, so the old ends lay 17, 34, 51 and
    // 68 characters into this line. Character 45 falls between the second and third, and a piece
    // cut there would hold only part of the argument and no UPPER before it.
    const auto signature = client.request(2, "textDocument/signatureHelp", position_params(kUri, 1000, 45));
    ASSERT_NE(result_of(signature), nullptr) << json::serialize(*signature);
    ASSERT_TRUE(result_of(signature)->is_object()) << json::serialize(*signature);
    // The label can start with UPPER only if the server read the statement from its beginning,
    // where the function name stands.
    EXPECT_TRUE(result_of(signature)->at("signatures").at(0).at("label").as_string().starts_with("UPPER"))
        << json::serialize(*signature);
}

}  // namespace
}  // namespace devoro::lsp::testing
