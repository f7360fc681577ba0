#include "rudiv/src/qsys/object_description.hpp"

#include "rudiv/src/qsys/call_reply.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace rudiv::qsys {

namespace rp = zezuz::remote_command::protocol;
using namespace rudiv::qsys::protocol;

std::string trim_unicode_white(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(bytes, 0, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::expected<std::string, std::string> decode_receiver_text(std::span<const std::uint8_t> receiver, std::size_t begin,
                                                             std::size_t end, std::uint16_t ccsid) {
    auto decoded = zezuz::ccsid::decode(receiver.subspan(begin, end - begin), ccsid);
    if (!decoded) return std::unexpected(decoded.error());
    return trim_unicode_white(*decoded);
}

std::expected<ObjectDescription, std::string> parse_object_description(std::span<const std::uint8_t> reply,
                                                                       std::uint16_t ccsid) {
    auto receiver = rp::parse_call_program_reply(reply, "retrieve object description", 180);
    if (!receiver) return std::unexpected(receiver.error());
    const auto& r = *receiver;
    if (r.size() < 180 || read_u32_at(r, 0).value_or(0) < 180)
        return std::unexpected("retrieve object description did not return OBJD0200");
    ObjectDescription d;
    auto field = [&](std::size_t b, std::size_t e, std::string& out) -> bool {
        auto t = decode_receiver_text(r, b, e, ccsid);
        if (!t) return false;
        out = std::move(*t);
        return true;
    };
    auto fail = [&](std::size_t b, std::size_t e) {
        return std::unexpected(decode_receiver_text(r, b, e, ccsid).error());
    };
    if (!field(18, 28, d.library)) return fail(18, 28);
    if (d.library == "*CURLIB" || d.library == "*LIBL") {
        if (!field(38, 48, d.library)) return fail(38, 48);
    }
    if (!field(8, 18, d.name)) return fail(8, 18);
    if (!field(28, 38, d.object_type)) return fail(28, 38);
    while (!d.object_type.empty() && d.object_type.front() == '*') d.object_type.erase(0, 1);
    if (!field(90, 100, d.attribute)) return fail(90, 100);
    if (!field(52, 62, d.owner)) return fail(52, 62);
    d.asp = *read_u32_at(r, 48);
    if (!field(64, 77, d.created)) return fail(64, 77);
    if (!field(77, 90, d.changed)) return fail(77, 90);
    if (!field(100, 150, d.text)) return fail(100, 150);
    if (!field(150, 160, d.source_file)) return fail(150, 160);
    if (!field(160, 170, d.source_library)) return fail(160, 170);
    if (!field(170, 180, d.source_member)) return fail(170, 180);
    return d;
}

std::expected<MemberDescription, std::string> parse_member_description(std::span<const std::uint8_t> reply,
                                                                       std::uint16_t ccsid) {
    auto receiver = rp::parse_call_program_reply(reply, "retrieve member description", 332);
    if (!receiver) return std::unexpected(receiver.error());
    const auto& r = *receiver;
    if (r.size() < 134) return std::unexpected("member-description receiver does not contain member text");
    if (read_u32_at(r, 0).value_or(0) < 134)
        return std::unexpected("retrieve member description did not return a complete description");
    MemberDescription d;
    auto member = decode_receiver_text(r, 28, 38, ccsid);
    if (!member) return std::unexpected(member.error());
    auto type = decode_receiver_text(r, 48, 58, ccsid);
    if (!type) return std::unexpected(type.error());
    auto text = decode_receiver_text(r, 84, 134, ccsid);
    if (!text) return std::unexpected(text.error());
    return MemberDescription{std::move(*member), std::move(*type), std::move(*text)};
}

std::expected<DescribedMember, std::string> parse_described_member(std::span<const std::uint8_t> reply,
                                                                   std::uint16_t ccsid) {
    auto description = parse_member_description(reply, ccsid);
    if (!description) return std::unexpected(description.error());
    // The receiver holds at least 134 bytes here.
    auto receiver = rp::parse_call_program_reply(reply, "retrieve member description", 332);
    if (!receiver) return std::unexpected(receiver.error());
    auto changed = decode_receiver_text(*receiver, 71, 84, ccsid);
    if (!changed) return std::unexpected(changed.error());
    return DescribedMember{std::move(*description), std::move(*changed)};
}

std::vector<rp::ProgramParameter> object_description_request(std::string_view library, std::string_view object,
                                                             std::string_view object_type) {
    std::vector<rp::ProgramParameter> p;
    p.push_back(output(180));
    p.push_back(input(be32(180)));
    p.push_back(name_input("OBJD0200", 8));
    p.push_back(qualified_input(object, library));
    p.push_back(name_input("*" + std::string(object_type), 10));
    p.push_back(error_code_zero());
    return p;
}

boost::asio::awaitable<zezuz::Result<ObjectDescription>> retrieve_object_description(RemoteCommandChannel& channel,
                                                                                     std::string library,
                                                                                     std::string object,
                                                                                     std::string object_type) {
    const auto parameters = object_description_request(library, object, object_type);
    auto reply = co_await zezuz::remote_command::channel::call_program(channel, "QSYS", "QUSROBJD", parameters,
                                                                       "retrieve object description");
    if (!reply) co_return std::unexpected(reply.error());
    auto parsed = parse_object_description(*reply, static_cast<std::uint16_t>(channel.job_ccsid() & 0xFFFF));
    if (!parsed) co_return std::unexpected(zezuz::error::from_message(parsed.error()));
    co_return std::move(*parsed);
}

std::vector<rp::ProgramParameter> member_description_request(std::string_view library, std::string_view file,
                                                             std::string_view member) {
    std::vector<rp::ProgramParameter> p;
    p.push_back(output(332));
    p.push_back(input(be32(332)));
    p.push_back(name_input("MBRD0100", 8));
    p.push_back(qualified_input(file, library));
    p.push_back(name_input(member, 10));
    p.push_back(input(Bytes{0xF1}));  // override processing "1"
    p.push_back(error_code_zero());
    return p;
}

namespace {

// QUSRMBRD for one member, its reply parsed in the channel's CCSID by `parse`.
template <class Parsed, class Parse>
boost::asio::awaitable<zezuz::Result<Parsed>> described(RemoteCommandChannel& channel, const std::string& library,
                                                        const std::string& file, const std::string& member,
                                                        Parse parse) {
    const auto parameters = member_description_request(library, file, member);
    auto reply = co_await zezuz::remote_command::channel::call_program(channel, "QSYS", "QUSRMBRD", parameters,
                                                                       "retrieve member description");
    if (!reply) co_return std::unexpected(reply.error());
    auto parsed = parse(*reply, static_cast<std::uint16_t>(channel.job_ccsid() & 0xFFFF));
    if (!parsed) co_return std::unexpected(zezuz::error::from_message(parsed.error()));
    co_return std::move(*parsed);
}

}  // namespace

boost::asio::awaitable<zezuz::Result<MemberDescription>> retrieve_member_description(RemoteCommandChannel& channel,
                                                                                     std::string library,
                                                                                     std::string file,
                                                                                     std::string member) {
    co_return co_await described<MemberDescription>(channel, library, file, member, parse_member_description);
}

boost::asio::awaitable<zezuz::Result<DescribedMember>> retrieve_described_member(RemoteCommandChannel& channel,
                                                                                 std::string library, std::string file,
                                                                                 std::string member) {
    co_return co_await described<DescribedMember>(channel, library, file, member, parse_described_member);
}

}  // namespace rudiv::qsys

namespace rudiv::qsys::session {
boost::asio::awaitable<zezuz::Result<MemberDescription>> member_description(CommandSession& session,
                                                                            std::string library, std::string file,
                                                                            std::string member) {
    auto checked = source_file::require_same_channel(session.state, session.channel);
    if (!checked) co_return std::unexpected(checked.error());
    co_return co_await retrieve_member_description(session.channel, std::move(library), std::move(file),
                                                   std::move(member));
}

boost::asio::awaitable<zezuz::Result<ObjectDescription>> object_description(CommandSession& session,
                                                                            std::string library, std::string object,
                                                                            std::string object_type) {
    auto checked = source_file::require_same_channel(session.state, session.channel);
    if (!checked) co_return std::unexpected(checked.error());
    co_return co_await retrieve_object_description(session.channel, std::move(library), std::move(object),
                                                   std::move(object_type));
}
}  // namespace rudiv::qsys::session
