// The editor's environment settings, the document context derived from a
// published environment, and the cleanup verification of a close report.

#include "DEVORO/editor/src/editor/controller/controller.hpp"
#include "DEVORO/editor/src/editor/session/context.hpp"

#include "DEVORO/database/src/sql/environment/environment.hpp"
#include "DEVORO/database/tests/support/host_session.hpp"

#include <gtest/gtest.h>

namespace devoro::editor {
namespace {

// Checks three steps around an SQL session: environment_settings turns the editor's connection
// settings into an environment or an InvalidInput error, environment_key derives a context from
// the environment that apply_environment has published on the session, and cleanup_verified judges
// a close report. The first and last work on plain values; the middle one needs a live host
// session and changes its flags to provoke refusals. Most expectations sit in case tables, so a
// new rule is usually one more row.
TEST(EditorEnvironmentSettings, NormalisedOrRefused) {
    using Libraries = std::optional<std::vector<std::string>>;
    // When error is set, its text must match exactly and expected is not looked at; when it is
    // empty, the whole result is compared with expected, so a field the row does not mention must
    // keep its default.
    struct Case {
        const char* name;
        SqlConnectionSettings settings;
        std::optional<std::string> error;
        sql::environment::SqlEnvironmentSettings expected{};
    };
    std::vector<std::string> many(250);
    // L0 to L249 are valid and distinct, which lets the list of exactly 250 pass both the name
    // check and the duplicate check unchanged.
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = "L" + std::to_string(i);
    auto too_many = many;
    too_many.push_back("X");
    too_many[0] = "1BAD";  // refused for the count before any name is looked at
    // Library names are folded to upper case before duplicates are looked for, so app and APP
    // collide. A default schema is not folded: my Schema keeps its case and its blank, though a
    // schema of blanks alone is refused.
    const Case cases[] = {
        {"*crtdft in any case", {.current_library = "*crTDft"}, std::nullopt, {.current_library = "*CRTDFT"}},
        {"the same letters without the asterisk", {.current_library = "crtdft"}, std::nullopt,
         {.current_library = "CRTDFT"}},
        {"names folded, #$@_. kept", {.library_list = Libraries{{"app", "a#$@_.1"}}}, std::nullopt,
         {.library_list = std::vector<std::string>{"APP", "A#$@_.1"}}},
        {"empty list kept", {.library_list = Libraries{std::vector<std::string>{}}}, std::nullopt,
         {.library_list = std::vector<std::string>{}}},
        {"250 names", {.library_list = many}, std::nullopt, {.library_list = many}},
        {"251 names", {.library_list = too_many}, "SQL USER library list exceeds 250 entries"},
        {"duplicate after folding", {.library_list = Libraries{{"app", "APP"}}}, "duplicate SQL USER library-list entry"},
        {"leading digit", {.current_library = "1ABC"}, "invalid unquoted SQL job library name"},
        {"leading underscore", {.library_list = Libraries{{"_A"}}}, "invalid unquoted SQL job library name"},
        {"eleven characters", {.current_library = "ABCDEFGHIJK"}, "invalid unquoted SQL job library name"},
        {"a blank inside", {.current_library = "A B"}, "invalid unquoted SQL job library name"},
        {"empty name", {.current_library = ""}, "invalid unquoted SQL job library name"},
        {"schema kept byte for byte", {.default_schema = "my Schema"}, std::nullopt,
         {.default_schema = "my Schema"}},
        {"blank schema", {.default_schema = "   "}, "invalid exact SQL default schema"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto built = session::environment_settings(c.settings);
        if (c.error) {
            ASSERT_FALSE(built);
            EXPECT_EQ(built.error().category(), zezuz::ErrorCategory::InvalidInput);
            EXPECT_EQ(built.error().display(), *c.error);
        } else {
            ASSERT_TRUE(built) << built.error().display();
            EXPECT_EQ(*built, c.expected);
        }
    }
}

class EditorContextTest : public sql::host_test::HostSessionTest {};

TEST_F(EditorContextTest, DerivedFromThePublishedEnvironment) {
    // Publishes the environment on the session; environment_key reads it from there, so this has
    // to come first.
    auto applied = zezuz::testing::run(sql::environment::apply_environment(*session, std::nullopt));
    ASSERT_TRUE(applied) << applied.error().display();
    auto context = session::environment_key(*session);
    ASSERT_TRUE(context) << int(context.error());
    // Both halves of the key come from the published environment: the id from its identity and the
    // revision from its number, so revision 3 would give 3:ruduv-u1.
    EXPECT_EQ(context->contextId, "zezuz-env:" + (*applied)->identity);
    EXPECT_EQ(context->contextRevision, std::to_string((*applied)->revision) + ":ruduv-u1");
    EXPECT_EQ(context->environment, *applied);
    EXPECT_EQ(context->path_flag, 1);
    // With no path in the request, the path is the default schema alone, or empty when there is
    // none.
    if (context->schema) {
        EXPECT_EQ(context->path, std::vector<std::string>{*context->schema});
    } else {
        EXPECT_TRUE(context->path.empty());
    }

    struct Case {
        const char* name;
        session::ContextRequest request;
        session::ContextReason reason;
    };
    // These refusals are about the request itself and give reason 2; the checks at the end, where
    // the state of the session is the cause, give 0.
    const Case refusals[] = {
        {"empty namespace", {.context_namespace = ""}, 2},
        {"nine path names", {.path = std::vector<std::string>(9, "S")}, 2},
        {"*LIBL in the path", {.path = std::vector<std::string>{"*LIBL"}}, 2},
    };
    for (const auto& c : refusals) {
        auto refused = session::environment_key(*session, c.request);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error(), c.reason) << c.name;
    }
    auto explicit_path = session::environment_key(*session, {.path = std::vector<std::string>{"A", "B"}});
    ASSERT_TRUE(explicit_path);
    EXPECT_EQ(explicit_path->path, (std::vector<std::string>{"A", "B"}));

    // A session holding a statement resource gives no context, though its environment is current.
    session->statement_created = true;
    EXPECT_EQ(session::environment_key(*session).error(), 0);
    // Cleared again so that the next refusal can come only from current being false. That flag is
    // set through the applied pointer, and the session sees it because both share one environment
    // object.
    session->statement_created = false;
    (*applied)->current = false;
    EXPECT_EQ(session::environment_key(*session).error(), 0);
}

TEST(EditorCleanupVerification, CloseReportRule) {
    using sql::SqlCleanupState;
    using sql::SqlTransactionState;
    // The baseline counts as verified: the socket is shut down and no commitment was in use. Each
    // row changes a copy of it, so a false verdict is due to that row's change alone.
    sql::SqlCloseReport clean{.transaction_state = SqlTransactionState::NoCommitment, .socket_shutdown = true};
    const sql::SqlTransactionReport acknowledged{.action = sql::SqlTransactionKind::Rollback,
                                                 .outcome = sql::SqlRequestOutcome::ServerAcknowledged,
                                                 .state = SqlTransactionState::Idle};
    struct Case {
        const char* name;
        std::function<void(sql::SqlCloseReport&)> change;
        bool verified;
    };
    // A cursor close counts once it is transmitted, while a statement release must be
    // acknowledged; swapping the two states fails in both cases. An idle transaction counts only
    // together with a rollback that the server acknowledged and that carries no error category, so
    // Idle without a rollback fails, and so does an acknowledged rollback that leaves the state
    // Unknown.
    const Case cases[] = {
        {"nothing held", [](auto&) {}, true},
        {"socket left open", [](auto& r) { r.socket_shutdown = false; }, false},
        {"cursor close transmitted", [](auto& r) { r.cursor_close = SqlCleanupState::Transmitted; }, true},
        {"cursor close acknowledged", [](auto& r) { r.cursor_close = SqlCleanupState::Acknowledged; }, false},
        {"statement release acknowledged", [](auto& r) { r.statement_release = SqlCleanupState::Acknowledged; }, true},
        {"statement release transmitted", [](auto& r) { r.statement_release = SqlCleanupState::Transmitted; }, false},
        {"parameter release unknown", [](auto& r) { r.parameter_release = SqlCleanupState::Unknown; }, false},
        {"idle without a rollback", [](auto& r) { r.transaction_state = SqlTransactionState::Idle; }, false},
        {"rolled back to idle",
         [&](auto& r) {
             r.rollback = acknowledged;
             r.transaction_state = SqlTransactionState::Idle;
         },
         true},
        {"rollback with an error category",
         [&](auto& r) {
             r.rollback = acknowledged;
             r.rollback->error_category = zezuz::ErrorCategory::Data;
             r.transaction_state = SqlTransactionState::Idle;
         },
         false},
        {"rollback outcome unknown",
         [&](auto& r) {
             r.rollback = acknowledged;
             r.rollback->outcome = sql::SqlRequestOutcome::Unknown;
             r.transaction_state = SqlTransactionState::Idle;
         },
         false},
        {"rolled back but the session is not idle",
         [&](auto& r) {
             r.rollback = acknowledged;
             r.transaction_state = SqlTransactionState::Unknown;
         },
         false},
    };
    for (const auto& c : cases) {
        auto report = clean;
        c.change(report);
        EXPECT_EQ(controller::cleanup_verified(report), c.verified) << c.name;
    }
}

}  // namespace
}  // namespace devoro::editor
