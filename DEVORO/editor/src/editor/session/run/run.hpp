#pragma once
// The run of a `run` request: the statement record read and checked, the
// session and its SQL context checked, up to 16 selected statements run one
// after another (each registered in the execution slot, paused 200 ms, run
// once), and one answer built that says what each statement did and whether
// the SQL context still stands. Nothing is retried.

#include "DEVORO/editor/src/editor/admission.hpp"
#include "DEVORO/editor/src/editor/controller/state.hpp"
#include "DEVORO/editor/src/editor/records.hpp"

#include "DEVORO/src/statements/statements.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devoro::editor {

// Why an editor request could not be read or checked.
struct EditorError {
    enum class Kind : std::uint8_t {
        RequestLimit,
        ValueLimit,
        InvalidJson,
        UnsupportedVersion,
        InvalidInput,
        InvalidStatement,
        ContextMismatch,
        ContextStale,
        InvalidResult,
        ResponseLimit,
    };
    Kind kind = Kind::InvalidJson;
    // InvalidInput: the analysis input error (0 DocumentLimit ... 6 InvalidContext);
    // InvalidStatement: the statement selection error (0 to 15).
    std::uint8_t detail = 0;
    friend bool operator==(const EditorError&, const EditorError&) = default;
};

inline constexpr std::uint8_t kAnalysisDocumentLimit = 0;
inline constexpr std::uint8_t kAnalysisInvalidIdentity = 5;

LspStatus error_status(const EditorError& error);

// The statement record of a run's snapshot text, read for `version` and checked.
std::expected<StatementDto, EditorError> parse_request_json(std::string_view text, std::uint32_t version);
// The statement record of a run request's text, read and checked under the
// version the text itself names when that is 1 to 5, else under version 1.
std::expected<StatementDto, EditorError> read_statement(std::string_view text);

}  // namespace devoro::editor

namespace devoro::editor::session::run {

inline constexpr std::size_t kMaxRunStatements = 16;
inline constexpr std::size_t kMaxRunStatementBytes = 16'384;
inline constexpr std::uint64_t kResponseAllowance = 524'288;
inline constexpr std::uint64_t kResponseReserve = 8'192;
inline constexpr std::uint64_t kMinStatementBudget = 98'304;
inline constexpr std::uint64_t kRunRowLimit = 100;
inline constexpr std::chrono::milliseconds kStatementPause{200};

struct RunPlan {
    std::vector<SelectedStatement> statements;
    std::optional<TextRange> next_statement;
};

// The stamp must name the session's context; then the statements of the
// selection (or at the cursor).
std::expected<RunPlan, EditorError> check_document_identity(const StatementDto& statement,
                                                            std::string_view context_id,
                                                            std::string_view context_revision);

boost::asio::awaitable<boost::json::object> run_statement(std::string snapshot_text, SqlEditorState& state);

}  // namespace devoro::editor::session::run
