/*
 * Checks the registry that tracks debug sessions and the status service that reports on them. A
 * session is registered, may get a cleanup id and be marked as cleaning, and is then finished with
 * a report, which leaves a receipt that can be read until it expires or is pushed out. The
 * registry tests read it directly, while the status tests go through the JSON request line or a
 * socket pair. Time comes from a manual clock and the fixture's ids from a counter, so limits and
 * replies can be checked exactly.
 */
#include "mount/src/debug_pipe/registry.hpp"
#include "mount/src/debug_pipe/status.hpp"

#include "mount/tests/debug_pipe/pair.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <set>

namespace dp = voduzo::debug_pipe;
namespace reg = voduzo::debug_pipe::registry;
namespace json = boost::json;

namespace {

// The registry is built from the clock, and its id source counts up next through the captured
// this. Both members are therefore declared before it, and a fixture has to stay where it was
// built.
struct Fixture {
    base::async::ManualClock clock;
    int next = 0;
    reg::DebugRegistry registry{clock, [this]() -> base::Result<std::string> {
                                    // 32 hexadecimal digits and the terminating null. The first id
                                    // is 31 zeros and a 1, so ids are unique within a fixture and
                                    // the same in each run.
                                    char text[33];
                                    std::snprintf(text, sizeof text, "%032X", ++next);
                                    return std::string(text);
                                }};
    dp::DebugGreeting greeting = dp::announce(7, std::string(32, 'A'), 1);

    // Passes the greeting's own instance id, so the instance matches and a refusal can only
    // concern the session.
    json::object status(const std::string& id) { return registry.session_status(greeting, greeting.instance_id, id); }
};

// Builds a cleanup report with just the fields a test needs. An id or recovery state that is not
// given is left out altogether and not written as null, since the registry treats a missing
// cleanup id as a case of its own.
json::value report(std::string_view status, std::optional<std::string> cleanup_id = std::nullopt,
                   std::optional<std::string> recovery = std::nullopt) {
    json::object out;
    out["status"] = status;
    if (cleanup_id) out["cleanupId"] = *cleanup_id;
    if (recovery) out["recovery"] = json::object{{"state", *recovery}};
    return out;
}

std::string error_text(const base::BoxedError& error) { return error->display(); }

}  // namespace

TEST(DebugRegistry, FourPlacesAndTheReceiptsThatKeepOne) {
    Fixture f;
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(*f.registry.register_session());
    auto refused = f.registry.register_session();
    ASSERT_FALSE(refused);
    EXPECT_NE(error_text(refused.error()).find("Debug session capacity reached"), std::string::npos);
    // The refusal is also an I/O error of kind WouldBlock, which callers can recognize without
    // reading the text.
    EXPECT_EQ(base::find_io_error(*refused.error())->kind(), base::IoErrorKind::WouldBlock);

    // A finished session without retained resources frees its place.
    ASSERT_TRUE(f.registry.bind_cleanup_id(ids[0], "c0"));
    // The result tells whether the cleanup counts as complete. The report has to repeat the bound
    // id "c0" for that.
    EXPECT_EQ(f.registry.finish_session(ids[0], report("complete", "c0"), false, false), true);
    auto fifth = f.registry.register_session();
    ASSERT_TRUE(fifth);

    // One whose host keeps resources keeps its place and never expires.
    EXPECT_EQ(f.registry.finish_session(ids[1], report("incomplete", std::nullopt, "guardQuarantined"), false, false),
              false);
    // The places are held by ids[1], ids[2], ids[3] and the fifth session. Finishing ids[1] freed
    // nothing because its resources are retained, so there is still no room.
    EXPECT_FALSE(f.registry.register_session());
    auto retained = f.status(ids[1]);
    EXPECT_EQ(retained.at("resourcesRetained"), true);
    EXPECT_TRUE(retained.at("expiresInSeconds").is_null());
    EXPECT_EQ(retained.at("cleanupState"), "incomplete");
    // Far beyond the hour after which an ordinary receipt expires.
    f.clock.advance(std::chrono::hours(48));
    EXPECT_EQ(f.status(ids[1]).at("ok"), true);
}

TEST(DebugRegistry, ReceiptsExpireAfterAnHour) {
    Fixture f;
    const auto id = *f.registry.register_session();
    ASSERT_TRUE(f.registry.finish_session(id, report("complete"), false, false));
    f.clock.advance(std::chrono::milliseconds(1));
    // 3,599.999 seconds are left, and the reply rounds down to whole seconds.
    EXPECT_EQ(f.status(id).at("expiresInSeconds"), 3599);
    // Brings the total to exactly 3,600 seconds, so the receipt is already expired at the limit
    // itself and not only after it.
    f.clock.advance(std::chrono::seconds(3600) - std::chrono::milliseconds(1));
    // The first read after expiry says receiptExpired and also drops the receipt, so the same
    // question then gets sessionNotFound. The order of these two lines matters.
    EXPECT_EQ(f.status(id).at("code"), "receiptExpired");
    EXPECT_EQ(f.status(id).at("code"), "sessionNotFound");
}

TEST(DebugRegistry, ReportsJudged) {
    // One call of finish_session and what must follow from it. bound is the cleanup id given to
    // the session beforehand, an empty report means that none was delivered, and complete is the
    // expected return value.
    struct Case {
        std::string name;
        std::optional<std::string> bound;
        std::optional<json::value> report;
        bool forwarding_failed;
        bool unavailable;
        std::string state;
        std::string host_failure;  // "" = null
        bool complete;
    };
    const std::string big_status = "complete";
    json::object oversize = report("complete").get_object();
    // 16,385 bytes of JSON text.
    oversize["pad"] = std::string(16385 - json::serialize(oversize).size() - 9, 'x');
    json::object exact = report("complete").get_object();
    // The report alone is 21 bytes and an empty pad field adds 9, so 16,384 - 21 - 9 = 16,354
    // letters fill it exactly. The right side of an assignment is evaluated first, so the size is
    // taken before the pad key exists.
    exact["pad"] = std::string(16384 - json::serialize(exact).size() - 9, 'x');
    // Guards the arithmetic: if either size were off by one, the two cases would no longer sit on
    // both sides of the limit.
    ASSERT_EQ(json::serialize(oversize).size(), 16385u);
    ASSERT_EQ(json::serialize(exact).size(), 16384u);
    const std::string unavailable =
        R"({"category":"Connection","code":"cleanup_report_unavailable","forwardingFailed":false,"reportUnavailable":true})";
    // A report counts only if its size, its status word and its cleanup id all hold, and the id
    // must be present exactly when one was bound. A failed forwarding leaves a complete cleanup
    // complete and shows up just in the transport and the host failure. When the report is
    // unavailable as well, cleanup_report_unavailable is the code that is given.
    const std::vector<Case> cases = {
        {"complete", "c", report("complete", "c"), false, false, "complete", "", true},
        {"exact size", std::nullopt, json::value(exact), false, false, "complete", "", true},
        {"oversize", std::nullopt, json::value(oversize), false, false, "unknown", unavailable, false},
        {"other cleanup id", "c", report("complete", "d"), false, false, "unknown", unavailable, false},
        {"no cleanup id but one bound", "c", report("complete"), false, false, "unknown", unavailable, false},
        {"cleanup id but none bound", std::nullopt, report("complete", "c"), false, false, "unknown", unavailable, false},
        {"unknown status word", std::nullopt, report("done"), false, false, "unknown", unavailable, false},
        {"incomplete", std::nullopt, report("incomplete"), false, false, "incomplete", "", false},
        {"complete but unavailable", std::nullopt, report("complete"), false, true, "unknown",
         R"({"category":"Connection","code":"cleanup_report_unavailable","forwardingFailed":false,"reportUnavailable":true})",
         false},
        {"forwarding failed", std::nullopt, report("complete"), true, false, "complete",
         R"({"category":"Connection","code":"debug_transport_failed","forwardingFailed":true,"reportUnavailable":false})",
         true},
        {"none", std::nullopt, std::nullopt, true, true, "unknown",
         R"({"category":"Connection","code":"cleanup_report_unavailable","forwardingFailed":true,"reportUnavailable":true})",
         false},
    };
    for (const auto& c : cases) {
        Fixture f;
        const auto id = *f.registry.register_session();
        if (c.bound) { ASSERT_TRUE(f.registry.bind_cleanup_id(id, *c.bound)); }
        auto finished = f.registry.finish_session(id, c.report, c.forwarding_failed, c.unavailable);
        ASSERT_TRUE(finished) << c.name;
        EXPECT_EQ(*finished, c.complete) << c.name;
        auto status = f.status(id);
        EXPECT_EQ(status.at("cleanupState"), json::value(c.state)) << c.name;
        // The transport follows from the forwarding alone, whatever the report says.
        EXPECT_EQ(status.at("transport"), json::value(c.forwarding_failed ? "failed" : "closed")) << c.name;
        EXPECT_EQ(status.at("phase"), "terminal") << c.name;
        const auto host_failure = status.at("hostFailure");
        // Written with sorted keys, so the text can be compared whole; a null host failure becomes
        // the empty string used in the table.
        EXPECT_EQ(host_failure.is_null() ? std::string() : *base::json::write_sorted(host_failure), c.host_failure)
            << c.name;
        // The cases whose report is missing or was rejected, and which must not show one.
        // "complete but unavailable" is not among them: its state is unknown, yet the report it
        // came with is kept.
        const std::set<std::string> dropped = {"oversize", "other cleanup id", "no cleanup id but one bound",
                                               "cleanup id but none bound", "unknown status word", "none"};
        EXPECT_EQ(status.at("report").is_null(), dropped.contains(c.name)) << c.name;
    }
}

TEST(DebugRegistry, StepsAreRefusedOutOfOrder) {
    Fixture f;
    const auto id = *f.registry.register_session();
    ASSERT_TRUE(f.registry.bind_cleanup_id(id, "c"));
    EXPECT_EQ(error_text(f.registry.bind_cleanup_id(id, "c").error()), "Debug receipt already bound");
    const auto other = *f.registry.register_session();
    f.registry.mark_cleaning(other);
    // Marking the session as cleaning closes the chance to bind an id, even though this session
    // never had one. The error text is the same as for a second bind.
    EXPECT_EQ(error_text(f.registry.bind_cleanup_id(other, "d").error()), "Debug receipt already bound");
    auto cleaning = f.status(other);
    EXPECT_EQ(cleaning.at("phase"), "cleaning");
    EXPECT_EQ(cleaning.at("cleanupState"), "pending");
    EXPECT_EQ(cleaning.at("stopRequested"), true);
    // A new session starts at revision 1 and marking it raises that to 2. The refused bind in
    // between leaves no trace.
    EXPECT_EQ(cleaning.at("revision"), 2);
    // This session was never marked as cleaning, so finishing straight from the active phase is
    // allowed.
    ASSERT_TRUE(f.registry.finish_session(id, report("complete", "c"), false, false));
    EXPECT_EQ(error_text(f.registry.finish_session(id, report("complete", "c"), false, false).error()),
              "Debug receipt already final");
    EXPECT_EQ(error_text(f.registry.finish_session("nobody", std::nullopt, true, true).error()),
              "Debug receipt unavailable");
    EXPECT_EQ(error_text(f.registry.bind_cleanup_id("nobody", "x").error()), "Debug receipt unavailable");
}

// The clock stands still here, so the first receipt disappears because of the number kept and not
// its age. Each session is finished before the next is registered, so the limit of four places is
// never reached.
TEST(DebugRegistry, SixtyFourReceiptsAreKeptAndTheFirstFinishedGoes) {
    Fixture f;
    std::vector<std::string> ids;
    for (int i = 0; i < 65; ++i) {
        ids.push_back(*f.registry.register_session());
        ASSERT_TRUE(f.registry.finish_session(ids.back(), report("complete"), false, false));
    }
    EXPECT_EQ(f.status(ids[0]).at("code"), "sessionNotFound");
    EXPECT_EQ(f.status(ids[1]).at("ok"), true);
    EXPECT_EQ(f.status(ids[64]).at("ok"), true);
}

TEST(DebugStatus, RequestLines) {
    Fixture f;
    const auto id = *f.registry.register_session();
    const auto& g = f.greeting;
    // The extra text goes in just before the closing brace, so it has to begin with a comma. The
    // line ends in a newline, which is part of a valid frame.
    auto line = [&](std::string mount, std::string instance, std::string session, std::string extra = "",
                    std::string request_id = "r1") {
        return R"({"version":1,"zizirUr":")" + mount + R"(","id":")" + request_id +
               R"(","type":"getDebugSessionStatus","instanceId":")" + instance + R"(","debugSessionId":")" + session +
               "\"" + extra + "}\n";
    };
    // Gives replies and refusals as one kind of string, with "error:" marking a refusal, so that
    // both can be compared in the same way.
    auto answer = [&](const std::string& text) -> std::string {
        auto reply = dp::status::answer_line(text, g, f.registry);
        if (!reply) return "error:" + reply.error()->display();
        return *reply;
    };
    const std::string head = R"("debugSessionId":")" + id + R"(",)";
    const std::string tail = R"("instanceId":")" + g.instance_id + R"(","type":"debugSessionStatusResult","version":1,"zizirUr":"00000007"})";
    // The keys of a reply are in sorted order, so the whole text can be compared. The values are
    // those of a session that was registered and not touched since.
    EXPECT_EQ(answer(line("00000007", g.instance_id, id)),
              R"({"cleanupId":null,"cleanupState":"notRequested",)" + head +
                  R"("expiresInSeconds":null,"hostFailure":null,"id":"r1",)" + R"("instanceId":")" + g.instance_id +
                  R"(","ok":true,"phase":"active","report":null,"resourcesRetained":false,"revision":1,"stopRequested":false,"transport":"connected","type":"debugSessionStatusResult","version":1,"zizirUr":"00000007"})");
    // Another instance (also the announced one in lower case): instanceChanged with the current id.
    std::string lower = g.instance_id;
    // Instance ids are compared with regard to case, so the lower-case form counts as a different
    // instance and not as a malformed one.
    for (auto& c : lower) c = static_cast<char>(std::tolower(c));
    for (const auto& instance : {std::string(32, 'B'), lower})
        EXPECT_EQ(answer(line("00000007", instance, id)),
                  R"({"code":"instanceChanged",)" + head + R"("id":"r1",)" + R"("instanceId":")" + g.instance_id +
                      R"(","ok":false,"type":"debugSessionStatusResult","version":1,"zizirUr":"00000007"})");
    // code sorts before the other keys, so it stands right after the opening brace, at position 1.
    EXPECT_EQ(answer(line("00000007", g.instance_id, std::string(32, 'F'))).find(R"("code":"sessionNotFound")"), 1u);
    (void)tail;

    const std::string good = line("00000007", g.instance_id, id);
    // Replaces the newline with spaces and puts it back at the end: (size - 1) + (4,096 - size) +
    // 1 = 4,096 bytes. Spaces after the object do not spoil the JSON.
    const std::string padded = good.substr(0, good.size() - 1) + std::string(4096 - good.size(), ' ') + "\n";
    ASSERT_EQ(padded.size(), 4096u);
    struct Case {
        std::string text;
        std::string expected;
    };
    // The three texts tell which check failed. Frame errors concern length and the single closing
    // newline, request errors the JSON and its exact set of fields, and identity errors the form
    // of the values, such as a G among hexadecimal digits or an empty request id.
    const std::vector<Case> refusals = {
        {line("00000007", g.instance_id, id).substr(0, good.size() - 1), "error:Invalid debug status frame"},
        {good + good, "error:Invalid debug status frame"},
        {"\n", "error:Invalid debug status request"},
        {padded.substr(0, padded.size() - 1) + " \n", "error:Invalid debug status frame"},
        {line("00000007", g.instance_id, id, R"(,"more":1)"), "error:Invalid debug status request"},
        {R"({"version":1,"zizirUr":"00000007","type":"getDebugSessionStatus","instanceId":")" + g.instance_id +
             R"(","debugSessionId":")" + id + "\"}\n",
         "error:Invalid debug status request"},
        {line("00000007", g.instance_id, id, R"(,"id":"again")"), "error:Invalid debug status request"},
        {line("0000000a", g.instance_id, id), "error:Invalid debug status identity"},
        {line("00000007", std::string(31, 'A'), id), "error:Invalid debug status identity"},
        {line("00000007", g.instance_id, std::string(31, 'A') + "G"), "error:Invalid debug status identity"},
        {line("00000007", g.instance_id, id, "", ""), "error:Invalid debug status identity"},
        {line("00000007", g.instance_id, id, "", std::string(129, 'i')), "error:Invalid debug status identity"},
    };
    // 4,096 bytes with the newline are accepted, while the same line with one more space is
    // refused above.
    EXPECT_NE(answer(padded).find(R"("ok":true)"), std::string::npos);
    for (const auto& c : refusals) EXPECT_EQ(answer(c.text), c.expected) << c.text;
}

// Combines a report of 16,384 bytes, the largest that is kept, with a request id of 128
// characters, since 129 are refused. A change to either limit has to keep the reply below
// kMaxReplyBytes.
TEST(DebugStatus, TheLargestAcceptedReportStaysWithinTheReplyLimit) {
    Fixture f;
    const auto id = *f.registry.register_session();
    json::object big = report("complete").get_object();
    // Characters that need escaping make the reply's text as long as it gets.
    big["pad"] = std::string(16384 - json::serialize(big).size() - 9, 'x');
    ASSERT_TRUE(f.registry.finish_session(id, json::value(big), false, false));
    const std::string line = R"({"version":1,"zizirUr":"00000007","id":")" + std::string(128, 'i') +
                             R"(","type":"getDebugSessionStatus","instanceId":")" + f.greeting.instance_id +
                             R"(","debugSessionId":")" + id + "\"}\n";
    auto reply = dp::status::answer_line(line, f.greeting, f.registry);
    ASSERT_TRUE(reply);
    EXPECT_LT(reply->size(), dp::status::kMaxReplyBytes);
}

TEST(DebugStatus, OneRequestPerConnectionWithinItsTime) {
    using debug_pipe_test::Pair;
    using debug_pipe_test::wait_until;
    {
        // Nothing sent: closed after 5 s without a reply.
        base::async::Runtime rt({.worker_threads = 1});
        Fixture f;
        Pair pair(rt);
        auto registry = std::make_shared<reg::DebugRegistry>(f.clock);
        auto task = rt.spawn(dp::status::serve_request(pair.pipe, f.greeting, registry, f.clock));
        // The service has to be waiting on its timer before the clock moves, or the 5 seconds
        // would pass unnoticed.
        wait_until([&] { return f.clock.sleepers() == 1; });
        f.clock.advance(std::chrono::seconds(5));
        auto served = rt.block_on(task.join());
        // There are two results, one inside the other: the outer one says that the task ran to its
        // end, the inner one how the service ended.
        ASSERT_TRUE(served);
        ASSERT_FALSE(*served);
        EXPECT_EQ(base::find_io_error(*served->error())->kind(), base::IoErrorKind::TimedOut);
        // receive_all finds no bytes, so a timeout closes the connection without an error reply.
        EXPECT_EQ(pair.receive_all(), "");
    }
    {
        // A second line after the reply: the reply was delivered, the connection ends with the refusal.
        base::async::Runtime rt({.worker_threads = 1});
        Fixture f;
        Pair pair(rt);
        auto registry = std::make_shared<reg::DebugRegistry>(f.clock);
        // The session id is well formed but unknown. That is enough, since a sessionNotFound
        // answer is a full reply and uses up the one request.
        const std::string request = R"({"version":1,"zizirUr":"00000007","id":"a","type":"getDebugSessionStatus","instanceId":")" +
                                    f.greeting.instance_id + R"(","debugSessionId":")" + std::string(32, 'B') + "\"}\n";
        auto task = rt.spawn(dp::status::serve_request(pair.pipe, f.greeting, registry, f.clock));
        pair.send(request);
        std::string reply;
        // The reply is read byte by byte up to its newline, so the second request is sent only
        // after the first has been answered in full.
        char c = 0;
        while (::recv(pair.peer, &c, 1, 0) == 1 && c != '\n') reply.push_back(c);
        EXPECT_NE(reply.find(R"("code":"sessionNotFound")"), std::string::npos) << reply;
        pair.send(request);
        auto served = rt.block_on(task.join());
        ASSERT_TRUE(served);
        ASSERT_FALSE(*served);
        // The refusal goes to the caller of the service as its error; the client already has its
        // reply by then.
        EXPECT_EQ((*served).error()->display(), std::string(dp::status::kOneRequestOnly));
    }
}
