/*
 * Lists the members of a logical file and accepts the host's answer only if it is complete and
 * matches the request. The coroutine at the end checks that session state and channel belong
 * together, has the list produced, and passes its bytes with the job's CCSID to the parser. The
 * parser works from the outside in: used size, status, section layout, echoed request and header,
 * and last the names. Later stages rely on bounds that earlier ones have settled, so the order of
 * the checks matters.
 */
#include "rudiv/src/qsys/session/logical_members/logical_members.hpp"

#include "rudiv/src/qsys/call_reply.hpp"
#include "rudiv/src/qsys/session/user_space.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include <unicode/utf8.h>

namespace rudiv::qsys::session::logical_members {

using protocol::read_u32_at;

// Works in 64 bits, so sums of 32-bit header values cannot wrap before the size test. Trailing
// blanks are the padding of a fixed-width field: "LF" followed by blanks reads as "LF", and an
// all-blank field gives an empty string, not an error.
std::expected<std::string, std::string> read_lf_text_field(std::span<const std::uint8_t> space, std::uint64_t offset,
                                                           std::uint64_t width, std::uint16_t ccsid) {
    if (offset + width > space.size()) return std::unexpected("truncated LF member list field");
    auto text =
        zezuz::ccsid::decode(space.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(width)), ccsid);
    if (!text) return std::unexpected(text.error());
    while (!text->empty() && text->back() == ' ') text->pop_back();
    return std::move(*text);
}

namespace {

// Ill-formed UTF-8 counts as a hit too, since U8_NEXT then sets c to a negative value. The macro
// also advances i, which is why the loop has no step of its own.
bool has_control_character(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < n;) {
        UChar32 c;
        U8_NEXT(bytes, i, n, c);
        if (c < 0 || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    }
    return false;
}

}  // namespace

std::expected<std::set<std::string>, std::string> parse_lf_member_list(std::span<const std::uint8_t> space,
                                                                       std::uint16_t c, std::string_view library,
                                                                       std::string_view file) {
    auto used = parse_list_header(space);
    if (!used) return std::unexpected(used.error());
    const std::uint64_t u = *used;
    if (u > space.size() || u > kUserSpaceSize) return std::unexpected("LF member list exceeds retrieved space");
    auto status = read_lf_text_field(space, 103, 1, c);
    if (!status) return std::unexpected(status.error());
    // Any status but "C" is refused, so a list that the host cut short is not taken for the full
    // set of members.
    if (*status != "C") return std::unexpected("LF member list is incomplete");
    std::uint64_t v[8];
    for (int i = 0; i < 8; ++i) {
        auto value = read_u32_at(space, 108 + 4 * static_cast<std::size_t>(i));
        if (!value) return std::unexpected(value.error());
        v[i] = *value;
    }
    // p and ps are offset and size of the echoed request, h and hs of the header, l and ls of the
    // list, which holds n entries of e bytes.
    const auto [p, ps, h, hs, l, ls, n, e] = v;
    // Sections must follow one another without overlap. With p=192, ps=59 and hs=92, h is at least
    // 251 and l at least 343; three entries of 100 bytes then need ls of 300 or more. Testing n *
    // e against ls first keeps l + n * e small enough not to wrap. An empty list passes with n=0,
    // but e must still be 100 or more.
    if (p < 192 || ps < 59 || hs < 92 || p + ps > h || h + hs > l || n * e > ls || e < 100 || l + n * e > u ||
        l + ls > u)
        return std::unexpected("invalid LF member list layout");
    constexpr const char* kMismatch = "LF member list identity/type/count differs from request";
    struct Expect {
        std::uint64_t offset, width;
        std::string_view value;
    };
    const Expect expected[] = {
        {p, 10, "REZOZEVE"},   {p + 10, 10, "QTEMP"}, {p + 20, 8, "MBRL0200"}, {p + 28, 10, file},
        {p + 38, 10, library}, {p + 48, 10, "*ALL"},  {p + 58, 1, "0"},        {h, 10, file},
        {h + 10, 10, library}, {h + 20, 2, "LF"},     {h + 84, 1, "0"},
    };
    for (const auto& x : expected) {
        auto text = read_lf_text_field(space, x.offset, x.width, c);
        if (!text) return std::unexpected(text.error());
        if (*text != x.value) return std::unexpected(kMismatch);
    }
    auto count = read_u32_at(space, static_cast<std::size_t>(h + 80));
    if (!count) return std::unexpected(count.error());
    if (*count != n) return std::unexpected(kMismatch);
    std::uint16_t names_ccsid = c;
    // The dereference needs no test: the layout check has shown that the space reaches well past
    // byte 143. 0 and 0xFFFFFFFF keep the job's CCSID; another value applies to the member names
    // alone, as the fields above were decoded with c.
    const auto list_ccsid = *read_u32_at(space, 140);
    if (list_ccsid != 0 && list_ccsid != 0xFFFFFFFF) {
        if (list_ccsid > 65535) return std::unexpected("invalid LF member-name CCSID");
        names_ccsid = static_cast<std::uint16_t>(list_ccsid);
    }
    std::set<std::string> names;
    for (std::uint64_t i = 0; i < n; ++i) {
        auto name = read_lf_text_field(space, l + i * e, 10, names_ccsid);
        if (!name) return std::unexpected(name.error());
        // insert reports false for a name already in the set, so a repeated member fails the whole
        // list instead of being merged.
        if (name->empty() || has_control_character(*name) || !names.insert(*name).second)
            return std::unexpected("empty, invalid or duplicate LF member identity");
    }
    return names;
}

}  // namespace rudiv::qsys::session::logical_members

namespace rudiv::qsys::session {

boost::asio::awaitable<zezuz::Result<std::set<std::string>>> logical_file_members(CommandSession& session,
                                                                                  std::string library,
                                                                                  std::string file) {
    auto checked = source_file::require_same_channel(session.state, session.channel);
    if (!checked) co_return std::unexpected(checked.error());
    auto space = co_await list_member_space(*checked, library, file);
    if (!space) co_return std::unexpected(space.error());
    auto names = logical_members::parse_lf_member_list(
        *space, static_cast<std::uint16_t>(session.channel.job_ccsid() & 0xFFFF), library, file);
    if (!names)
        co_return std::unexpected(
            zezuz::error::from_io_error(base::IoError(base::IoErrorKind::InvalidData, names.error())));
    co_return std::move(*names);
}

}  // namespace rudiv::qsys::session
