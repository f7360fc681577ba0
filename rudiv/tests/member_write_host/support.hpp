/*
 * Drives a host-sim process by two routes: the session pairs from pair() carry the member writes
 * under test, and the control port plays the part of another job, arms faults and reads members
 * back. write_member() sends a text over a pair, and state() then fetches the records through the
 * control port, so a test compares the outcome with a reading that does not pass through the
 * writer. start() must succeed before anything else is called, since the other methods work on the
 * process held in sim.
 */
#pragma once
// host-sim as its own process with two source files (CCSIDs 37 and 277), a
// command and file-service session pair, and the control-port knobs the
// member-write tests use: setting a member's records as another job, reading
// them back with their numbers and dates, faults and request counts.

#include "rudiv/src/qsys/session/source_write/member_write.hpp"
#include "rudiv/tests/support/host_client.hpp"

#include "base/async/clock.hpp"

#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include <signal.h>

#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

// In a namespace of their own: the other suites of rudiv's test program,
// compiled in the same unity batch, have helpers of the same names.
namespace member_write_test {

using namespace rudiv;
using namespace rudiv::testing;

// Waits end at once.
class InstantClock final : public base::async::Clock {
public:
    base::async::TimePoint now() const override { return now_; }
    // Moves the clock to the deadline instead of waiting. A deadline already past leaves now_ as
    // it is, so time never runs backwards.
    base::async::Awaitable<void> sleep_until(base::async::TimePoint when) override {
        if (when > now_) now_ = when;
        // Still suspends once, so that other handlers queued on the executor get a turn between
        // two sleeps of a retry loop.
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }

private:
    base::async::TimePoint now_{std::chrono::hours(1)};
};

struct Record {
    double seq = 0;
    std::int64_t date = 0;
    std::string text;
};

struct MemberState {
    std::vector<Record> records;
    std::int64_t changed = 0;
    // Puts a newline after the last record too, the form joined_lines() gives, so the two strings
    // compare directly. No records give "", one blank record gives "\n".
    std::string text() const {
        std::string out;
        for (const auto& r : records) out += r.text + "\n";
        return out;
    }
};

inline std::int64_t today_yymmdd() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // tm_year counts from 1900 and tm_mon from 0: 109, 2 and 5 give 9 * 10000 + 3 * 100 + 5 =
    // 90305, with no leading zero for the year.
    return (tm.tm_year % 100) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

// "A\nB\n" for {"A", "B"}.
inline std::string joined_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// The members exist from the start but hold no records, so a test can write or edit them without
// creating them first. SOAK exists in QRPGLESRC only.
inline boost::json::object member_host_config() {
    return boost::json::parse(R"({"libraries": [{"name": "SRCLIB", "sourceFiles": [
        {"name": "QRPGLESRC", "recordLength": 92, "ccsid": 37, "members": [
          {"name": "A", "lines": []}, {"name": "B", "lines": []}, {"name": "SOAK", "lines": []}]},
        {"name": "QCSRC", "recordLength": 92, "ccsid": 277, "members": [
          {"name": "A", "lines": []}, {"name": "B", "lines": []}]}]}]})")
        .as_object();
}

// Owns the process. Most helpers record a failed call as a test failure and hand back a null or
// empty value, so the caller has to check the result before going on.
class MemberHost {
public:
    // With `database`, host-sim keeps its state in that file, so that
    // kill_and_restart() finds it again.
    static std::unique_ptr<MemberHost> start(std::optional<std::string> database = std::nullopt) {
        auto host = std::make_unique<MemberHost>();
        // Set before launch(), which copies the path into the process's options.
        host->database_ = std::move(database);
        if (!host->launch()) return nullptr;
        return host;
    }

    // Ends host-sim with SIGKILL, as a crash, and starts it again on the same
    // database (new ports: sessions connect anew).
    bool kill_and_restart() {
        ::kill(sim->pid(), SIGKILL);
        // sim stays null if launch() then fails, so a false result means that no other method may
        // be called.
        sim.reset();
        return launch();
    }

    std::unique_ptr<SessionPair> pair() {
        auto p = open_pair(*sim);
        EXPECT_TRUE(p) << (p ? "" : p.error());
        return p ? std::move(*p) : nullptr;
    }

    // A failed request yields an empty object. Callers therefore test contains() before at(),
    // which throws on a missing key.
    boost::json::object control(boost::json::object request) {
        auto answer = sim->control(request);
        EXPECT_TRUE(answer) << (answer ? "" : answer.error());
        return answer ? *answer : boost::json::object{};
    }

    // Sets the member's records as another job would; "applied" when it could.
    std::string edit(std::string_view file, std::string_view member, const std::vector<std::string>& lines,
                     const std::vector<double>& sequences = {}, const std::vector<std::int64_t>& dates = {}) {
        // An answer without an outcome gives "", so comparing with "applied" catches a failed
        // request as well.
        auto answer = control({{"memberEdit", edit_body(file, member, lines, sequences, dates)}});
        return answer.contains("outcome") ? std::string(answer.at("outcome").as_string()) : std::string();
    }
    // The same edit when the server reaches `point`.
    void edit_at(std::string_view server, std::string_view point, std::string_view file, std::string_view member,
                 const std::vector<std::string>& lines) {
        // Only hands the edit over with its trigger. Its outcome is not returned; a test sees the
        // effect through state().
        auto body = edit_body(file, member, lines, {}, {});
        body["server"] = server;
        body["point"] = point;
        control({{"memberEdit", body}});
    }

    MemberState state(std::string_view file, std::string_view member) {
        auto answer = control({{"memberRecords", {{"library", "SRCLIB"}, {"file", file}, {"member", member}}}});
        MemberState out;
        // A missing member reads like one without records; member_exists() tells the two apart.
        if (!answer.contains("records")) return out;
        for (const auto& v : answer.at("records").as_array()) {
            const auto& o = v.as_object();
            // to_number() takes a JSON integer as well as a fraction, so 1 and 1.5 both work as a
            // sequence number.
            out.records.push_back({o.at("seq").to_number<double>(), o.at("date").to_number<std::int64_t>(),
                                   std::string(o.at("text").as_string())});
        }
        out.changed = answer.at("changed").to_number<std::int64_t>();
        return out;
    }

    bool member_exists(std::string_view file, std::string_view member) {
        // Goes past control(), because a refused request is an expected answer here and must not
        // fail the test.
        auto answer = sim->control({{"memberRecords", {{"library", "SRCLIB"}, {"file", file}, {"member", member}}}});
        return answer && answer->contains("records");
    }

    void fault(std::string name, std::string server, std::string request, std::optional<std::int64_t> value = {},
               bool once = true) {
        auto ok = sim->set_fault({.name = std::move(name),
                                  .server = std::move(server),
                                  .request = std::move(request),
                                  .once = once,
                                  .value = value});
        // ASSERT leaves only this function; the calling test runs on with the failure recorded.
        ASSERT_TRUE(ok) << ok.error();
    }
    void clear_faults() { ASSERT_TRUE(sim->clear_faults()); }

    // Requests per "<server>/<point>" since the last reset_counts().
    std::map<std::string, std::uint64_t> counts() {
        auto now = total_counts();
        for (auto it = now.begin(); it != now.end();) {
            // A baseline of 3 and a total of 5 give 2. A point unknown to the baseline counts from
            // 0, and one without new requests is erased, so the map holds just what happened
            // since.
            it->second -= baseline_.contains(it->first) ? baseline_.at(it->first) : 0;
            it = it->second == 0 ? now.erase(it) : std::next(it);
        }
        return now;
    }
    // Leaves the host's own totals alone and only remembers them.
    void reset_counts() { baseline_ = total_counts(); }

    std::unique_ptr<hostsim::testing::HostSim> sim;

private:
    std::map<std::string, std::uint64_t> total_counts() {
        auto answer = control({{"requestCounts", true}});
        std::map<std::string, std::uint64_t> out;
        if (!answer.contains("requests")) return out;
        for (const auto& [server, points] : answer.at("requests").as_object()) {
            for (const auto& [point, n] : points.as_object())
                out[std::string(server) + "/" + std::string(point)] = n.to_number<std::uint64_t>();
        }
        return out;
    }

    std::map<std::string, std::uint64_t> baseline_;
    std::optional<std::string> database_;

    bool launch() {
        hostsim::testing::Options options;
        options.tls = hostsim::testing::TlsIdentity::None;
        options.extra = member_host_config();
        if (database_) options.extra["database"] = *database_;
        auto started = hostsim::testing::HostSim::start(std::move(options));
        if (!started) {
            ADD_FAILURE() << started.error();
            return false;
        }
        // Replaced only after a successful start.
        sim = std::move(*started);
        return true;
    }

    static boost::json::object edit_body(std::string_view file, std::string_view member,
                                         const std::vector<std::string>& lines, const std::vector<double>& sequences,
                                         const std::vector<std::int64_t>& dates) {
        boost::json::object body{{"library", "SRCLIB"}, {"file", file}, {"member", member}};
        boost::json::array l, s, d;
        for (const auto& x : lines) l.emplace_back(x);
        for (auto x : sequences) s.emplace_back(x);
        for (auto x : dates) d.emplace_back(x);
        body["lines"] = std::move(l);
        // An empty list leaves the key out altogether, whereas "lines" is always sent, even as an
        // empty array.
        if (!sequences.empty()) body["sequences"] = std::move(s);
        if (!dates.empty()) body["dates"] = std::move(d);
        return body;
    }
};

inline std::string member_path(std::string_view file, std::string_view member) {
    return "/QSYS.LIB/SRCLIB.LIB/" + std::string(file) + ".FILE/" + std::string(member) + ".MBR";
}

inline zezuz::Result<std::uint64_t> write_member(SessionPair& pair, std::string_view file, std::string_view member,
                                                 std::string text, base::async::Clock& clock,
                                                 std::optional<std::string> base = std::nullopt) {
    source_write::MemberWriteOptions options;
    // With a base, a member that another job changed since the caller read it keeps that job's
    // text. The soak test passes the old text for this.
    options.expected_base = std::move(base);
    // The options hold a bare pointer. That is enough because run() finishes the write before this
    // function returns.
    options.clock = &clock;
    return run(source_write::run_member_write(pair.borrow(), "SRCLIB", std::string(file), std::string(member),
                                              member_path(file, member), std::move(text), std::move(options)));
}

// SRCSEQ rises from record to record.
inline ::testing::AssertionResult strictly_increasing(const MemberState& m) {
    for (std::size_t i = 1; i < m.records.size(); ++i) {
        // Equal numbers fail too: 1, 2, 2 reports record 3 as 2 after 2. Members with no record or
        // one pass.
        if (!(m.records[i].seq > m.records[i - 1].seq))
            return ::testing::AssertionFailure()
                   << "SRCSEQ of record " << i + 1 << " is " << m.records[i].seq << " after " << m.records[i - 1].seq;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace member_write_test
