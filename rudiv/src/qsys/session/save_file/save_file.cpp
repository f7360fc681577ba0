/*
 * Fetches one packet of a save file's contents. The host API writes the packet into the session's
 * list space, so the space has to exist before the call and is read back only after the reply has
 * been checked. Reading takes two steps: the generic header tells how much is used, then that many
 * bytes are fetched. Continuation is left to the caller, who passes the handle in.
 */
#include "rudiv/src/qsys/session/save_file/save_file.hpp"

#include "rudiv/src/qsys/call_reply.hpp"
#include "rudiv/src/qsys/session/user_space.hpp"

namespace rudiv::qsys::session::save_file {

using namespace rudiv::qsys::protocol;

namespace {

constexpr std::string_view kCallLabel = "list save-file contents";

zezuz::ZezuzError text_error(std::string text) { return zezuz::error::from_message(std::move(text)); }

bool supported_format(std::string_view format) {
    return format == "SAVF0100" || format == "SAVF0200" || format == "SAVF0300";
}

}  // namespace

ContinuationHandle first_continuation_handle() {
    ContinuationHandle blanks;
    blanks.fill(0x40);
    return blanks;
}

boost::asio::awaitable<zezuz::Result<std::vector<std::uint8_t>>> list_save_file(CommandSession& session,
                                                                                std::string save_file,
                                                                                std::string format,
                                                                                ContinuationHandle continuation) {
    // Tested before anything reaches the host, so a wrong format name leaves the list space as it
    // was.
    if (!supported_format(format)) co_return std::unexpected(text_error("unsupported save-file list format"));
    auto checked = source_file::require_same_channel(session.state, session.channel);
    if (!checked) co_return std::unexpected(checked.error());
    if (auto ready = co_await ensure_list_space(*checked, "create save-file list space"); !ready)
        co_return std::unexpected(ready.error());

    std::vector<Parameter> p;
    p.push_back(qualified_input("REZOZEVE", "QTEMP"));
    p.push_back(name_input(format, 8));
    p.push_back(qualified_input(save_file, "QTEMP"));
    p.push_back(name_input("*ALL", 10));
    p.push_back(name_input("*ALL", 10));
    // The handle goes out as the raw bytes it was received in; it is not text to be converted.
    p.push_back(input(Bytes(continuation.begin(), continuation.end())));
    p.push_back(error_code_zero());
    auto reply =
        co_await zezuz::remote_command::channel::call_program(session.channel, "QSYS", "QSRLSAVF", p, kCallLabel);
    if (!reply) co_return std::unexpected(reply.error());
    // A reply can arrive and still report a failed call. Without this test the space could be read
    // while it holds an earlier list.
    if (auto ok = check_call_reply(*reply, kCallLabel); !ok) co_return std::unexpected(text_error(ok.error()));

    auto header = co_await read_user_space_checked(session, static_cast<std::uint32_t>(kListHeaderSize));
    if (!header) co_return std::unexpected(header.error());
    auto used = parse_list_header(*header, "QSRLSAVF");
    if (!used) co_return std::unexpected(text_error(used.error()));
    // The used size comes from the host, so it is held against the capacity before it decides the
    // length of the second read.
    if (*used > kUserSpaceSize) co_return std::unexpected(text_error("QSRLSAVF packet exceeds user-space capacity"));
    // This read includes the header again, so offsets found in the packet count from its first
    // byte.
    co_return co_await read_user_space_checked(session, *used);
}

}  // namespace rudiv::qsys::session::save_file
