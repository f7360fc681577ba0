#include "rudiv/src/qsys/session/return_code_area.hpp"

#include "rudiv/src/qsys/call_reply.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include <vector>

namespace rudiv::compile_diagnostics {

using namespace rudiv::qsys::protocol;

std::expected<RpgEvidenceResult, std::string> retrieve_rpg_evidence(std::span<const std::uint8_t> reply,
                                                                    std::uint32_t job_ccsid) {
    if (reply.size() <= 23 || *read_u32_at(reply, 0) != reply.size() || *read_u16_at(reply, 6) != 0xE008)
        return std::unexpected("invalid RPG evidence reply envelope");
    if (auto ok = check_call_reply(reply, "retrieve RPG evidence"); !ok) return std::unexpected(ok.error());
    std::vector<Bytes> outputs;
    std::size_t offset = 24;
    constexpr const char* kSlots = "invalid RPG evidence output slots";
    // The receiver and the error code the call asked for; a slot declaring more
    // is refused before anything is expanded or padded to its length.
    constexpr std::uint32_t kSlotCapacity[] = {436, 16};
    while (offset < reply.size()) {
        auto ll = read_u32_at(reply, offset);
        auto declared = read_u32_at(reply, offset + 6);
        auto usage = read_u16_at(reply, offset + 10);
        if (!ll || !declared || !usage || *ll < 12 || reply.size() - offset < *ll || outputs.size() == 2 ||
            *declared > kSlotCapacity[outputs.size()])
            return std::unexpected(kSlots);
        const auto data = reply.subspan(offset + 12, *ll - 12);
        if (*usage == 22 || *usage == 23) {
            auto expanded = zezuz::remote_command::protocol::rle_expand(data, *declared, "retrieve RPG evidence");
            if (!expanded) return std::unexpected(expanded.error());
            outputs.push_back(std::move(*expanded));
        } else {
            if (data.size() > *declared) return std::unexpected(kSlots);
            Bytes plain(data.begin(), data.end());
            plain.resize(*declared, 0);
            outputs.push_back(std::move(plain));
        }
        offset += *ll;
    }
    if (outputs.size() != 2 || outputs[0].size() > 436 || outputs[1].size() != 16) return std::unexpected(kSlots);
    const auto& error = outputs[1];
    if (*read_u32_at(error, 0) != 16) return std::unexpected("invalid RPG API error capacity");
    if (*read_u32_at(error, 4) != 0) {
        auto id = zezuz::ccsid::decode(std::span(error).subspan(8, 7), 37);
        bool valid = id.has_value();
        for (char c : id.value_or(""))
            valid = valid && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
        if (!valid) return std::unexpected("invalid RPG API exception identifier");
        return RpgApiException{*id};
    }
    const auto& r = outputs[0];
    constexpr const char* kIncomplete = "incomplete or non-character RPG return-code area";
    if (r.size() < 436 || *read_u32_at(r, 0) != 436 || *read_u32_at(r, 4) != 436 || *read_u32_at(r, 28) != 400)
        return std::unexpected(kIncomplete);
    auto type = zezuz::ccsid::decode(std::span(r).subspan(8, 10), 37);
    if (!type || (*type != "*CHAR     " && *type != "*CHAR")) return std::unexpected(kIncomplete);
    auto value = zezuz::ccsid::decode(std::span(r).subspan(36, 400), static_cast<std::uint16_t>(job_ccsid & 0xFFFF));
    if (!value) return std::unexpected(value.error());
    return RpgEvidence{std::move(*value)};
}

}  // namespace rudiv::compile_diagnostics

namespace rudiv::qsys::session {

using namespace rudiv::qsys::protocol;

boost::asio::awaitable<zezuz::Result<compile_diagnostics::RpgEvidenceResult>> retrieve_return_code_data_area(
    zezuz::remote_command::RemoteCommandChannel& channel) {
    std::vector<Parameter> p;
    p.push_back(output(436));
    p.push_back(input(be32(436)));
    p.push_back(qualified_input("RETURNCODE", "QTEMP"));
    p.push_back(input(be32(1)));
    p.push_back(input(be32(400)));
    p.push_back(error_code_16());
    auto reply =
        co_await zezuz::remote_command::channel::call_program(channel, "QSYS", "QWCRDTAA", p, "retrieve RPG evidence");
    if (!reply) co_return std::unexpected(reply.error());
    auto evidence = compile_diagnostics::retrieve_rpg_evidence(*reply, channel.job_ccsid());
    if (!evidence) co_return std::unexpected(zezuz::error::from_message(evidence.error()));
    co_return std::move(*evidence);
}

}  // namespace rudiv::qsys::session
