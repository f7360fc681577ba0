#pragma once
// Small answers the editor session's requests share: the error answer and
// the text of the database server job that serves the session.

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace devoro::editor::session {

// {ok: false, code}.
boost::json::object error_answer(std::string_view code);

// The server's 26-byte job identity (name, user, number) as
// "number/user/name", or none when it is not a plain job identity.
std::optional<std::string> server_job_text(std::string_view identity);

}  // namespace devoro::editor::session
