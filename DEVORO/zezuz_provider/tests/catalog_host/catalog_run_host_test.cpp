// Catalog lookups of an analysis against host-sim as its own process: the
// binding of a provider to a session and its editor context, one outcome
// per declared need with one record per page, the runs that do no work, and
// the items a collecting run hands back.

#include "DEVORO/zezuz_provider/src/catalog_run.hpp"

#include "DEVORO/database/src/sql/cancel/operation_state.hpp"
#include "DEVORO/database/src/sql/environment/environment.hpp"
#include "DEVORO/database/src/sql/query/query.hpp"
#include "DEVORO/database/tests/support/host_session.hpp"

#include <gtest/gtest.h>

namespace devoro::zezuz_provider {
namespace {

using analysis::CatalogNeed;
using analysis::ColumnNeed;
using analysis::ObjectNeed;
using analysis::SchemaNeed;
using zezuz::testing::run;
using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// Fixture for the tests below: on the session that HostSessionTest provides it creates two tables
// in APP, applies an environment, and keeps the resulting snapshot in the context that the tests
// bind with.
class CatalogRunHost : public sql::host_test::HostSessionTest {
protected:
    // A fatal assertion in the base SetUp only returns from that function, so the failure is
    // checked here before the session is used.
    void SetUp() override {
        HostSessionTest::SetUp();
        if (HasFatalFailure()) return;
        for (const char* ddl : {"CREATE TABLE APP.DEPT (DEPTNO CHAR(3) NOT NULL PRIMARY KEY, NAME VARCHAR(20))",
                                "CREATE TABLE APP.EMP (ID INTEGER NOT NULL, DEPT CHAR(3), SALARY DECIMAL(9,2))"}) {
            auto handle = run(sql::query::prepare(*session, ddl, sql::SqlStatementClass::NonQuery,
                                                  sql::query::SqlPrepareRoute::General,
                                                  {.rows = 1, .bytes = 1'000'000, .lifetime = 60s}));
            ASSERT_TRUE(handle) << handle.error().display();
            ASSERT_TRUE(run(sql::query::execute_nonquery(*session, *handle, {})));
            // Released inside the loop, so that the next prepare and the later binds find no
            // statement on the session; BindingRefusals shows that a session holding one is
            // refused.
            run(sql::query::release_statement(*session));
        }
        auto snapshot = run(sql::environment::apply_environment(*session, settings));
        ASSERT_TRUE(snapshot) << snapshot.error().display();
        // The id and revision are the ones analysis_of fills in by default, so an analysis built
        // without a revision belongs to this context.
        context = {"context-1", "7", settings, *snapshot};
    }

    // Builds an analysis of the given needs by hand, without any statement text. Passing a
    // revision other than "7" makes it belong to another context than the bound one.
    analysis::StatementAnalysis analysis_of(std::vector<CatalogNeed> needs, std::string revision = "7") {
        analysis::StatementAnalysis a;
        a.document_id = "doc";
        a.context_id = "context-1";
        a.context_revision = std::move(revision);
        a.identity = std::make_shared<const analysis::AnalysisIdentity>();
        a.needs = std::move(needs);
        return a;
    }

    // Reduces a lookup to its row names in the order received, so comparisons with Names check
    // order as well as content.
    static Names rows(const CatalogLookupResult& r) {
        Names out;
        for (const auto& row : r.rows) out.push_back(row.name);
        return out;
    }

    const sql::environment::SqlEnvironmentSettings settings{.library_list = std::vector<std::string>{"APP"},
                                                            .default_schema = "APP"};
    EditorContext context;
};

TEST_F(CatalogRunHost, OneOutcomePerNeedAndOneRecordPerPage) {
    auto provider = bind_catalog_provider(*session, context);
    ASSERT_TRUE(provider);
    // The names act as prefixes: "AP" finds the schema APP, "D" finds DEPT but not EMP, an empty
    // column name finds the three columns of EMP, and "Z" finds nothing.
    const auto analysis =
        analysis_of({SchemaNeed{"AP"}, ObjectNeed{"APP", "D"}, ColumnNeed{"APP", "EMP", ""}, ObjectNeed{"APP", "Z"}});
    auto lookups = run(run_catalog_lookups(*provider, analysis));
    ASSERT_TRUE(lookups);
    EXPECT_FALSE(lookups->not_run);
    EXPECT_TRUE(lookups->established);
    EXPECT_FALSE(lookups->stopped);
    ASSERT_EQ(lookups->lookups.size(), 4u);
    EXPECT_EQ(rows(lookups->lookups[0]), Names{"APP"});
    EXPECT_EQ(rows(lookups->lookups[1]), Names{"DEPT"});
    // The parentheses keep the preprocessor from taking the commas in the braces as separators of
    // macro arguments.
    EXPECT_EQ(rows(lookups->lookups[2]), (Names{"ID", "DEPT", "SALARY"}));
    EXPECT_EQ(lookups->lookups[2].rows[2].detail, "DECIMAL(9, 2)");
    // A need that matches nothing is an empty lookup whose status is still Complete, as the loop
    // below checks; it is not an error.
    EXPECT_TRUE(rows(lookups->lookups[3]).empty());
    for (const auto& l : lookups->lookups) EXPECT_EQ(l.status, LookupStatus::Complete);
    // Four records for four needs, as each answer here fits in one page. The assertion also keeps
    // the indexes of the loop in range.
    ASSERT_EQ(lookups->records.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(lookups->records[i].need_index, i);
        EXPECT_EQ(lookups->records[i].outcome, sql::SqlRequestOutcome::ServerAcknowledged);
        EXPECT_EQ(lookups->records[i].stage, "complete");
        EXPECT_FALSE(lookups->records[i].projection_failed);
    }
    // The environment is still the one the context was made under.
    EXPECT_TRUE(context.snapshot->current);
    // Compares the pointers, not the contents: the lookups must leave the very same snapshot
    // object on the session.
    EXPECT_EQ(session->environment, context.snapshot);

    // No needs is still a run: established is set although there is nothing to look up and no
    // record is made.
    auto empty = run(run_catalog_lookups(*provider, analysis_of({})));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->lookups.empty());
    EXPECT_TRUE(empty->records.empty());
    EXPECT_TRUE(empty->established);
}

TEST_F(CatalogRunHost, RunsThatDoNoWork) {
    auto provider = bind_catalog_provider(*session, context);
    ASSERT_TRUE(provider);
    // The context was bound at revision "7", so an analysis of revision "8" is turned away, and
    // the empty records show that no page was asked for.
    auto other = run(run_catalog_lookups(*provider, analysis_of({SchemaNeed{""}}, "8")));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->not_run, NotRunReason::OtherContext);
    EXPECT_TRUE(other->records.empty());

    // The analysis still has the wrong revision, so two reasons apply at once; the expected result
    // fixes that Stopped is reported ahead of OtherContext.
    provider->stopped = true;
    auto stopped = run(run_catalog_lookups(*provider, analysis_of({SchemaNeed{""}}, "8")));
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->not_run, NotRunReason::Stopped);

    // A new environment on the session: the provider's session is no longer the one it was bound to.
    auto fresh = bind_catalog_provider(*session, context);
    ASSERT_TRUE(fresh);
    // The refresh has to come after the bind: the provider then holds the earlier environment
    // while the session has moved on.
    ASSERT_TRUE(run(sql::environment::refresh_environment(*session)));
    auto replaced = run(run_catalog_lookups(*fresh, analysis_of({SchemaNeed{""}})));
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->not_run, NotRunReason::SessionUnavailable);
    // The context still carries the snapshot from before the refresh, so binding anew with it is
    // refused as stale; a caller needs a new context first.
    EXPECT_EQ(bind_catalog_provider(*session, context).error(), kBindContextStale);
}

TEST_F(CatalogRunHost, BindingRefusals) {
    struct Case {
        const char* what;
        EditorContext context;
        std::uint8_t code;
    };
    // Copies the good context and changes one field, so that a refusal can come from that field
    // alone.
    auto with_id = [&](std::string id) {
        auto c = context;
        c.contextId = std::move(id);
        return c;
    };
    // Identity, peer and naming are copied so that the snapshot still counts as the same session;
    // only then does the different schema lead to kBindEnvironmentChanged rather than
    // kBindOtherSession.
    auto changed = std::make_shared<sql::SqlEnvironmentSnapshot>();
    changed->identity = context.snapshot->identity;
    changed->peer = context.snapshot->peer;
    changed->naming = context.snapshot->naming;
    changed->current_schema = "OTHER";
    auto other_session = std::make_shared<sql::SqlEnvironmentSnapshot>();
    other_session->identity = "another session's identity";
    // The same identity text reached over another interface is another session.
    auto other_scope = std::make_shared<sql::SqlEnvironmentSnapshot>();
    other_scope->identity = context.snapshot->identity;
    other_scope->peer = context.snapshot->peer;
    other_scope->peer.scope_id += 1;
    auto with_snapshot = [&](std::shared_ptr<sql::SqlEnvironmentSnapshot> s) {
        auto c = context;
        c.snapshot = std::move(s);
        return c;
    };
    // 257 bytes is one past the longest accepted identity; 256 is bound successfully further down.
    // The NUL case passes its length of 3, since a string built from the literal alone would end
    // at "a".
    const Case cases[] = {
        {"identity of 257 bytes", with_id(std::string(257, 'x')), kBindContextIdentity},
        {"identity with NUL", with_id(std::string("a\0b", 3)), kBindContextIdentity},
        {"empty identity", with_id(""), kBindContextIdentity},
        {"other contents", with_snapshot(changed), kBindEnvironmentChanged},
        {"other session", with_snapshot(other_session), kBindOtherSession},
        {"other scope", with_snapshot(other_scope), kBindOtherSession},
    };
    for (const auto& c : cases) {
        auto bound = bind_catalog_provider(*session, c.context);
        ASSERT_FALSE(bound) << c.what;
        EXPECT_EQ(bound.error(), c.code) << c.what;
    }
    EXPECT_TRUE(bind_catalog_provider(*session, with_id(std::string(256, 'x'))));
    // A session busy with a statement, its cleanup or an owned operation serves no catalog work.
    const std::pair<const char*, void (*)(sql::SqlSession&)> busy[] = {
        {"statement to release", [](sql::SqlSession& s) { s.statement_created = true; }},
        {"current statement", [](sql::SqlSession& s) { s.statement.emplace(); }},
        {"cursor to close", [](sql::SqlSession& s) { s.cursor_close_pending = true; }},
        {"marker descriptor to release", [](sql::SqlSession& s) { s.parameter_descriptor_created = true; }},
        {"owned operation state",
         [](sql::SqlSession& s) { s.operation = std::make_shared<sql::cancel::SqlOperationState>(); }},
    };
    // Each entry sets one kind of pending work on the otherwise free session and expects the bind
    // to fail because of it.
    for (const auto& [what, make_busy] : busy) {
        auto& s = *session;
        make_busy(s);
        auto bound = bind_catalog_provider(s, context);
        ASSERT_FALSE(bound) << what;
        EXPECT_EQ(bound.error(), kBindSessionUnavailable) << what;
        // Undone after each case, so that the next one is refused for its own reason and not for a
        // leftover.
        s.statement_created = s.cursor_close_pending = s.parameter_descriptor_created = false;
        s.statement.reset();
        s.operation.reset();
    }
    // Binding works again once the marks are gone, which shows that they caused the refusals and
    // that a refused bind leaves nothing behind that blocks a later one.
    EXPECT_TRUE(bind_catalog_provider(*session, context));
}

TEST_F(CatalogRunHost, CollectedItems) {
    auto provider = bind_catalog_provider(*session, context);
    ASSERT_TRUE(provider);
    auto collected = run(collect_catalog_items(*provider, analysis_of({ColumnNeed{"APP", "EMP", "S"}}), true));
    ASSERT_TRUE(collected);
    const auto& [lookups, items] = *collected;
    // The collector is gone from the provider once the run is over, so a later plain lookup does
    // not add to these items.
    EXPECT_FALSE(provider->collector);
    ASSERT_EQ(items.size(), 1u);
    // std::get also checks the kind of the item: it throws if the item holds anything but a
    // column, and the test fails.
    EXPECT_EQ(std::get<sql::metadata::CatalogColumn>(items[0]).name.sqlName, "SALARY");
    EXPECT_EQ(rows(lookups.lookups[0]), Names{"SALARY"});

    // A run that is turned away for its revision is still a successful result, with an empty item
    // list instead of an error.
    auto not_run = run(collect_catalog_items(*provider, analysis_of({SchemaNeed{""}}, "other"), false));
    ASSERT_TRUE(not_run);
    EXPECT_TRUE(not_run->second.empty());
}

}  // namespace
}  // namespace devoro::zezuz_provider
