#include "rudiv/src/qsys/commands.hpp"

#include <sys/random.h>

#include <cerrno>

namespace rudiv::qsys {

std::expected<void, std::string> random_token(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const auto n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected("system random source unavailable (errno " + std::to_string(errno) + ")");
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::string double_apostrophes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out;
}

std::string runsql_command(std::string_view statement) { return runsql_command(statement, "*NONE"); }

std::string runsql_command(std::string_view statement, std::string_view commit) {
    return "RUNSQL SQL('" + double_apostrophes(statement) + "') COMMIT(" + std::string(commit) + ")";
}

std::expected<void, std::string> check_command_return_code(std::string_view operation, const CommandResult& reply) {
    if (reply.return_code == 0) return {};
    std::string text = std::string(operation) + " failed with return code " + std::to_string(reply.return_code);
    for (std::size_t i = 0; i < reply.messages.size(); ++i) {
        text += i == 0 ? ": " : "; ";
        text += reply.messages[i].id + ": " + reply.messages[i].text;
    }
    return std::unexpected(std::move(text));
}

}  // namespace rudiv::qsys

namespace rudiv::qsys::session {

boost::asio::awaitable<zezuz::Result<CommandResult>> run_cl_command(
    zezuz::remote_command::RemoteCommandChannel& channel, std::string_view command) {
    auto frame = co_await zezuz::remote_command::channel::run_command(channel, command);
    if (!frame) co_return std::unexpected(frame.error());
    auto reply = zezuz::remote_command::protocol::parse_run_command_reply(*frame, channel.job_ccsid());
    if (!reply) co_return std::unexpected(zezuz::error::from_string(reply.error()));
    co_return std::move(*reply);
}

}  // namespace rudiv::qsys::session
