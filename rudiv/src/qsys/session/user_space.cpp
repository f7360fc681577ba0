/*
 * Lists the members of a source file or the objects of a library by having a host API write its
 * list into a user space in QTEMP and then fetching that space. A listing ensures the space
 * exists, calls the list API, reads the header with as much of the list as fits the first read,
 * fetches the rest if needed, and parses the bytes into entries. All lists of a session share the
 * one space, so a list must be read completely before another is started. QTEMP belongs to a
 * single job, which is why the public entry points taking a CommandSession first check that its
 * state and channel belong together.
 */
#include "rudiv/src/qsys/session/user_space.hpp"

#include "rudiv/src/qsys/call_reply.hpp"
#include "rudiv/src/qsys/names.hpp"
#include "rudiv/src/qsys/object_description.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include <algorithm>

namespace rudiv::qsys::session {

namespace rp = zezuz::remote_command::protocol;
using namespace rudiv::qsys::protocol;

namespace {

constexpr std::string_view kSpaceName = "REZOZEVE";
constexpr std::string_view kSpaceLibrary = "QTEMP";

// Keeps the low 16 bits of the job's CCSID, the width that the parsers take.
std::uint16_t channel_ccsid(const RemoteCommandChannel& channel) {
    return static_cast<std::uint16_t>(channel.job_ccsid() & 0xFFFF);
}

zezuz::ZezuzError text_error(std::string text) { return zezuz::error::from_message(std::move(text)); }

// EBCDIC 37 text padded with blanks to `width`.
Bytes ebcdic_text(std::string_view text, std::size_t width) {
    // Text that cannot be encoded becomes all blanks, and text longer than the width is cut, so
    // the parameter has its fixed length in either case. 0x40 is the EBCDIC blank.
    auto encoded = zezuz::ccsid::encode(text, 37).value_or(Bytes{});
    encoded.resize(width, 0x40);
    return encoded;
}

// Where the entries lie, with the offset counted from byte 0 of the space. Once list_shape has
// returned it, offset + count * entry_size lies within the used bytes, so the parsers can cut
// entries without further checks.
struct ListShape {
    std::uint32_t used;
    std::uint32_t offset;
    std::uint32_t count;
    std::uint32_t entry_size;
    std::uint16_t ccsid;
};

// The order of checks matters: parse_list_header proves that the 192 header bytes are there, which
// lets the later reads at fixed header offsets be dereferenced directly, and the used size is
// compared with the bytes in hand before the entries are located by it.
std::expected<ListShape, std::string> list_shape(std::span<const std::uint8_t> bytes, std::uint16_t channel,
                                                 std::string_view api, std::string_view format, std::uint32_t min_entry,
                                                 bool members) {
    const std::string a(api);
    auto used = parse_list_header(bytes, api);
    if (!used) return std::unexpected(used.error());
    if (bytes.size() < *used)
        return std::unexpected(a + " user space uses " + std::to_string(*used) + " bytes but only " +
                               std::to_string(bytes.size()) + " were retrieved");
    // The status is decoded with the channel's CCSID because the list's own CCSID has not been
    // read yet. A status other than C, such as P for a partial list, is an error, so callers do
    // not take a shortened list for a whole one.
    auto status = zezuz::ccsid::decode(bytes.subspan(103, 1), channel);
    if (!status) return std::unexpected(status.error());
    if (*status != "C") return std::unexpected(a + " returned incomplete list status " + quote_literal(*status));
    if (members) {
        // The header section sits at an offset that the host supplies. The indicator is its byte
        // 84, so 85 bytes must follow the offset; the sum is made in 64 bits because an offset
        // near 4294967295 would wrap to a small number in 32.
        const auto header = *read_u32_at(bytes, 116);
        if (static_cast<std::uint64_t>(header) + 85 > bytes.size())
            return std::unexpected("QUSLMBR header does not contain the source-file indicator");
        auto indicator = zezuz::ccsid::decode(bytes.subspan(header + 84, 1), channel);
        if (!indicator) return std::unexpected(indicator.error());
        if (*indicator != "1") return std::unexpected("QUSLMBR database file is not a source physical file");
    }
    ListShape shape{*used, *read_u32_at(bytes, 124), *read_u32_at(bytes, 132), *read_u32_at(bytes, 136), channel};
    // The minimum covers the last field that a parser cuts: member fields end at byte 96 of at
    // least 100, and object fields at byte 91 of at least 108. Larger entries are accepted, as the
    // parsers step by the reported size.
    if (shape.entry_size < min_entry)
        return std::unexpected(a + " returned invalid " + std::string(format) + " entry size " +
                               std::to_string(shape.entry_size));
    // Computed in 64 bits so that a huge count cannot wrap past the check. With offset 256, 3
    // entries of 100 bytes end at 556, which must not exceed the used size.
    if (static_cast<std::uint64_t>(shape.offset) + static_cast<std::uint64_t>(shape.count) * shape.entry_size > *used)
        return std::unexpected(a + " list entries overrun the user space");
    const auto list_ccsid = *read_u32_at(bytes, 140);
    // The values 0 and 0xFFFFFFFF leave the channel's CCSID in place for the entries; another
    // value replaces it if it fits 16 bits.
    if (list_ccsid != 0 && list_ccsid != 0xFFFFFFFF) {
        if (list_ccsid > 65535)
            return std::unexpected(a + " returned unsupported list CCSID " + std::to_string(list_ccsid));
        shape.ccsid = static_cast<std::uint16_t>(list_ccsid);
    }
    return shape;
}

// The set is given with its length of 2 because a plain C string would end at the NUL and trim
// blanks alone. Blanks inside the text stay, and text made up of blanks and NULs becomes empty.
std::string trim_blank_nul(std::string text) {
    const auto first = text.find_first_not_of(std::string_view(" \0", 2));
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(std::string_view(" \0", 2));
    return text.substr(first, last - first + 1);
}

// The first read of a list: its header and, for most source files and
// libraries, the whole list, so that a list costs one retrieval, not two.
constexpr std::uint32_t kFirstListRead = 16 * 1024;

// Declared ahead because read_list needs it, while the definition follows further down.
boost::asio::awaitable<zezuz::Result<Bytes>> read_user_space_at(source_file::CheckedSession session,
                                                                std::uint32_t start, std::uint32_t length);

// Steps common to both lists after the list API ran: header, size limit, body
// (what the first read did not bring).
boost::asio::awaitable<zezuz::Result<Bytes>> read_list(source_file::CheckedSession session, std::string_view api) {
    auto first = co_await read_user_space_at(session, 1, kFirstListRead);
    if (!first) co_return std::unexpected(first.error());
    auto used = parse_list_header(*first, api);
    if (!used) co_return std::unexpected(text_error(used.error()));
    // Checked before the second read, so that a bad used size does not lead to a request reaching
    // beyond the space.
    if (*used > kUserSpaceSize)
        co_return std::unexpected(text_error(std::string(api) + " requires " + std::to_string(*used) +
                                             " bytes, exceeding the 16000000 byte user space"));
    // The read asks for a fixed length, so a short list is followed by bytes that are not part of
    // it. With 5000 bytes used, the 16384 received are cut to 5000.
    if (*used <= first->size()) {
        first->resize(*used);
        co_return std::move(*first);
    }
    // Positions count from 1. With 20000 bytes used, the first read brought 16384, so the second
    // starts at 16385 and asks for 3616.
    const auto have = static_cast<std::uint32_t>(first->size());
    auto rest = co_await read_user_space_at(session, have + 1, *used - have);
    if (!rest) co_return std::unexpected(rest.error());
    first->insert(first->end(), rest->begin(), rest->end());
    co_return std::move(*first);
}

}  // namespace

// Creates the space once per session state, whichever kind of list comes first; later calls return
// at the flag, and their label goes unused.
boost::asio::awaitable<zezuz::Result<void>> ensure_list_space(source_file::CheckedSession session,
                                                              std::string_view label) {
    if (session.state.list_space_ready) co_return zezuz::Result<void>{};
    std::vector<Parameter> p;
    // QUSCRTUS takes its parameters by position: name, extended attribute, size, initial byte,
    // public authority, text, replace and error code. The order of these pushes is therefore part
    // of the call.
    p.push_back(qualified_input(kSpaceName, kSpaceLibrary));
    p.push_back(name_input("ZEZUZ", 10));
    p.push_back(input(be32(kUserSpaceSize)));
    p.push_back(input({0x00}));
    p.push_back(name_input("*CHANGE", 10));
    p.push_back(input(ebcdic_text("ZEZUZ QUSLMBR WORK SPACE", 50)));
    // Replaces a space of the same name that the job may already hold, for example when the flag
    // belongs to a newer state than the job's QTEMP.
    p.push_back(name_input("*YES", 10));
    p.push_back(error_code_zero());
    auto reply = co_await zezuz::remote_command::channel::call_program(session.channel, "QSYS", "QUSCRTUS", p, label);
    if (!reply) co_return std::unexpected(reply.error());
    if (auto checked = check_call_reply(*reply, label); !checked)
        co_return std::unexpected(text_error(checked.error()));
    // Set after the reply has been checked, so that a failed creation is tried again by the next
    // list.
    session.state.list_space_ready = true;
    co_return zezuz::Result<void>{};
}

// Does not require the buffer to hold all the used bytes, because read_list calls it on a first
// read that may be just the start of the list. list_shape makes that comparison once the list is
// complete.
std::expected<std::uint32_t, std::string> parse_list_header(std::span<const std::uint8_t> bytes, std::string_view api) {
    if (bytes.size() < kListHeaderSize)
        return std::unexpected(std::string(api) + " user space header is " + std::to_string(bytes.size()) +
                               " bytes; expected 192");
    const auto used = *read_u32_at(bytes, 104);
    if (used < kListHeaderSize)
        return std::unexpected(std::string(api) + " reported invalid used size " + std::to_string(used));
    return used;
}

std::expected<std::vector<MemberListEntry>, std::string> parse_member_list(std::span<const std::uint8_t> bytes,
                                                                           std::uint16_t channel_ccsid) {
    auto shape = list_shape(bytes, channel_ccsid, "QUSLMBR", "MBRL0200", 100, true);
    if (!shape) return std::unexpected(shape.error());
    std::vector<MemberListEntry> out;
    out.reserve(shape->count);
    for (std::uint32_t i = 0; i < shape->count; ++i) {
        // The index is widened before the multiplication, so the product is formed in size_t.
        const auto entry =
            bytes.subspan(shape->offset + static_cast<std::size_t>(i) * shape->entry_size, shape->entry_size);
        MemberListEntry m;
        struct Field {
            std::size_t offset, length;
            std::string* target;
        };
        // Offsets are relative to the entry. The targets point into m, so m must stay where it is
        // until its fields are filled, and it is moved into the result afterwards.
        const Field fields[] = {
            {0, 10, &m.name}, {10, 10, &m.source_type}, {46, 50, &m.text}, {20, 13, &m.created}, {33, 13, &m.changed}};
        for (const auto& f : fields) {
            auto decoded = zezuz::ccsid::decode(entry.subspan(f.offset, f.length), shape->ccsid);
            if (!decoded) return std::unexpected(decoded.error());
            *f.target = trim_blank_nul(std::move(*decoded));
        }
        out.push_back(std::move(m));
    }
    // Names compare by the bytes of the decoded text, so A1 comes before AB, whereas EBCDIC order
    // puts letters before digits. Members with equal names keep the host's order.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
}

// Keeps the order in which the host listed the objects; unlike the member list, the result is not
// sorted.
std::expected<std::vector<ObjectListEntry>, std::string> parse_object_list(std::span<const std::uint8_t> bytes,
                                                                           std::uint16_t channel_ccsid) {
    auto shape = list_shape(bytes, channel_ccsid, "QUSLOBJ", "OBJL0200", 108, false);
    if (!shape) return std::unexpected(shape.error());
    std::vector<ObjectListEntry> out;
    out.reserve(shape->count);
    for (std::uint32_t i = 0; i < shape->count; ++i) {
        const auto entry =
            bytes.subspan(shape->offset + static_cast<std::size_t>(i) * shape->entry_size, shape->entry_size);
        // This helper takes a start and an end, not a length, hence 30 and 31 for one byte.
        // Entries with status A or L are skipped before their other fields are decoded, so the
        // result may be shorter than the header's count.
        auto status = decode_receiver_text(entry, 30, 31, shape->ccsid);
        if (!status) return std::unexpected(status.error());
        if (*status == "A" || *status == "L") continue;
        ObjectListEntry o;
        struct Field {
            std::size_t offset, length;
            std::string* target;
        };
        // The object type arrives with its asterisk and loses it below, so *PGM is returned as
        // PGM, the form that list_objects accepts as its argument.
        const Field fields[] = {{0, 10, &o.name},
                                {10, 10, &o.library},
                                {20, 10, &o.object_type},
                                {31, 10, &o.attribute},
                                {41, 50, &o.text}};
        for (const auto& f : fields) {
            auto decoded = decode_receiver_text(entry, f.offset, f.offset + f.length, shape->ccsid);
            if (!decoded) return std::unexpected(decoded.error());
            *f.target = std::move(*decoded);
        }
        while (!o.object_type.empty() && o.object_type.front() == '*') o.object_type.erase(0, 1);
        out.push_back(std::move(o));
    }
    return out;
}

boost::asio::awaitable<zezuz::Result<Bytes>> read_user_space(source_file::CheckedSession session,
                                                             std::uint32_t length) {
    co_return co_await read_user_space_at(session, 1, length);
}

namespace {

// `length` bytes of the list space from the 1-based position `start`.
boost::asio::awaitable<zezuz::Result<Bytes>> read_user_space_at(source_file::CheckedSession session,
                                                                std::uint32_t start, std::uint32_t length) {
    // The length is sent twice, as the number of bytes to retrieve and as the size of the
    // receiver; the two must agree.
    std::vector<Parameter> p;
    p.push_back(qualified_input(kSpaceName, kSpaceLibrary));
    p.push_back(input(be32(start)));
    p.push_back(input(be32(length)));
    p.push_back(output(length));
    p.push_back(error_code_zero());
    auto reply = co_await zezuz::remote_command::channel::call_program(session.channel, "QSYS", "QUSRTVUS", p,
                                                                       "retrieve member-list user space");
    if (!reply) co_return std::unexpected(reply.error());
    auto receiver = rp::parse_call_program_reply(*reply, "retrieve member-list user space", length);
    if (!receiver) co_return std::unexpected(text_error(receiver.error()));
    if (receiver->size() > length)
        co_return std::unexpected(text_error("QUSRTVUS returned " + std::to_string(receiver->size()) + " bytes for a " +
                                             std::to_string(length) + " byte receiver"));
    // A shorter reply is filled with zeros, so callers get exactly the length they asked for.
    // read_list relies on this when it derives the next position from the size of the first part.
    receiver->resize(length, 0);
    co_return std::move(*receiver);
}

}  // namespace

boost::asio::awaitable<zezuz::Result<Bytes>> read_user_space_checked(CommandSession& session, std::uint32_t length) {
    auto checked = source_file::require_same_channel(session.state, session.channel);
    if (!checked) co_return std::unexpected(checked.error());
    co_return co_await read_user_space(*checked, length);
}

// Returns the raw space, header included, for parse_member_list. Creating, filling and reading
// must run in this order on one channel, since the calls have nothing in common but the space in
// that job's QTEMP.
boost::asio::awaitable<zezuz::Result<Bytes>> list_member_space(source_file::CheckedSession session, std::string library,
                                                               std::string file) {
    if (auto ready = co_await ensure_list_space(session, "create member-list user space"); !ready)
        co_return std::unexpected(ready.error());
    std::vector<Parameter> p;
    p.push_back(qualified_input(kSpaceName, kSpaceLibrary));
    p.push_back(name_input("MBRL0200", 8));
    // The qualified name takes the object before the library, the reverse of this function's own
    // parameters.
    p.push_back(qualified_input(file, library));
    p.push_back(name_input("*ALL", 10));
    // 0xF0 is the EBCDIC digit 0, which tells QUSLMBR not to apply file overrides, so the named
    // file itself is listed.
    p.push_back(input({0xF0}));
    p.push_back(error_code_zero());
    auto reply = co_await zezuz::remote_command::channel::call_program(session.channel, "QSYS", "QUSLMBR", p,
                                                                       "list source members");
    if (!reply) co_return std::unexpected(reply.error());
    if (auto checked = check_call_reply(*reply, "list source members"); !checked)
        co_return std::unexpected(text_error(checked.error()));
    co_return co_await read_list(session, "QUSLMBR");
}

boost::asio::awaitable<zezuz::Result<std::vector<MemberListEntry>>> list_members_checked(CommandSession& session,
                                                                                         std::string library,
                                                                                         std::string file) {
    auto checked = source_file::require_same_channel(session.state, session.channel);
    if (!checked) co_return std::unexpected(checked.error());
    auto space = co_await list_member_space(*checked, std::move(library), std::move(file));
    if (!space) co_return std::unexpected(space.error());
    // The job's CCSID serves for the header texts, and for the entries too unless the list header
    // names another one.
    auto members = parse_member_list(*space, channel_ccsid(session.channel));
    if (!members) co_return std::unexpected(text_error(members.error()));
    co_return std::move(*members);
}

boost::asio::awaitable<zezuz::Result<std::vector<MemberListEntry>>> list_members(CommandSession& session,
                                                                                 std::string library,
                                                                                 std::string file) {
    co_return co_await list_members_checked(session, std::move(library), std::move(file));
}

// Proves that the state and channel match, then hands over to the overload below, which takes that
// proof as its argument and does not repeat the check.
boost::asio::awaitable<zezuz::Result<std::vector<ObjectListEntry>>> list_objects(CommandSession& session,
                                                                                 std::string object,
                                                                                 std::string library,
                                                                                 std::string object_type) {
    auto checked = source_file::require_same_channel(session.state, session.channel);
    if (!checked) co_return std::unexpected(checked.error());
    co_return co_await list_objects(*checked, std::move(object), std::move(library), std::move(object_type));
}

// The strings are taken by value so that they live in the coroutine's frame while it waits for the
// host.
boost::asio::awaitable<zezuz::Result<std::vector<ObjectListEntry>>> list_objects(
    source_file::CheckedSession checked_session, std::string object, std::string library, std::string object_type) {
    auto* checked = &checked_session;
    auto& session = checked_session;
    if (auto ready = co_await ensure_list_space(*checked, "create list user space"); !ready)
        co_return std::unexpected(ready.error());
    std::vector<Parameter> p;
    p.push_back(qualified_input(kSpaceName, kSpaceLibrary));
    p.push_back(name_input("OBJL0200", 8));
    p.push_back(qualified_input(object, library));
    // The caller gives the type without its asterisk: PGM is sent as *PGM, and ALL as *ALL.
    p.push_back(name_input("*" + object_type, 10));
    p.push_back(error_code_zero());
    auto reply =
        co_await zezuz::remote_command::channel::call_program(session.channel, "QSYS", "QUSLOBJ", p, "list objects");
    if (!reply) co_return std::unexpected(reply.error());
    if (auto ok = check_call_reply(*reply, "list objects"); !ok) co_return std::unexpected(text_error(ok.error()));
    auto space = co_await read_list(*checked, "QUSLOBJ");
    if (!space) co_return std::unexpected(space.error());
    auto objects = parse_object_list(*space, channel_ccsid(session.channel));
    if (!objects) co_return std::unexpected(text_error(objects.error()));
    co_return std::move(*objects);
}

}  // namespace rudiv::qsys::session
