// The session environment against host-sim as its own process: set-up of the
// library list, the current library and the current schema with their
// receipts, read-back only, refresh, and the refusals of a set-up whose
// receipt contradicts itself or whose read-back differs from the request.

#include "DEVORO/database/src/sql/environment/environment.hpp"

#include "DEVORO/database/tests/support/host_session.hpp"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

namespace devoro::sql::environment {
namespace {

using zezuz::testing::run;
using L = std::vector<std::string>;

// Each test works on the `session` it gets from the base fixture and checks two things: the result
// the call returns and the state the call leaves on that session. The helper keeps the order of
// the list, so comparing its result with a requested list checks sequence as well as membership.
class EnvironmentHost : public host_test::HostSessionTest {
protected:
    std::vector<std::string> user_libraries(const SqlEnvironmentSnapshot& s) {
        std::vector<std::string> out;
        for (const auto& e : s.library_list)
            if (e.part == LibraryListPart::User) out.push_back(e.system_name);
        return out;
    }
};

TEST_F(EnvironmentHost, ReadBackOnly) {
    auto snapshot = run(apply_environment(*session, std::nullopt));
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    EXPECT_EQ((*snapshot)->current_schema, "TESTUSER");
    EXPECT_EQ((*snapshot)->revision, 1u);
    EXPECT_TRUE((*snapshot)->current);
    // The identity is a 32-character prefix, the letter at index 32 and 16 further characters: 32
    // + 1 + 16 = 49. The next checks pin that split.
    EXPECT_EQ((*snapshot)->identity.size(), 49u);
    EXPECT_EQ((*snapshot)->identity[32], 'E');
    EXPECT_EQ((*snapshot)->identity_prefix, (*snapshot)->identity.substr(0, 32));
    EXPECT_EQ((*snapshot)->user_profile, session->user_profile);
    ASSERT_FALSE((*snapshot)->library_list.empty());
    EXPECT_EQ((*snapshot)->library_list.front().part, LibraryListPart::System);
    // The session must hold the very snapshot the caller received, so a later change of its
    // `current` flag is seen by both.
    EXPECT_EQ(session->environment, *snapshot);
    ASSERT_TRUE(session->environment_report);
    const auto& steps = session->environment_report->steps;
    // With no settings requested, no setting step is reported; just the two read-backs remain,
    // schema before libraries.
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].stage, "readback_schema");
    EXPECT_EQ(steps[1].stage, "readback_libraries");
    for (const auto& step : steps) {
        EXPECT_EQ(step.outcome, SqlRequestOutcome::ServerAcknowledged);
        EXPECT_EQ(step.cleanup.statement_release, SqlCleanupState::Acknowledged);
        EXPECT_FALSE(step.error_category);
    }
    EXPECT_FALSE(session->statement);
}

TEST_F(EnvironmentHost, SettingsAreSetVerifiedAndPublished) {
    struct Case {
        SqlEnvironmentSettings settings;
        std::size_t steps;
        L user;
        std::optional<std::string> current_library;
        std::string schema;
    };
    // The cases share one session and their order matters, because a setting left out keeps what
    // an earlier case set. Current library and library list go out as one step: the first case has
    // one library step, one schema step and two read-backs, so 4, and the others have one setting
    // step plus two, so 3. An empty list is not the same as an absent one: it clears the user
    // part, while the second case names no list and still sees LIB2 and APP.
    const Case cases[] = {
        {{.current_library = "APP", .library_list = L{"LIB2", "APP"}, .default_schema = "APP"},
         4,
         {"LIB2", "APP"},
         "APP",
         "APP"},
        {{.default_schema = "Odd \"Name\""}, 3, {"LIB2", "APP"}, "APP", "Odd \"Name\""},
        {{.current_library = "*CRTDFT", .library_list = L{}}, 3, {}, std::nullopt, "Odd \"Name\""},
        {{.library_list = L{"APP"}}, 3, {"APP"}, std::nullopt, "Odd \"Name\""},
    };
    std::shared_ptr<SqlEnvironmentSnapshot> previous;
    std::uint64_t revision = 0;
    for (const auto& c : cases) {
        auto snapshot = run(apply_environment(*session, c.settings));
        ASSERT_TRUE(snapshot) << snapshot.error().display();
        // Each successful set-up raises the revision by exactly one, so the four cases yield 1 to
        // 4.
        EXPECT_EQ((*snapshot)->revision, ++revision);
        EXPECT_EQ(user_libraries(**snapshot), c.user);
        EXPECT_EQ((*snapshot)->current_library, c.current_library);
        EXPECT_EQ((*snapshot)->current_schema, c.schema);
        ASSERT_EQ(session->environment_report->steps.size(), c.steps);
        for (const auto& step : session->environment_report->steps)
            EXPECT_EQ(step.outcome, SqlRequestOutcome::ServerAcknowledged) << step.stage;
        // Publishing a new snapshot must mark the one before it as no longer current, so that code
        // still holding the old pointer can tell it is stale.
        if (previous) {
            EXPECT_FALSE(previous->current);
        }
        previous = *snapshot;
    }
    // The report is that of the last case, whose single setting was the library list. Both string
    // checks depend on the order in which the keys are written.
    const auto json = boost::json::serialize(report_to_json(*session->environment_report));
    EXPECT_TRUE(json.starts_with(R"({"closeRequired":false,"steps":[{"cleanup":{)")) << json;
    EXPECT_NE(json.find(R"("outcome":"serverAcknowledged","stage":"library_list")"), std::string::npos) << json;

    auto refreshed = run(refresh_environment(*session));
    ASSERT_TRUE(refreshed) << refreshed.error().display();
    // A refresh changes no setting but still publishes a new snapshot, here revision 5, and makes
    // the former one stale.
    EXPECT_EQ((*refreshed)->revision, revision + 1);
    EXPECT_EQ(user_libraries(**refreshed), L{"APP"});
    EXPECT_FALSE(previous->current);
}

TEST_F(EnvironmentHost, ReadBackThatDiffersIsRefused) {
    // The host folds the unquoted CL name; the read-back no longer matches the request byte for byte.
    auto refused = run(apply_environment(*session, SqlEnvironmentSettings{.library_list = L{"lib2"}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().category(), ErrorCategory::Data);
    EXPECT_EQ(refused.error().display(), "SQL environment verify failed; inspect native and cleanup receipts");
    const auto* failure = environment_failure_of(refused.error());
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->stage(), "verify");
    EXPECT_EQ(failure->source()->display(), "SQL environment readback differs from requested settings");
    // The setting and both read-backs ran, hence three steps; the refusal comes from the
    // comparison after them.
    EXPECT_EQ(failure->report().steps.size(), 3u);
    EXPECT_FALSE(failure->report().close_required);
    // A refused set-up publishes nothing: no snapshot, no report, and the revision stays at 0. The
    // session itself is not retired.
    EXPECT_FALSE(session->environment);
    EXPECT_FALSE(session->environment_report);
    EXPECT_EQ(session->environment_revision, 0u);
    EXPECT_FALSE(session->retired);
}

TEST_F(EnvironmentHost, RejectedCommandStopsTheSetUp) {
    auto refused = run(
        apply_environment(*session, SqlEnvironmentSettings{.library_list = L{"NOSUCHLIB"}, .default_schema = "APP"}));
    ASSERT_FALSE(refused);
    const auto* failure = environment_failure_of(refused.error());
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->stage(), "library_list");
    // The library step runs before the schema step, and its rejection ends the set-up, so the
    // valid schema is not tried and no read-back follows.
    ASSERT_EQ(failure->report().steps.size(), 1u);
    const auto& step = failure->report().steps[0];
    EXPECT_EQ(step.outcome, SqlRequestOutcome::ServerRejected);
    ASSERT_TRUE(step.diagnostic);
    // A negative SQLCODE is an error, whereas a positive one would be a warning.
    EXPECT_LT(*step.diagnostic->sqlcode, 0);
    EXPECT_EQ(step.cleanup.statement_release, SqlCleanupState::Acknowledged);
    EXPECT_FALSE(failure->report().close_required);
    EXPECT_FALSE(session->retired);
    // The session stays usable: a read-back afterwards succeeds.
    EXPECT_TRUE(run(refresh_environment(*session)));
}

TEST_F(EnvironmentHost, ContradictoryReceiptRetiresTheSession) {
    // The fault applies to a single execute request, so the later refusal of the refresh cannot
    // come from it.
    ASSERT_TRUE(sim->set_fault({.name = "sql-sqlstate", .server = "database", .request = "execute", .once = true}));
    auto refused = run(apply_environment(*session, SqlEnvironmentSettings{.default_schema = "APP"}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().category(), ErrorCategory::Protocol);
    const auto* failure = environment_failure_of(refused.error());
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->stage(), "default_schema");
    EXPECT_EQ(failure->source()->display(), "contradictory SQL environment setting receipt");
    EXPECT_TRUE(failure->report().close_required);
    // Unlike a plain rejection, a receipt that contradicts itself leaves the outcome unknown, so
    // the session is retired and the report asks for a close.
    EXPECT_TRUE(session->retired);
    auto again = run(refresh_environment(*session));
    ASSERT_FALSE(again);
    // The refresh fails with the fixed text for a retired session, which shows that retirement
    // outlasts the call that caused it.
    EXPECT_EQ(again.error().display(), kRetiredSession);
}

}  // namespace
}  // namespace devoro::sql::environment
