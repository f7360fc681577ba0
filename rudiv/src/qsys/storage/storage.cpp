#include "rudiv/src/qsys/storage/storage.hpp"

#include "rudiv/src/qsys/call_reply.hpp"

namespace rudiv::qsys::storage {

using namespace rudiv::qsys::protocol;

std::expected<SystemStorage, std::string> parse_system_status(std::span<const std::uint8_t> reply) {
    auto receiver = zezuz::remote_command::protocol::parse_call_program_reply(reply, "retrieve system storage", 144);
    if (!receiver) return std::unexpected(receiver.error());
    const auto& r = *receiver;
    if (r.size() < 60 || *read_u32_at(r, 4) < 60)
        return std::unexpected("retrieve system status did not return SSTS0200 storage fields");
    const auto usage = *read_u32_at(r, 52);
    if (usage > 1'000'000) return std::unexpected("system ASP reported invalid usage value " + std::to_string(usage));
    return SystemStorage{*read_u32_at(r, 48), usage, *read_u32_at(r, 56)};
}

boost::asio::awaitable<zezuz::Result<SystemStorage>> retrieve_system_storage(
    zezuz::remote_command::RemoteCommandChannel& channel) {
    std::vector<Parameter> p;
    p.push_back(output(144));
    p.push_back(input(be32(144)));
    p.push_back(name_input("SSTS0200", 8));
    p.push_back(name_input("*NO", 10));
    p.push_back(error_code_zero());
    auto reply = co_await zezuz::remote_command::channel::call_program(channel, "QSYS", "QWCRSSTS", p,
                                                                       "retrieve system storage");
    if (!reply) co_return std::unexpected(reply.error());
    auto parsed = parse_system_status(*reply);
    if (!parsed) co_return std::unexpected(zezuz::error::from_message(parsed.error()));
    co_return *parsed;
}

}  // namespace rudiv::qsys::storage
