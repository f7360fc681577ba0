// The message loop: one table of the lifecycle and the generic JSON-RPC
// errors, initialize's capability combinations, and the document store.

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "harness.hpp"

namespace devoro::lsp::testing {
namespace {

// Sends messages through an in-process client, or calls the change-applying function directly, and
// compares the results with tables of expected outcomes. A request is judged by its response,
// while a notification normally has none, so its effect is read from the session's state,
// documents or outbox under the session lock. One client carries its lifecycle and documents from
// one step to the next, so the order of steps inside a test matters. Document tests that use a
// client call start() first. Those on pure text edits need no server and treat an empty result as
// a refused list of changes.
std::string nested(std::size_t arrays) { return std::string(arrays, '[') + "1" + std::string(arrays, ']'); }

TEST(LspMessageLoop, LifecycleAndErrorTable) {
    Client client;
    // One message and what it must bring back; the rows are sent in order to the same client.
    struct Step {
        std::string body;
        // "none" for no response; else the error code, or 0 for a result.
        std::optional<std::int64_t> code;
        // Stays null where the error must not echo an id: a body that cannot be read, an unusable
        // id such as 1.5 or a repeated one, or a message over the size or depth bounds. A wrong
        // "jsonrpc" or method beside a good id still echoes that id.
        json::value id = nullptr;
    };
    // The id is pasted in as raw JSON, which lets a row give a number, a quoted string, null or a
    // fraction. The rest must bring its own leading comma, as in `,"params":{}`.
    const auto req = [](std::string id, std::string method, std::string rest = "") {
        return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + "\"" + rest + "}";
    };
    // The count is one object, three scalars (jsonrpc, id, method), one params array and 4,091
    // zeros, together 4,096.
    std::string values = R"({"jsonrpc":"2.0","id":1,"method":"x","params":[)";
    // With the object, its four members and the array: 4,096 values.
    for (int i = 0; i < 4091; ++i) values += i ? ",0" : "0";
    // The two closing characters are what a later row cuts off with size() - 2 before it adds
    // `,0]}` and reaches 4,097 values.
    values += "]}";
    // Rows depend on the ones before them. Well-formed requests get -32002 until initialize
    // succeeds, and still do until the initialized notification arrives. The two refused
    // initializes leave the state alone, so the third can succeed and a fourth gets -32600.
    // Likewise shutdown with an object as params is refused without shutting down, null params are
    // accepted, and from then on requests get -32600. The exit marked "1.0" must be ignored, or
    // the later rows would meet a closed session.
    const std::vector<Step> steps = {
        {"", -32700},
        {"{", -32700},
        {"{} x", -32700},
        {"[]", -32600},
        {R"([{"jsonrpc":"2.0","id":1,"method":"shutdown"}])", -32600},
        {R"("text")", -32600},
        // 4,096 values in all pass the reader (answered by state); 4,097 do not.
        {values, -32002, 1},
        {values.substr(0, values.size() - 2) + ",0]}", -32600},
        // The number inside 31 arrays in params lies at level 32; inside 32 at level 33.
        {req("1", "x", R"(,"params":)" + nested(31)), -32002, 1},
        {req("1", "x", R"(,"params":)" + nested(32)), -32600},
        {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"x"})", -32600},
        {req("2147483648", "shutdown"), -32600},
        {req("1.5", "shutdown"), -32600},
        {req("null", "shutdown"), -32600},
        {req("\"\"", "shutdown"), -32600},
        {R"({"jsonrpc":"1.0","id":7,"method":"shutdown"})", -32600, 7},
        {R"({"jsonrpc":2,"id":7,"method":"shutdown"})", -32600, 7},
        {R"({"jsonrpc":"1.0","method":"exit"})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":7,"method":5})", -32600, 7},
        {R"({"jsonrpc":"2.0","method":5})", -32600},
        {R"({"jsonrpc":"2.0","id":7,"result":null})", std::nullopt},
        {req("-2147483648", "shutdown"), -32002, -2147483648},
        {req("\"s\"", "textDocument/hover", R"(,"params":{"textDocument":{"uri":"u"},"position":[0,0]})"), -32002, "s"},
        {req("3", "initialize", R"(,"params":{"capabilities":[]})"), -32602, 3},
        {req("3", "initialize", R"(,"params":{})"), -32602, 3},
        {req("3", "initialize", R"(,"params":{"capabilities":{}})"), 0, 3},
        {req("4", "initialize", R"(,"params":{"capabilities":{}})"), -32600, 4},
        {req("5", "unknown/method"), -32002, 5},
        {R"({"jsonrpc":"2.0","method":"initialized"})", std::nullopt},
        {req("6", "unknown/method"), -32601, 6},
        {req("6", "shutdown", R"(,"params":{})"), -32602, 6},
        {req("6", "shutdown", R"(,"params":null)"), 0, 6},
        {req("7", "shutdown"), -32600, 7},
        {req("8", "unknown/method"), -32600, 8},
        {req("9", "textDocument/hover", R"(,"params":{"textDocument":{"uri":"u"},"position":[0,0]})"), -32600, 9},
    };
    for (const auto& step : steps) {
        // The body goes in as raw text, since many rows are not valid JSON or repeat a member,
        // which a json::value could not hold.
        const auto response = client.send_text(step.body);
        // The row with 4,096 values is over 8,000 characters long, so failures print just the
        // start of a body.
        const auto label = step.body.substr(0, 100);
        if (!step.code) {
            EXPECT_FALSE(response.has_value()) << label;
            continue;
        }
        // Stops the test here because the next line dereferences the response.
        ASSERT_TRUE(response.has_value()) << label;
        const auto& o = response->as_object();
        EXPECT_EQ(o.at("jsonrpc"), "2.0") << label;
        EXPECT_EQ(o.at("id"), step.id) << label;
        if (*step.code == 0) {
            EXPECT_TRUE(o.contains("result")) << label << " " << json::serialize(*response);
        } else {
            EXPECT_EQ(error_code(response), *step.code) << label << " " << json::serialize(*response);
            // The message must be exactly the fixed text for its code, so an error with details
            // added to it would fail here.
            EXPECT_EQ(o.at("error").at("message"), json::value(error_message(static_cast<std::int32_t>(*step.code)))) << label;
        }
    }
}

TEST(LspMessageLoop, ExitBeforeInitializeClosesTheSession) {
    Client client;
    // No initialize or shutdown comes first, and an exit has no response, so the session's state
    // is the one thing left to look at.
    client.notify("exit");
    std::lock_guard guard(client.server->session()->lock);
    EXPECT_EQ(client.server->session()->state, Lifecycle::Exited);
}

TEST(LspInitialize, CapabilityCombinations) {
    struct Case {
        std::string name;
        std::string capabilities;
        // Providers beyond the ones always present; none when refused with -32602.
        std::optional<std::vector<std::string>> extra;
        // Hover is offered to a client that says nothing about it; among these cases only an empty
        // contentFormat list turns it off.
        bool hover = true;
    };
    // Ends just where the list of kinds belongs. Each case adds the list and then four braces,
    // which close codeActionKind, codeActionLiteralSupport, codeAction and textDocument.
    const std::string actions = R"("codeAction":{"codeActionLiteralSupport":{"codeActionKind":{"valueSet":)";
    // Two outcomes are kept apart. A capability that is absent or lacks a needed part only leaves
    // its provider out, as documentSymbol without hierarchy does. One with the wrong shape or too
    // many entries refuses the whole initialize, even for formatting, whose provider is present
    // regardless of what is declared.
    const std::vector<Case> cases = {
        {"empty", "{}", std::vector<std::string>{}},
        {"hover off", R"({"textDocument":{"hover":{"contentFormat":[]}}})", std::vector<std::string>{}, false},
        {"hover listed", R"({"textDocument":{"hover":{"contentFormat":["markdown","plaintext"]}}})",
         std::vector<std::string>{}},
        {"hover nine formats", R"({"textDocument":{"hover":{"contentFormat":["a","b","c","d","e","f","g","h","i"]}}})",
         std::nullopt},
        {"definition true", R"({"textDocument":{"definition":true}})", std::nullopt},
        {"definition object", R"({"textDocument":{"definition":{}}})",
         std::vector<std::string>{"definitionProvider"}},
        {"symbols without hierarchy", R"({"textDocument":{"documentSymbol":{}}})", std::vector<std::string>{}},
        {"symbols hierarchical",
         R"({"textDocument":{"documentSymbol":{"hierarchicalDocumentSymbolSupport":true}}})",
         std::vector<std::string>{"documentSymbolProvider"}},
        {"actions", R"({"textDocument":{)" + actions + R"(["quickfix"]}}}},"workspace":{"workspaceEdit":{"documentChanges":true}}})",
         std::vector<std::string>{}},
        {"actions base kind", R"({"textDocument":{)" + actions + R"([""]}}}},"workspace":{"workspaceEdit":{"documentChanges":true}}})",
         std::vector<std::string>{}},
        {"actions kinds not a list", R"({"textDocument":{"codeAction":{"codeActionLiteralSupport":{}}}})", std::nullopt},
        {"formatting declared", R"({"textDocument":{"formatting":{"dynamicRegistration":false},"rangeFormatting":{}}})",
         std::vector<std::string>{}},
        {"formatting not an object", R"({"textDocument":{"formatting":true}})", std::nullopt},
        {"actions without document changes", R"({"textDocument":{)" + actions + R"(["quickfix"]}}}},"workspace":{"workspaceEdit":{"documentChanges":false}}})",
         std::vector<std::string>{}},
        {"actions other kind", R"({"textDocument":{)" + actions + R"(["refactor"]}}}},"workspace":{"workspaceEdit":{"documentChanges":true}}})",
         std::vector<std::string>{}},
        {"actions 33 kinds", R"({"textDocument":{)" + actions + "[" + [] {
             // All 33 entries are the same string, so the list is refused although it names just
             // one kind.
             std::string s;
             for (int i = 0; i < 33; ++i) s += i ? ",\"k\"" : "\"k\"";
             return s;
         }() + R"(]}}}},"workspace":{"workspaceEdit":{"documentChanges":true}}})",
         std::nullopt},
        {"diagnostics object", R"({"textDocument":{"diagnostic":{}}})", std::vector<std::string>{"diagnosticProvider"}},
        {"diagnostics string", R"({"textDocument":{"diagnostic":"yes"}})", std::nullopt},
        {"signature help", R"({"textDocument":{"signatureHelp":{"signatureInformation":{"documentationFormat":["plaintext"]}}}})",
         std::vector<std::string>{"signatureHelpProvider"}},
        {"everything", json::serialize(Client::full_capabilities()),
         std::vector<std::string>{"definitionProvider", "diagnosticProvider", "documentSymbolProvider",
                                  "referencesProvider", "signatureHelpProvider"}},
    };
    for (const auto& c : cases) {
        // Each case needs a fresh client, because a session that has been initialized refuses
        // another initialize.
        Client client;
        // The parse throws on malformed JSON, so a typing error in a case shows up as an exception
        // and not as a refusal by the server.
        const auto response = client.request(1, "initialize", json::parse(R"({"capabilities":)" + c.capabilities + "}"));
        if (!c.extra) {
            EXPECT_EQ(error_code(response), -32602) << c.name;
            // The state stays: a corrected initialize is answered.
            EXPECT_NE(result_of(client.request(2, "initialize", json::parse(R"({"capabilities":{}})"))), nullptr);
            continue;
        }
        const auto* result = result_of(response);
        // result_of gives null for an error response, and the lines below dereference it.
        ASSERT_NE(result, nullptr) << c.name;
        const auto& caps = result->at("capabilities").as_object();
        std::vector<std::string> keys;
        for (const auto& m : caps) keys.emplace_back(m.key());
        // Formatting and code actions whatever the client declares (an editor
        // that declares neither still asks for them).
        std::vector<std::string> expected = {"codeActionProvider", "completionProvider", "documentFormattingProvider",
                                             "documentRangeFormattingProvider", "positionEncoding",
                                             "textDocumentSync"};
        if (c.hover) expected.push_back("hoverProvider");
        expected.insert(expected.end(), c.extra->begin(), c.extra->end());
        // Both lists are sorted because neither the order of members in the response nor the order
        // of the pushes above matters. Comparing whole lists makes an unexpected provider fail
        // just as a missing one does: "hover off" must give exactly six names, "everything"
        // exactly twelve.
        std::sort(keys.begin(), keys.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(keys, expected) << c.name;
        EXPECT_EQ(result->at("serverInfo"), json::parse(R"({"name":"DEVORO"})"));
        // In the protocol, change kind 2 is incremental sync: the client may send ranges to
        // replace instead of the whole text, which the document tests below rely on.
        EXPECT_EQ(caps.at("textDocumentSync"), json::parse(R"({"openClose":true,"change":2})"));
        EXPECT_EQ(caps.at("completionProvider").at("triggerCharacters"), json::parse(R"([".", " ", "/"])"));
    }
}

TEST(LspDocuments, ContentChanges) {
    // A change without a range replaces the whole text.
    const auto change = [](std::optional<Span> range, std::string text, std::optional<std::uint32_t> length = {}) {
        return ContentChange{range, length, std::move(text)};
    };
    // Arguments are start line, start character, end line, end character, all counted from zero,
    // with the end left out of the range: (0, 0, 0, 1) covers the first character.
    const auto span = [](std::uint32_t l1, std::uint32_t c1, std::uint32_t l2, std::uint32_t c2) {
        return Span{{l1, c1}, {l2, c2}};
    };
    // The literal is split before b because b is a hex digit and would otherwise be read as part
    // of the last escape. In UTF-16 units a is at 0, the astral character at 1 and 2, and b at 3,
    // though the text is six bytes long.
    const std::string astral = "a\xF0\x9D\x84\x9E" "b";  // a, U+1D11E (two UTF-16 units), b
    struct Case {
        std::string name;
        // None means the server does not know the text, so a range has nothing to apply to and
        // only a full text helps.
        std::optional<std::string> text;
        std::vector<ContentChange> changes;
        // None means the whole list is refused, with no partial result from the changes that did
        // fit.
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"no changes", "x", {}, std::nullopt},
        {"full text", std::nullopt, {change(std::nullopt, "new")}, "new"},
        {"full text with rangeLength", "x", {change(std::nullopt, "new", 3)}, std::nullopt},
        {"range on unknown text", std::nullopt, {change(span(0, 0, 0, 0), "a")}, std::nullopt},
        {"insert at line end before LF", "ab\ncd", {change(span(0, 2, 0, 2), "X")}, "abX\ncd"},
        {"past line end is the line end", "ab\ncd", {change(span(0, 3, 0, 9), "X")}, "abX\ncd"},
        {"CR line end", "ab\rcd", {change(span(1, 0, 1, 1), "X")}, "ab\rXd"},
        {"CRLF line end", "ab\r\ncd", {change(span(0, 2, 1, 0), "")}, "abcd"},
        {"inside CRLF is the line end", "ab\r\ncd", {change(span(0, 3, 0, 3), "X")}, "abX\r\ncd"},
        {"astral before", astral, {change(span(0, 1, 0, 1), "X")}, "aX\xF0\x9D\x84\x9E" "b"},
        {"astral inside", astral, {change(span(0, 2, 0, 2), "X")}, std::nullopt},
        {"astral after", astral, {change(span(0, 3, 0, 4), "X", 1)}, "a\xF0\x9D\x84\x9E" "X"},
        {"rangeLength of astral", astral, {change(span(0, 1, 0, 3), "", 2)}, "ab"},
        {"rangeLength mismatch", astral, {change(span(0, 1, 0, 3), "", 1)}, std::nullopt},
        {"end before start", "abc", {change(span(0, 2, 0, 1), "")}, std::nullopt},
        {"line past end", "abc", {change(span(1, 0, 1, 0), "")}, std::nullopt},
        {"empty last line", "abc\n", {change(span(1, 0, 1, 0), "X")}, "abc\nX"},
        {"in order", "abc", {change(span(0, 0, 0, 1), ""), change(span(0, 0, 0, 0), "Z")}, "Zbc"},
        {"one failing change fails all", "abc", {change(span(0, 0, 0, 1), ""), change(span(5, 0, 5, 0), "")},
         std::nullopt},
        {"over the document bound", std::string(kMaxDocumentBytes, 'a'), {change(span(0, 0, 0, 0), "b")},
         std::nullopt},
        {"5,000 changes", "a", std::vector<ContentChange>(5'000, change(std::nullopt, "a")), "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(apply_content_changes(c.text, c.changes), c.expected) << c.name;
    }
}

// Changes applied together equal the same changes applied one call at a time
// (each call starts from the document's start), over random texts with every
// line break, two-byte and astral characters, and edits that add or join
// line breaks (an LF after a lone CR among them).
TEST(LspDocuments, ContentChangesTogetherEqualOneByOne) {
    // The seed is fixed and the engine's sequence is set by the C++ standard, so a round number
    // printed by a failure leads back to the same text and changes.
    std::mt19937 random(20261218);
    // Separate pieces can meet to form a new line break: a CR followed by an LF becomes one CRLF,
    // which changes the line count. The empty piece turns a change into a deletion.
    const std::vector<std::string> pieces = {"a", "bc", "\n", "\r", "\r\n", "\xC3\xA9", "\xF0\x9D\x84\x9E", ""};
    // Gives a number from 0 to n - 1; n must not be zero.
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    int applied = 0;
    for (int round = 0; round < 1000; ++round) {
        std::string text;
        for (std::size_t i = 0, n = 1 + pick(40); i < n; ++i) text += pieces[pick(pieces.size())];
        std::vector<ContentChange> changes;
        std::optional<std::string> one_by_one = text;
        const bool ascending = round % 2 == 0;
        std::uint32_t line = 0;
        // Stops once a failed change has been kept, since there is then no text for another range
        // to apply to.
        for (std::size_t i = 0, n = 1 + pick(12); i < n && one_by_one; ++i) {
            if (ascending) line += static_cast<std::uint32_t>(pick(3));
            else line = static_cast<std::uint32_t>(pick(12));
            const Point start{line, static_cast<std::uint32_t>(pick(4))};
            // About half the changes are plain insertions. The others end on the same or the next
            // line at a random character, which can lie before the start and make the change
            // invalid.
            const Point end = pick(2) ? start : Point{line + static_cast<std::uint32_t>(pick(2)), static_cast<std::uint32_t>(pick(4))};
            ContentChange change{Span{start, end}, std::nullopt, pieces[pick(pieces.size())]};
            // Applies this single change to the result of the earlier ones, which builds the
            // reference the combined call is held against.
            auto next = apply_content_changes(one_by_one, {change});
            // Mostly valid changes; now and then one that fails the whole list.
            if (!next && pick(8) != 0) continue;
            // A failing change that is kept empties one_by_one below, so the combined call is then
            // expected to refuse the entire list.
            changes.push_back(change);
            one_by_one = std::move(next);
        }
        // Every attempt may have been skipped. An empty list is refused by the function, while
        // one_by_one would still hold the text, so the comparison would fail wrongly.
        if (changes.empty()) continue;
        // Counts rounds with at least four changes that all succeeded, the ones that really test
        // applying changes together.
        if (one_by_one && changes.size() > 3) ++applied;
        EXPECT_EQ(apply_content_changes(text, changes), one_by_one) << "round " << round;
    }
    // The rounds must not all fail at their first change.
    EXPECT_GT(applied, 50);
}

// An editor applying a formatting of a long script sends one change per
// edit, bottom to top, in one notification: thousands of changes are read
// and applied within the message's byte bound.
const std::string kLoopUri = "file:///loop.sql";

TEST(LspDocuments, ThousandsOfChangesInOneNotification) {
    Client client;
    client.start();
    constexpr int kLines = 5'000;
    std::string text;
    std::string expected;
    for (int i = 0; i < kLines; ++i) {
        // The two spaces after SELECT stand at characters 6 and 7, which is why each change below
        // replaces 6 to 8 with one space. At 21 bytes a line at most, the text stays under the
        // document bound.
        text += "SELECT  " + std::to_string(i) + " FROM t;\n";
        expected += "SELECT " + std::to_string(i) + " FROM t;\n";
    }
    client.open(kLoopUri, text, 1, false);
    json::array changes;
    for (int i = kLines - 1; i >= 0; --i) {
        const auto line = static_cast<std::uint32_t>(i);
        changes.push_back(json::object{
            {"range", json::object{{"start", json::object{{"line", line}, {"character", 6}}},
                                   {"end", json::object{{"line", line}, {"character", 8}}}}},
            {"rangeLength", 2},
            {"text", " "}});
    }
    // The body is built here and not through notify() so that its size can be checked before it is
    // sent. Each change holds ten JSON values, about 50,000 in all, far beyond the 4,096 at which
    // the lifecycle table's request is refused, and this notification must still be read.
    const auto body = json::serialize(json::object{
        {"jsonrpc", "2.0"},
        {"method", "textDocument/didChange"},
        {"params", json::object{{"textDocument", json::object{{"uri", kLoopUri}, {"version", 2}}},
                                {"contentChanges", std::move(changes)}}}});
    ASSERT_LT(body.size(), kMaxBodyBytes);
    EXPECT_FALSE(client.send_text(body));
    auto& session = *client.server->session();
    std::lock_guard guard(session.lock);
    const auto& doc = session.documents.at(kLoopUri);
    EXPECT_EQ(doc.version, 2);
    ASSERT_TRUE(doc.text);
    // Compared inside EXPECT_TRUE so that a failure does not print two texts of about 100 KB.
    EXPECT_TRUE(*doc.text == expected);
    // A text that was lost on the way would have queued a message to the editor.
    EXPECT_TRUE(session.outbox.notifications.empty());
}

// A change the server cannot follow leaves the document open with its text
// unknown, and the editor is told once, when the text is lost, why and how
// it comes back; a full text brings it back, and a later loss is told again.
// A document over the size served is told with the limit.
TEST(LspDocuments, ALostTextIsToldOnce) {
    Client client;
    client.start();
    auto& session = *client.server->session();
    // Takes the queued messages and empties the outbox, so each call reports only what was added
    // since the one before.
    const auto told = [&] {
        std::vector<std::string> messages;
        std::lock_guard guard(session.lock);
        for (auto& n : session.outbox.notifications) {
            EXPECT_EQ(n.at("method"), "window/showMessage");
            messages.emplace_back(n.at("params").at("message").as_string());
        }
        session.outbox.notifications.clear();
        return messages;
    };
    // at() throws if the document is gone, so this also demands that a lost text leaves the
    // document open.
    const auto known = [&] {
        std::lock_guard guard(session.lock);
        return session.documents.at(kLoopUri).text.has_value();
    };
    const auto change = [&](std::int32_t version, std::string_view changes) {
        client.notify("textDocument/didChange",
                      json::object{{"textDocument", json::object{{"uri", kLoopUri}, {"version", version}}},
                                   {"contentChanges", json::parse(changes)}});
    };
    client.open(kLoopUri, "SELECT 1", 1, false);
    const std::string past_the_end = R"([{"range":{"start":{"line":4,"character":0},"end":{"line":4,"character":0}},"text":"x"}])";
    struct Case {
        std::string name;
        // Receives the next version number; the old-version case ignores it and sends 1 on
        // purpose.
        std::function<void(std::int32_t)> lose;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"a range past the last line", [&](std::int32_t v) { change(v, past_the_end); }, "could not be applied"},
        {"a change that cannot be read", [&](std::int32_t v) { change(v, R"([{"txt":"x"}])"); }, "could not be read"},
        {"an old version", [&](std::int32_t) { change(1, R"([{"text":"x"}])"); }, "came with version 1"},
        {"a body past the reader's bounds",
         [&](std::int32_t v) {
             // The repeated "text" member needs raw text. Unlike the other cases this one is
             // answered with an error although it is a notification, and the document must still
             // be marked as lost.
             const auto answer = client.send_text(
                 R"({"jsonrpc":"2.0","method":"textDocument/didChange","params":{"textDocument":{"uri":")" + kLoopUri +
                 R"(","version":)" + std::to_string(v) + R"(},"contentChanges":[{"text":"x","text":"y"}]}})");
             // Inside a lambda this returns from the lambda only; the checks in the loop below
             // still run.
             ASSERT_TRUE(answer);
             EXPECT_EQ(error_code(answer), -32600);
         },
         "could not be read"},
    };
    // Goes up before each message, so the first case uses versions 2, 3 and 4. Without that, the
    // follow-up changes would themselves be refused as old.
    std::int32_t version = 1;
    for (const auto& c : cases) {
        c.lose(++version);
        EXPECT_FALSE(known()) << c.name;
        const auto first = told();
        ASSERT_EQ(first.size(), 1u) << c.name;
        EXPECT_NE(first[0].find(kLoopUri), std::string::npos) << first[0];
        EXPECT_NE(first[0].find(c.why), std::string::npos) << first[0];
        EXPECT_NE(first[0].find("reopen"), std::string::npos) << first[0];
        // The text is already unknown, so a further change that cannot be applied adds no second
        // message.
        change(++version, past_the_end);
        EXPECT_TRUE(told().empty()) << c.name << ": told once";
        // A full text needs no earlier text, so it restores the document, silently. It also
        // readies the next case, which must lose a known text to be told again.
        change(++version, R"([{"text":"SELECT 2"}])");
        EXPECT_TRUE(known()) << c.name;
        EXPECT_TRUE(told().empty()) << c.name;
    }

    // One byte over the bound, which gives the 262145 in the expected message.
    client.open("file:///big.sql", std::string(kMaxDocumentBytes + 1, ' '), 1, false);
    const auto big = told();
    ASSERT_EQ(big.size(), 1u);
    EXPECT_NE(big[0].find("file:///big.sql is 262145 bytes; documents over 262144 bytes are not served"),
              std::string::npos)
        << big[0];
}

TEST(LspDocuments, NotificationsKeepTheStore) {
    Client client;
    client.start();
    auto& session = *client.server->session();
    // Returns a copy made under the lock, so the checks can read it after the lock is released;
    // none means the document is not kept.
    const auto doc = [&](const std::string& uri) -> std::optional<LspDocument> {
        std::lock_guard guard(session.lock);
        const auto it = session.documents.find(uri);
        if (it == session.documents.end()) return std::nullopt;
        return it->second;
    };
    const auto change = [&](const std::string& uri, std::int32_t version, json::value changes) {
        client.notify("textDocument/didChange",
                      json::object{{"textDocument", json::object{{"uri", uri}, {"version", version}}},
                                   {"contentChanges", std::move(changes)}});
    };
    // Only "sql" and "devoro" documents are kept.
    client.notify("textDocument/didOpen", json::parse(R"({"textDocument":{"uri":"a","languageId":"SQL","version":1,"text":""}})"));
    // The language id is matched by case: "SQL" is not "sql".
    EXPECT_FALSE(doc("a"));
    client.open("a", "select 1", 1, false);
    change("a", 2, json::parse(R"([{"range":{"start":{"line":0,"character":7},"end":{"line":0,"character":8}},"text":"2"}])"));
    client.open("b", "", 1, false);
    // Ids count every open and change: a, change, then b.
    EXPECT_EQ(doc("a")->text, "select 2");
    // The change used up number 2, yet the document keeps the id it got when it was opened.
    EXPECT_EQ(doc("a")->id, "lsp-document-1");
    EXPECT_EQ(doc("b")->id, "lsp-document-3");
    // The same version makes the text unknown; a later full text restores it.
    change("a", 2, json::parse(R"([{"text":"x"}])"));
    EXPECT_FALSE(doc("a")->text);
    // The repeated version did not move the stored one, so 3 is still newer and is accepted next.
    EXPECT_EQ(doc("a")->version, 2);
    change("a", 3, json::parse(R"([{"text":"select 3"}])"));
    EXPECT_EQ(doc("a")->text, "select 3");
    // An empty list of changes counts as a failed one, even with a newer version.
    change("a", 4, json::array{});
    EXPECT_FALSE(doc("a")->text);
    // A malformed change whose URI can be read leaves the text unknown, and a
    // full text brings it back.
    change("a", 5, json::parse(R"([{"text":"select 5"}])"));
    change("a", 6, json::parse(R"([{"txt":"x"}])"));
    ASSERT_TRUE(doc("a"));
    EXPECT_FALSE(doc("a")->text);
    change("a", 7, json::parse(R"([{"text":"select 7"}])"));
    EXPECT_EQ(doc("a")->text, "select 7");
    // A second open without a close drops the document.
    client.open("b", "", 1, false);
    EXPECT_FALSE(doc("b"));
    // An oversized text is kept as unknown.
    client.open("big", std::string(kMaxDocumentBytes + 1, ' '), 1, false);
    EXPECT_TRUE(doc("big"));
    EXPECT_FALSE(doc("big")->text);
    // 16 documents at most; a close makes room.
    for (int i = 0; i < 16; ++i) client.open("d" + std::to_string(i), "", 1, false);
    {
        std::lock_guard guard(session.lock);
        // "a" and "big" already hold two places, so d0 to d13 fill the rest and both d14 and d15
        // are turned away.
        EXPECT_EQ(session.documents.size(), 16u);
        EXPECT_FALSE(session.documents.contains("d15"));
    }
    // Frees one place, which d15 then takes.
    client.notify("textDocument/didClose", json::parse(R"({"textDocument":{"uri":"d0"}})"));
    client.open("d15", "", 1, false);
    EXPECT_TRUE(doc("d15"));
    // A close removes the owner registration, open or not.
    (void)owner::authorize_document(*client.owners, "never-opened", client.owner);
    client.notify("textDocument/didClose", json::parse(R"({"textDocument":{"uri":"never-opened"}})"));
    EXPECT_FALSE(owner::owner_for_document(*client.owners, "never-opened"));
    // After shutdown the documents are gone with their registrations, and opens are ignored.
    (void)owner::authorize_document(*client.owners, "d15", client.owner);
    // Sent without params, which shutdown accepts just as it accepts null.
    EXPECT_NE(result_of(client.request(50, "shutdown", nullptr, false)), nullptr);
    EXPECT_FALSE(doc("d15"));
    EXPECT_FALSE(owner::owner_for_document(*client.owners, "d15"));
    client.open("late", "", 1, false);
    EXPECT_FALSE(doc("late"));
}

}  // namespace
}  // namespace devoro::lsp::testing
