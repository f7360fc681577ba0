// The operations whose own layers are not built yet answer "unsupported"
// without touching the database session; each is replaced by its layer.

#include "DEVORO/editor/src/editor/session/operations.hpp"

#include "DEVORO/editor/src/editor/session/answers.hpp"

namespace devoro::editor {

namespace session {
base::async::Awaitable<boost::json::object> end_transaction(SqlEditorState&, bool) {
    co_return error_answer("unsupported");
}
}  // namespace session

namespace session::run {
base::async::Awaitable<boost::json::object> run_statement(std::string, SqlEditorState&) {
    co_return error_answer("unsupported");
}
}  // namespace session::run



}  // namespace devoro::editor
