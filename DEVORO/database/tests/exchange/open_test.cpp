// Opening a database session against a scripted loopback server: the request
// checks before any connection, the seed and start-server exchanges with the
// password substitute of each level, the attribute exchanges (plain and
// structured), every refusal of their replies and the open's deadline.

#include "DEVORO/database/src/sql/exchange/session.hpp"
#include "DEVORO/database/tests/support/peer.hpp"

#include "ZEZUZ/src/signon/signon.hpp"

#include "base/async/core.hpp"

#include <boost/asio/detached.hpp>

#include "DEVORO/database/tests/support/signed_on.hpp"

#include <gtest/gtest.h>

namespace devoro::sql {
namespace {

using namespace devoro::sql::testing;
using base::async::ManualClock;
using std::chrono::seconds;

// A request that passes every check, so each test changes only what it is about. No clock is set
// here; the deadline test supplies its own.
SqlConnectRequest open_request(std::uint16_t port, std::uint8_t level = 0, std::uint16_t commitment = 0,
                               bool structured = false) {
    return SqlConnectRequest{.host = "127.0.0.1",
                             .port = port,
                             .timeout = seconds(10),
                             .target = {.server_name = "127.0.0.1", .tls = nullptr},
                             .context = testing::signed_on(level, "Secret1", "tester", "127.0.0.1"),
                             .commitment = commitment,
                             .structured_metadata = structured};
}

// Fixed so that the test can compute the expected password substitute from the same server seed
// that the client received.
const std::array<std::uint8_t, 8> kServerSeed{9, 8, 7, 6, 5, 4, 3, 2};

// A full reply is 32 bytes and ends with the 8-byte seed, so a length of 31 cuts off the last seed
// byte.
Bytes seed_reply(std::uint32_t rc = 0, std::size_t length = 32) {
    Bytes b = startup_reply(0xF001, rc, Bytes(kServerSeed.begin(), kServerSeed.end()));
    b.resize(length);
    // The frame's own length field has to follow the resize. Otherwise a 31-byte reply would
    // announce a byte that is never sent, and the test would not reach the field check it is
    // after.
    put32(b, 0, static_cast<std::uint32_t>(length));
    return b;
}

// Copies the correlation id from offset 12 of the request, so the same function can answer the
// plain and the structured exchange, whose ids differ.
Bytes attributes_reply(const Bytes& request, const Attributes& a) {
    return statement_reply(get32(request, 12), 0x1F80, 0, {Section{0x3804, a.bytes()}});
}

// What the scripted server answers at each step of an open.
struct Script {
    // The defaults describe a successful plain open, so a test replaces only the step it wants to
    // go wrong.
    std::function<Bytes(const Bytes&)> seeds = [](const Bytes&) { return seed_reply(); };
    std::function<Bytes(const Bytes&)> start = [](const Bytes&) { return startup_reply(0xF002, 0); };
    // One entry per attribute exchange. A structured open makes two, so its script needs a second
    // entry.
    std::vector<std::function<Bytes(const Bytes&)>> attributes = {
        [](const Bytes& r) { return attributes_reply(r, {}); }};
};

// What the server observed: the requests in order of arrival, and whether the client ended the
// stream.
struct Seen {
    std::vector<Bytes> requests;
    bool saw_end = false;
};

// The returned function holds references, so `script` and `seen` must outlive the run. It answers
// exactly one request per step, in the order seeds, start, attributes.
std::function<awaitable<void>(tcp::socket&)> serve(const Script& script, Seen& seen) {
    return [&script, &seen](tcp::socket& s) -> awaitable<void> {
        std::vector<std::function<Bytes(const Bytes&)>> steps = {script.seeds, script.start};
        steps.insert(steps.end(), script.attributes.begin(), script.attributes.end());
        for (const auto& step : steps) {
            Bytes request = co_await read_request(s);
            // Reached when the client gives up before the script is used up, as it does after a
            // refused seed or start reply.
            if (request.empty()) {
                // The client ended the stream.
                seen.saw_end = true;
                co_return;
            }
            seen.requests.push_back(request);
            co_await write(s, step(request));
        }
        // After the last answer the client should have nothing more to send, so the server waits
        // for the stream to end.
        seen.saw_end = co_await peer_sees_end(s);
    };
}

// Runs one open against the script. The result is created inside the client coroutine, hence the
// optional that is filled there and read once the peer has finished. A session returned from here
// no longer has a connection; only its fields can be examined.
Result<SqlSession> open_with(const Script& script, Seen& seen, SqlConnectRequest request) {
    std::optional<Result<SqlSession>> out;
    run_peer(serve(script, seen), [&](std::uint16_t port) -> awaitable<void> {
        // The listening port is known only now, which is why callers can pass 0 to `open_request`.
        request.port = port;
        out.emplace(co_await connect_session(std::move(request)));
        if (!*out) co_return;
        // An opened session is aligned; dropping its connection lets the server see the end.
        EXPECT_FALSE((*out)->incomplete_exchange());
        (*out)->connection.reset();
    });
    return std::move(*out);
}

TEST(Open, RequestChecksComeBeforeAnyConnection) {
    struct Case {
        std::string_view name;
        std::function<void(SqlConnectRequest&)> change;
        std::string_view error;
        ErrorCategory category;
    };
    const std::string_view invalid = "invalid SQL endpoint or timeout";
    // Both ends of the timeout range are allowed: 1 s and 120 s connect, while 500 ms and 120 s
    // plus 1 ns are refused. The nanosecond case would slip through if the value were first cut to
    // whole seconds. An empty `error` marks a case that gets as far as connecting.
    const Case cases[] = {
        {"half a second", [](auto& r) { r.timeout = std::chrono::milliseconds(500); }, invalid,
         ErrorCategory::InvalidInput},
        {"120 s and a nanosecond", [](auto& r) { r.timeout = seconds(120) + std::chrono::nanoseconds(1); }, invalid,
         ErrorCategory::InvalidInput},
        {"121 s", [](auto& r) { r.timeout = seconds(121); }, invalid, ErrorCategory::InvalidInput},
        {"port 0", [](auto& r) { r.port = 0; }, invalid, ErrorCategory::InvalidInput},
        {"empty host", [](auto& r) { r.host.clear(); }, invalid, ErrorCategory::InvalidInput},
        {"password level 4", [](auto& r) { r.context = testing::signed_on(4, "Secret1", "tester", "127.0.0.1"); },
         "SQL password level is unsupported", ErrorCategory::Unsupported},
        {"1 s connects", [](auto& r) { r.timeout = seconds(1); }, "", ErrorCategory::Connection},
        {"120 s connects", [](auto& r) { r.timeout = seconds(120); }, "", ErrorCategory::Connection},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        // Port 0 lets the system pick a free port; the client reads the real one from the acceptor
        // while it is still open.
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        bool connected = false;
        asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
                // The accepted socket lives only in this coroutine, so it closes as soon as the
                // accept is done. The cases that connect therefore fail soon after, without
                // waiting for their timeout of up to 120 s.
                auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
                connected = !ec;
            },
            asio::detached);
        std::optional<Result<SqlSession>> out;
        asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
                SqlConnectRequest request = open_request(acceptor.local_endpoint().port());
                c.change(request);
                out.emplace(co_await connect_session(std::move(request)));
                // When a request is refused up front nobody connects, and the pending accept would
                // keep `io.run()` from returning. Closing the acceptor cancels it with an error,
                // so `connected` stays false.
                acceptor.close();
            },
            asio::detached);
        io.run();
        // No case can succeed, because this server never answers. What tells them apart is whether
        // a connection was made.
        ASSERT_TRUE(out && !*out) << c.name;
        if (c.error.empty()) {
            EXPECT_TRUE(connected) << c.name;
        } else {
            EXPECT_FALSE(connected) << c.name;
            EXPECT_EQ((*out).error().display(), c.error) << c.name;
            EXPECT_EQ((*out).error().category(), c.category) << c.name;
        }
    }
}

TEST(Open, EveryPasswordLevelAndCommitment) {
    struct Case {
        std::uint8_t level;
        std::uint16_t commitment;
        bool structured;
    } cases[] = {{0, 0, false}, {1, 1, false}, {2, 0, true}, {3, 2, true}};
    for (const auto& c : cases) {
        Script script;
        // The server has to confirm the requested commitment, since an open whose profile is not
        // established is refused.
        const Attributes confirmed{.commitment = c.commitment};
        script.attributes = {[&](const Bytes& r) { return attributes_reply(r, confirmed); }};
        if (c.structured) script.attributes.push_back(script.attributes[0]);
        Seen seen;
        auto session = open_with(script, seen, open_request(0, c.level, c.commitment, c.structured));
        ASSERT_TRUE(session) << error_text(session);
        // The seed and start exchanges use no correlation ids. The first attribute exchange takes
        // 1 and the structured one takes 2.
        EXPECT_EQ(session->correlation_id, c.structured ? 2u : 1u);
        EXPECT_EQ(session->structured_metadata, c.structured);
        EXPECT_EQ(session->transaction_state,
                  c.commitment ? SqlTransactionState::Idle : SqlTransactionState::NoCommitment);
        EXPECT_EQ(session->attributes.job_identifier, "QZDASOINITQUSER     123456");
        EXPECT_EQ(session->attributes.server_release, "V7R5M00000");
        EXPECT_EQ(session->user_profile, "tester");

        // Two start-up requests plus one or two attribute requests. This is fatal because the
        // checks below index into the list.
        ASSERT_EQ(seen.requests.size(), c.structured ? 4u : 3u);
        const Bytes& seeds = seen.requests[0];
        ASSERT_EQ(seeds.size(), 28u);
        EXPECT_EQ(seeds[4], 1);
        EXPECT_EQ(get16(seeds, 18), 0x7001);
        // The client picks its own seed, so the test reads it back from the last 8 of the 28
        // request bytes. With both seeds and the password known, the substitute can be computed
        // independently and compared with the one sent.
        zezuz::signon::Seed client_seed{};
        std::copy(seeds.begin() + 20, seeds.end(), client_seed.begin());
        auto substitute = zezuz::signon::password_substitute("tester", "Secret1", c.level, client_seed, kServerSeed);
        ASSERT_TRUE(substitute);
        const Bytes& start = seen.requests[1];
        const std::size_t n = substitute->size();
        // The substitute starts at byte 28 and 16 more bytes follow it, which gives 44 + n. An
        // 8-byte substitute makes a 52-byte request.
        EXPECT_EQ(start.size(), 44 + n);
        // The type byte follows the substitute's length: 1 for 8 bytes, 3 for a longer one.
        EXPECT_EQ(start[20], n == 8 ? 1 : 3);
        EXPECT_EQ(Bytes(start.begin() + 28, start.begin() + 28 + static_cast<std::ptrdiff_t>(n)),
                  Bytes(substitute->data(), substitute->data() + n));
        EXPECT_EQ(get32(seen.requests[2], 12), 1u);
        EXPECT_EQ(get16(seen.requests[2], 18), 0x1F80);
        if (c.structured) {
            EXPECT_EQ(get32(seen.requests[3], 12), 2u);
        }
    }
}

TEST(Open, RefusedReplies) {
    // Turns fixed attributes into a reply step. They are captured by value because the step runs
    // long after this call has returned.
    auto attributes = [](Attributes a) {
        return std::function<Bytes(const Bytes&)>([a](const Bytes& r) { return attributes_reply(r, a); });
    };
    // A job field of 9 bytes: 4 for the length, 2 for the code 0x111F, and 3 left for the name.
    // The length field agrees with the buffer, so the field is well framed and only its content is
    // too short.
    Bytes short_job(10);
    put32(short_job, 0, 9);
    put16(short_job, 4, 0x111F);
    short_job.resize(9);
    struct Case {
        std::string_view name;
        std::function<void(Script&)> change;
        bool structured;
        std::string_view error;
        ErrorCategory category;
    };
    // The cases follow the order of the open, each breaking one step and leaving the earlier ones
    // valid. Return codes appear in the error as eight hex digits, so 42 becomes 0x0000002A.
    const Case cases[] = {
        {"seed reply of 31 bytes", [](Script& s) { s.seeds = [](const Bytes&) { return seed_reply(0, 31); }; }, false,
         "truncated SQL field", ErrorCategory::Protocol},
        {"seed reply with the start id",
         [](Script& s) { s.seeds = [](const Bytes&) { return startup_reply(0xF002, 0, Bytes(8)); }; }, false,
         "foreign or malformed database reply header", ErrorCategory::Protocol},
        {"seed refused", [](Script& s) { s.seeds = [](const Bytes&) { return seed_reply(42); }; }, false,
         "database authentication rejected (0x0000002A)", ErrorCategory::Authentication},
        {"start refused", [](Script& s) { s.start = [](const Bytes&) { return startup_reply(0xF002, 0x0001000B); }; },
         false, "database authentication rejected (0x0001000B)", ErrorCategory::Authentication},
        {"job name of 3 bytes",
         [short_job](Script& s) {
             s.start = [short_job](const Bytes&) { return startup_reply(0xF002, 0, short_job); };
         },
         false, "truncated SQL start job field", ErrorCategory::Protocol},
        {"attribute diagnostic",
         [](Script& s) {
             // The failure arrives inside a correctly correlated reply, so it is reported as a
             // Data error with its full diagnostic and not as a protocol fault.
             s.attributes = {[](const Bytes& r) {
                 return statement_reply(get32(r, 12), 0x1F80, 0, {{0x3807, sqlca(-7008, "55019")}}, 2, -1);
             }};
         },
         false,
         "database function 0x1F80, error class 2, return code -1, SQLCODE Some(-7008), SQLSTATE Some(\"55019\"), "
         "message None, syntax position None",
         ErrorCategory::Data},
        {"naming not established", [&](Script& s) { s.attributes = {attributes({.naming = 1})}; }, false,
         "server did not establish the requested naming and commitment profile", ErrorCategory::Unsupported},
        {"structured on V5R3", [&](Script& s) { s.attributes = {attributes({.release = "V5R3M00000"})}; }, true,
         "server release does not support structured SQL metadata", ErrorCategory::Unsupported},
        {"structured on another job",
         [&](Script& s) {
             // Each reply is acceptable alone. The second names job 654321 where the first named
             // the default 123456, and the open must notice that the two disagree.
             s.attributes = {attributes({.release = "V5R4M00000"}),
                             attributes({.release = "V5R4M00000", .job = "QZDASOINITQUSER     654321"})};
         },
         true, "SQL identity or settings changed during structured setup", ErrorCategory::Protocol},
    };
    for (const auto& c : cases) {
        Script script;
        c.change(script);
        Seen seen;
        auto session = open_with(script, seen, open_request(0, 0, 0, c.structured));
        EXPECT_EQ(error_text(session), c.error) << c.name;
        if (!session) {
            EXPECT_EQ(session.error().category(), c.category) << c.name;
        }
        // A refused open must also drop its connection, whichever step it failed at.
        EXPECT_TRUE(seen.saw_end) << c.name;
    }
    // Structured set-up on V5R4 proceeds.
    Script v5r4;
    // V5R4 is the lowest release tried that is accepted, against V5R3 in the table above. Both
    // replies carry the same release and job, as the comparison between them requires.
    v5r4.attributes = {attributes({.release = "V5R4M00000"}), attributes({.release = "V5R4M00000"})};
    Seen seen;
    EXPECT_TRUE(open_with(v5r4, seen, open_request(0, 0, 0, true)));
}

TEST(Open, DeadlineWhenTheSeedIsNeverAnswered) {
    ManualClock clock;
    bool seeds_taken = false;
    bool saw_end = false;
    run_peer(
        [&](tcp::socket& s) -> awaitable<void> {
            // Takes the seed request and leaves it unanswered, so the client is waiting for a
            // start-up reply when time runs out.
            co_await read_request(s);
            seeds_taken = true;
            saw_end = co_await peer_sees_end(s);
        },
        [&](std::uint16_t port) -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            asio::co_spawn(
                ex,
                [&]() -> awaitable<void> {
                    while (!(seeds_taken && clock.sleepers() > 0)) co_await base::async::yield_now();
                    // Equal to the 10 s timeout in `open_request`, so this one step uses up the
                    // whole allowance.
                    clock.advance(seconds(10));
                },
                asio::detached);
            SqlConnectRequest request = open_request(port);
            // The request holds only a pointer, so the clock must outlive the open; it is declared
            // outside the peer run for that reason.
            request.clock = &clock;
            auto session = co_await connect_session(std::move(request));
            EXPECT_EQ(error_text(session), "SQL operation deadline expired; no request was replayed");
            if (!session) {
                EXPECT_EQ(session.error().category(), ErrorCategory::Connection);
            }
        });
    // The expired open closed its connection and did not leave the server waiting.
    EXPECT_TRUE(saw_end);
}

}  // namespace
}  // namespace devoro::sql
