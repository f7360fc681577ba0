// The transport over a real stream socket: answers ready at once come in
// request order, a slow answer is written when its owner finishes (after a
// fast one), exit and a clean close end the session, and broken framing ends
// the connection without a reply.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"

#include "DEVORO/src/lsp/io/transport.hpp"
#include "harness.hpp"
#include "DEVORO/tests/support/sql_scripts.hpp"

namespace devoro::lsp::testing {
namespace {

class Session {
public:
    // Time for pushed diagnostics moves only when the test advances it (it
    // outlives the session's tasks); a test of the session's own time-outs
    // gives a clock of its own.
    base::async::ManualClock clock;

    explicit Session(base::async::Clock* own_clock = nullptr) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        client_ = fds[0];
        auto owners = owners_;
        handle_ = runtime_.spawn(io::serve_lsp_connection(
            fds[1], fds[1], owners, {.clock = own_clock ? own_clock : &clock, .push_delay = kPushDelay}));
    }
    static constexpr auto kPushDelay = std::chrono::milliseconds(250);
    ~Session() {
        if (client_ >= 0) ::close(client_);
    }

    std::shared_ptr<DocumentOwnerTable> owners_ = std::make_shared<DocumentOwnerTable>();
    std::shared_ptr<ScriptedOwner> owner = std::make_shared<ScriptedOwner>();

    void send_raw(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void send(std::string_view body) {
        send_raw("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        send_raw(body);
    }

    // The next message, or none when the server closed the stream. A guard
    // against a hang, not a time budget: the server answers at once here.
    std::optional<json::value> receive() {
        std::string header;
        while (header.size() < 4 || header.substr(header.size() - 4) != "\r\n\r\n") {
            char c;
            if (!read_exact(&c, 1)) return std::nullopt;
            header.push_back(c);
        }
        const auto length = std::stoul(header.substr(header.find(':') + 1));
        std::string body(length, '\0');
        if (!read_exact(body.data(), length)) return std::nullopt;
        return json::parse(body);
    }

    void close_client() {
        ::close(client_);
        client_ = -1;
    }

    void abort() { handle_.abort(); }
    bool finished() const { return handle_.is_finished(); }
    base::async::JoinResult<base::Result<void>> finish() { return runtime_.block_on(handle_.join()); }

private:
    bool read_exact(char* out, std::size_t n) {
        while (n > 0) {
            pollfd p{client_, POLLIN, 0};
            if (::poll(&p, 1, 60'000) <= 0) return false;
            const auto got = ::read(client_, out, n);
            if (got <= 0) return false;
            out += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

    base::async::Runtime runtime_{{.worker_threads = 2}};
    int client_ = -1;
    base::async::JoinHandle<base::Result<void>> handle_;
};

std::string message(std::string_view id, std::string_view method, std::string_view params = "") {
    std::string m = R"({"jsonrpc":"2.0",)";
    if (!id.empty()) m += R"("id":)" + std::string(id) + ",";
    m += R"("method":")" + std::string(method) + "\"";
    if (!params.empty()) m += R"(,"params":)" + std::string(params);
    return m + "}";
}

TEST(LspTransport, OrderOfAnswersAndExit) {
    Session s;
    s.send(message("1", "initialize", R"({"capabilities":{}})"));
    s.send(message("2", "initialize", R"({"capabilities":{}})"));
    s.send(message("", "initialized"));
    const auto first = s.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->at("id"), 1);
    EXPECT_TRUE(first->as_object().contains("result"));
    const auto second = s.receive();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->at("id"), 2);
    EXPECT_EQ(second->at("error").at("code"), -32600);

    // A completion waits for the owner; a later request is answered first.
    s.send(message("", "textDocument/didOpen",
                   R"({"textDocument":{"uri":"file:///a.sql","languageId":"sql","version":1,"text":"SELECT 1"}})"));
    s.send(message("3", "unknown/method"));  // also orders: the open is applied before the authorization
    ASSERT_EQ(s.receive()->at("error").at("code"), -32601);
    ASSERT_TRUE(owner::authorize_document(*s.owners_, "file:///a.sql", s.owner));
    s.send(message("4", "textDocument/completion", R"({"textDocument":{"uri":"file:///a.sql"},"position":[0,8]})"));
    s.send(message("5", "unknown/method"));
    const auto fast = s.receive();
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->at("id"), 5);
    {
        std::lock_guard guard(s.owner->lock);
        ASSERT_EQ(s.owner->waiting.size(), 1u);
    }
    s.owner->release(0, LspError{-32803, "SQL owner is busy"});
    const auto slow = s.receive();
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->at("id"), 4);
    EXPECT_EQ(slow->at("error").at("message"), "SQL owner is busy");

    // A waiting answer is dropped unanswered at exit, and the session is closed.
    s.send(message("6", "textDocument/completion", R"({"textDocument":{"uri":"file:///a.sql"},"position":[0,8]})"));
    s.send(message("", "exit"));
    EXPECT_FALSE(s.receive());
    const auto result = s.finish();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
    EXPECT_FALSE(owner::owner_for_document(*s.owners_, "file:///a.sql"));
}

TEST(LspTransport, BrokenFramingEndsTheConnection) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"header over 8 KiB", "X-Long: " + std::string(9000, 'x'), "invalid LSP header"},
        {"no length", "Content-Type: application/vscode-jsonrpc\r\n\r\n{}", "missing LSP length"},
        {"other content type", "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}", "unsupported LSP content type"},
        {"body over 64 MiB", "Content-Length: 67108865\r\n\r\n", "LSP message limit"},
    };
    for (const auto& c : cases) {
        Session s;
        s.send(message("1", "shutdown"));
        s.send_raw(c.bytes);
        const auto answered = s.receive();
        ASSERT_TRUE(answered) << c.name;
        EXPECT_EQ(answered->at("error").at("code"), -32002) << c.name;
        EXPECT_FALSE(s.receive()) << c.name;  // closed without a reply
        const auto result = s.finish();
        ASSERT_TRUE(result.has_value()) << c.name;
        ASSERT_FALSE(result->has_value()) << c.name;
        EXPECT_NE(result->error()->display().find(c.error), std::string::npos) << c.name;
    }
}

TEST(LspTransport, CleanCloseBetweenMessagesEndsWithSuccess) {
    Session s;
    s.send(message("1", "unknown/method"));
    EXPECT_EQ(s.receive()->at("error").at("code"), -32002);
    s.close_client();
    const auto result = s.finish();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
}

// A listener that stops cancels its sessions while their reads wait for the
// client: the session's reading ends with it (its stream, buffer and queue
// stay valid until then) and the client sees the stream close.
TEST(LspTransport, ACancelledSessionEndsItsReadingAndClosesTheStream) {
    Session s;
    s.send(message("1", "unknown/method"));
    ASSERT_TRUE(s.receive());
    s.abort();
    const auto result = s.finish();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_aborted());
    EXPECT_FALSE(s.receive());

    // Cancelled at any point of a message's round: the reading may have just
    // been told to go on when the session unwinds.
    for (int round = 0; round < 200; ++round) {
        Session quick;
        quick.send(message("1", "unknown/method"));
        ASSERT_TRUE(quick.receive());  // running
        quick.send(message("2", "unknown/method"));
        if (round % 2) quick.send(message("3", "unknown/method"));
        quick.abort();
        (void)quick.finish();
        while (quick.receive()) {
        }
    }
}

// A client without pull diagnostics: each document's diagnostics come pushed
// once it has stayed unchanged for the delay (a change moves the time on),
// name the version they are for, and are taken back at close. A document of
// another languageId is not served, and the editor is told so once.
// Initialized with `capabilities`, a.sql authorized and opened with a trailing comma before FROM.
void open_with_trailing_comma(Session& s, std::string_view capabilities) {
    s.send(message("1", "initialize", R"({"capabilities":)" + std::string(capabilities) + "}"));
    s.send(message("", "initialized"));
    ASSERT_TRUE(s.receive()->as_object().contains("result"));
    ASSERT_TRUE(owner::authorize_document(*s.owners_, "file:///a.sql", s.owner));
    s.send(message("", "textDocument/didOpen",
                   R"({"textDocument":{"uri":"file:///a.sql","languageId":"sql","version":1,"text":"SELECT a, FROM t"}})"));
}

TEST(LspTransport, PushedDiagnosticsAndTheLanguageNotice) {
    Session s;
    open_with_trailing_comma(s, R"({"textDocument":{"formatting":{}}})");
    // Each probe's answer shows that everything before it was handled.
    int probe = 100;
    const auto next_after_probe = [&] {
        s.send(message(std::to_string(++probe), "unknown/method"));
        return s.receive();
    };
    auto got = next_after_probe();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->at("id"), probe) << "nothing is pushed before the delay";
    s.clock.advance(Session::kPushDelay);
    got = s.receive();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->at("method"), "textDocument/publishDiagnostics") << json::serialize(*got);
    EXPECT_EQ(got->at("params").at("uri"), "file:///a.sql");
    EXPECT_EQ(got->at("params").at("version"), 1);
    ASSERT_EQ(got->at("params").at("diagnostics").as_array().size(), 1u) << json::serialize(*got);
    EXPECT_EQ(got->at("params").at("diagnostics").at(0).at("code"), "DEVORO006");

    // Two changes in quick succession: one push, after the last, for its version.
    s.send(message("", "textDocument/didChange",
                   R"({"textDocument":{"uri":"file:///a.sql","version":2},"contentChanges":[{"text":"SELECT a FROM t"}]})"));
    EXPECT_EQ(next_after_probe()->at("id"), probe);
    s.clock.advance(Session::kPushDelay / 2);
    s.send(message("", "textDocument/didChange",
                   R"({"textDocument":{"uri":"file:///a.sql","version":3},"contentChanges":[{"text":"SELECT a, b FROM t"}]})"));
    EXPECT_EQ(next_after_probe()->at("id"), probe) << "the first change's time has passed, but not the second's";
    s.clock.advance(Session::kPushDelay / 2);
    EXPECT_EQ(next_after_probe()->at("id"), probe);
    s.clock.advance(Session::kPushDelay / 2);
    got = s.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->at("method"), "textDocument/publishDiagnostics");
    EXPECT_EQ(got->at("params").at("version"), 3);
    EXPECT_EQ(got->at("params").at("diagnostics"), json::array{});

    // Another languageId: told once, naming it and the two served.
    for (int i = 0; i < 2; ++i) {
        s.send(message("", "textDocument/didOpen",
                       R"({"textDocument":{"uri":"file:///b.txt","languageId":"","version":1,"text":"SELECT 1"}})"));
    }
    got = s.receive();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->at("method"), "window/showMessage") << json::serialize(*got);
    const std::string notice(got->at("params").at("message").as_string());
    for (const auto* part : {"file:///b.txt", "languageId \"\"", "\"sql\"", "\"devoro\""}) {
        EXPECT_NE(notice.find(part), std::string::npos) << notice;
    }
    EXPECT_EQ(next_after_probe()->at("id"), probe) << "a second open of that document is not told again";
    s.send(message("9", "textDocument/hover", R"({"textDocument":{"uri":"file:///b.txt"},"position":{"line":0,"character":0}})"));
    EXPECT_EQ(s.receive()->at("error").at("code"), -32602);

    // Closed: its diagnostics are taken back at once, and nothing is due any more.
    s.send(message("", "textDocument/didClose", R"({"textDocument":{"uri":"file:///a.sql"}})"));
    got = s.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->at("method"), "textDocument/publishDiagnostics");
    EXPECT_EQ(got->at("params").at("diagnostics"), json::array{});
    s.clock.advance(Session::kPushDelay * 4);
    EXPECT_EQ(next_after_probe()->at("id"), probe);
    s.send(message("", "exit"));
    EXPECT_FALSE(s.receive());
}

// A client with pull diagnostics gets none pushed.
TEST(LspTransport, NoPushForAClientThatPulls) {
    Session s;
    open_with_trailing_comma(s, R"({"textDocument":{"diagnostic":{}}})");
    s.clock.advance(Session::kPushDelay * 4);
    s.send(message("2", "textDocument/diagnostic", R"({"textDocument":{"uri":"file:///a.sql"}})"));
    const auto got = s.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->at("id"), 2) << json::serialize(*got);
    EXPECT_EQ(got->at("result").at("items").at(0).at("code"), "DEVORO006");
}

// Pushed diagnostics at every size: an error in the middle of a 5,000-line
// script is pushed; a document that cannot be checked (one statement over a
// tokenized range) keeps what was shown, no empty list, and the editor is
// told once why, until a version of it is checked again.
TEST(LspTransport, PushedDiagnosticsOfLongScripts) {
    Session s;
    s.send(message("1", "initialize", R"({"capabilities":{}})"));
    s.send(message("", "initialized"));
    ASSERT_TRUE(s.receive()->as_object().contains("result"));
    ASSERT_TRUE(owner::authorize_document(*s.owners_, "file:///a.sql", s.owner));
    auto script = devoro::test_support::ordinary_script(5'000);
    script.insert(script.find("select", script.size() / 2), "select count(* from demolib.orders;\n");
    const auto open = json::object{{"uri", "file:///a.sql"}, {"languageId", "sql"}, {"version", 1}, {"text", script}};
    s.send(json::serialize(json::object{{"jsonrpc", "2.0"}, {"method", "textDocument/didOpen"},
                                        {"params", json::object{{"textDocument", open}}}}));
    int probe = 100;
    const auto after_delay = [&] {
        s.send(message(std::to_string(++probe), "unknown/method"));
        EXPECT_EQ(s.receive()->at("id"), probe);
        s.clock.advance(Session::kPushDelay);
        return s.receive();
    };
    auto got = after_delay();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->at("method"), "textDocument/publishDiagnostics");
    ASSERT_EQ(got->at("params").at("diagnostics").as_array().size(), 1u) << json::serialize(*got).substr(0, 300);
    EXPECT_EQ(got->at("params").at("diagnostics").at(0).at("code"), "DEVORO005");

    std::string long_statement = "select 1";
    for (std::size_t i = 0; i < tokenizer::kMaxTokens; ++i) long_statement += ",1";
    for (int version = 2; version <= 3; ++version) {
        const auto change = json::object{
            {"textDocument", json::object{{"uri", "file:///a.sql"}, {"version", version}}},
            {"contentChanges", json::array{json::object{{"text", long_statement + std::string(version, ' ')}}}}};
        s.send(json::serialize(json::object{{"jsonrpc", "2.0"}, {"method", "textDocument/didChange"},
                                            {"params", change}}));
        if (version == 2) {
            got = after_delay();
            ASSERT_TRUE(got);
            ASSERT_EQ(got->at("method"), "window/showMessage") << json::serialize(*got).substr(0, 300);
            EXPECT_NE(std::string(got->at("params").at("message").as_string()).find("file:///a.sql was not checked"),
                      std::string::npos);
        } else {
            s.send(message(std::to_string(++probe), "unknown/method"));
            EXPECT_EQ(s.receive()->at("id"), probe);
            s.clock.advance(Session::kPushDelay);
            s.send(message(std::to_string(++probe), "unknown/method"));
            EXPECT_EQ(s.receive()->at("id"), probe) << "told once, and no empty list";
        }
    }
    s.send(message("", "textDocument/didChange",
                   R"({"textDocument":{"uri":"file:///a.sql","version":4},"contentChanges":[{"text":"SELECT a, FROM t"}]})"));
    got = after_delay();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->at("params").at("diagnostics").at(0).at("code"), "DEVORO006");
}

// A message over the body bound is read and dropped, not the connection: a
// document opened in one is told as not served while the one beside it is
// still served, a request in one is refused under its id, and a change in
// one leaves its document's text unknown (told) until a full text comes.
TEST(LspTransport, AMessageOverTheBoundIsDroppedNotTheConnection) {
    Session s;
    open_with_trailing_comma(s, R"({"textDocument":{"diagnostic":{}}})");
    const std::string big(1'153'434, 'x');  // 1.1 MiB
    const auto pull = [&](std::string_view id) {
        s.send(message(id, "textDocument/diagnostic", R"({"textDocument":{"uri":"file:///a.sql"}})"));
        return s.receive();
    };
    const auto told = [&](std::initializer_list<std::string_view> parts) {
        const auto got = s.receive();
        ASSERT_TRUE(got);
        ASSERT_EQ(got->at("method"), "window/showMessage") << json::serialize(*got).substr(0, 200);
        const std::string text(got->at("params").at("message").as_string());
        for (const auto part : parts) EXPECT_NE(text.find(part), std::string::npos) << text;
    };
    // The URI after the text, as a client may write its members.
    s.send(message("", "textDocument/didOpen",
                   R"({"textDocument":{"text":")" + big + R"(","languageId":"sql","version":1,"uri":"file:///big.sql"}})"));
    told({"file:///big.sql is not served", "1153", "1048576-byte message limit"});
    auto got = pull("2");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->at("result").at("items").at(0).at("code"), "DEVORO006") << "the small document is still served";

    s.send(message("3", "textDocument/hover",
                   R"({"textDocument":{"uri":"file:///a.sql"},"position":{"line":0,"character":0},"x":")" + big + "\"}"));
    got = s.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->at("id"), 3);
    EXPECT_EQ(got->at("error").at("code"), -32803);

    s.send(message("", "textDocument/didChange",
                   R"({"contentChanges":[{"text":")" + big + R"("}],"textDocument":{"uri":"file:///a.sql","version":2}})"));
    told({"file:///a.sql", "a change of", "over the 1048576-byte message limit", "reopen"});
    EXPECT_EQ(pull("4")->at("error").at("code"), -32602);
    s.send(message("", "textDocument/didChange",
                   R"({"contentChanges":[{"text":"SELECT a, FROM t"}],"textDocument":{"uri":"file:///a.sql","version":3}})"));
    got = pull("5");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->at("result").at("items").at(0).at("code"), "DEVORO006") << json::serialize(*got);
}

// A client quiet between messages keeps its session however long it waits;
// one that has begun a message and never finishes it is cut five seconds
// after the message's first byte (on the injected clock).
TEST(LspTransport, AMessageBegunMustBeWholeWithinItsTimeLimit) {
    base::async::ManualClock clock;
    Session s(&clock);
    s.send(message("1", "unknown/method"));
    ASSERT_TRUE(s.receive());
    clock.advance(std::chrono::hours(2));
    s.send(message("2", "unknown/method"));
    ASSERT_TRUE(s.receive()) << "a quiet client is not cut";
    s.send_raw("Content-Length: 40\r\n\r\n{\"jsonrpc\"");
    for (int i = 0; i < 60'000 && clock.sleepers() == 0; ++i) ::usleep(500);
    ASSERT_EQ(clock.sleepers(), 1u);
    clock.advance(std::chrono::milliseconds(4999));
    EXPECT_FALSE(s.finished());
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(s.receive());  // closed without a reply
    const auto result = s.finish();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error()->display(), "LSP message timed out");
}

}  // namespace
}  // namespace devoro::lsp::testing
