#pragma once
// The controller's own state of one editor session: the database session it
// alone owns, the connection settings the session was started with, the
// document context of the session's environment and the records a failed
// open or a run leaves for the final report. Moved into the controller task
// and never shared; the execution slot is the one part others reach.

#include "DEVORO/editor/src/editor/execution/slot.hpp"

#include "DEVORO/database/src/sql/exchange/session.hpp"

#include "ZEZUZ/src/connection/context.hpp"

#include "base/async/clock.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace devoro::editor {

// What the SQL service holds for the mount: where the database server is, how
// to reach it as the signed-on user, and the environment editors get.
struct SqlConnectionSettings {
    std::string host;
    std::uint16_t database_port = 0;
    sql::SqlConnectTarget target;
    zezuz::SignedOnContext context;
    std::optional<std::string> current_library;
    std::optional<std::vector<std::string>> library_list;
    std::optional<std::string> default_schema;
    // The clock of every deadline and of the idle period; the steady clock when none.
    base::async::Clock* clock = nullptr;
};

// The document context of a session's environment: what every editor and
// language-server request is stamped with.
struct SqlEditorContext {
    std::string contextId;
    std::string contextRevision;
    std::vector<std::string> path;
    std::optional<std::string> schema;
    std::uint8_t naming = 0;
    std::uint8_t path_flag = 0;
    std::shared_ptr<sql::SqlEnvironmentSnapshot> environment;
};

// The cleanup a failed open or a run that closed a retired session recorded.
struct CloseRecord {
    boost::json::value cleanup;
    bool verified = false;
};

struct SqlEditorState {
    std::optional<sql::SqlSession> database;
    SqlConnectionSettings settings;
    std::optional<SqlEditorContext> context;
    bool opened = false;
    bool failed = false;
    bool ownership_lost = false;
    bool manual_mode = false;
    bool value_profile = false;
    std::optional<CloseRecord> startup_close;
    std::optional<CloseRecord> run_close;
    std::shared_ptr<execution::ExecutionSlot> slot;

    base::async::Clock& clock() const { return settings.clock ? *settings.clock : base::async::steady_clock(); }
};

namespace session {
// No database session yet, the settings, and a fresh execution slot.
SqlEditorState initial_state(SqlConnectionSettings settings);
}  // namespace session

}  // namespace devoro::editor
