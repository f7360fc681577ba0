#pragma once
// The request handlers that work on a selected drive item: the actions reply,
// the copy contexts and the catalogue action run.

#include "mount/src/command_pipe/server.hpp"

#include <boost/json/object.hpp>

#include <expected>
#include <string>

namespace voduzo::command_pipe {

// "getActions": the catalogue's actions for the item behind `path` and the
// built-in operations that suit it.
base::async::Awaitable<Reply> actions_reply(const CommandPipeContext& context, std::string path);

// "getCopyContext": the copy selection of the request's drive paths, kept
// under a new ticket; or, for a ticket, its selection derived again from the
// host and refused when it changed.
base::async::Awaitable<boost::json::object> copy_context_reply(const CommandPipeContext& context, Request request);

// "getLibraryCopyContext": the library behind `path` with the mount's host
// and user.
base::async::Awaitable<boost::json::object> library_copy_reply(const CommandPipeContext& context, std::string path);

// The checks both action runs share: catalogue, revision, the item, the
// command id and values; the item or the refusal.
base::async::Awaitable<std::expected<SelectedItem, std::string>> check_action_request(const CommandPipeContext& context,
                                                                                     const Request& request);

// "executeAction": the configured command built for the item and run with its
// output captured; the reply carries the command once it was built.
base::async::Awaitable<boost::json::object> execute_action(const CommandPipeContext& context, Request request);

// "refreshCopyTarget": the drive folders that show the copy's destination
// refreshed.
base::async::Awaitable<boost::json::object> refresh_copy_target(const CommandPipeContext& context, std::string path);

// "executeCompileAction": the shared checks and the compile command, then the
// compile road; every outcome is a compile result record.
base::async::Awaitable<boost::json::object> execute_compile_action(const CommandPipeContext& context, Request request);

}  // namespace voduzo::command_pipe
