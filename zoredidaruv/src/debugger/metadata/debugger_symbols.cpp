/*
 * Reads the names of a CL module's variables through repeated host calls and merges them into one
 * sorted list. Each round builds parameters around the current continuation handle, sends them,
 * cuts the receiver out of the raw reply and parses it into a page, whose handle feeds the next
 * round until a blank one arrives. A failed check ends the read with an error rather than a
 * partial list. An outer task checks the names it is given, puts a deadline over the loop and
 * hands the session back with either outcome.
 */
#include "zoredidaruv/src/debugger/metadata/debugger_symbols.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"
#include "ZEZUZ/src/remote_command/channel.hpp"

#include "base/async/deadline.hpp"
#include "base/bytes.hpp"

#include <algorithm>
#include <set>

namespace zoredidaruv::debugger::metadata::debugger_symbols {

namespace protocol = zezuz::remote_command::protocol;
using base::async::Awaitable;

namespace {

constexpr std::string_view kReplyLabel = "read CL symbol names";
// The lengths of the output and input-output parameters in the order dump_variables_parameters
// lists them: error code, a four-byte output, receiver, second error code. A length changed there
// must change here too, or each reply is refused.
constexpr std::size_t kSlotLengths[4] = {16, 4, kReceiverBytes, 16};
constexpr std::uint32_t kMaxPageBytes = 65536;
// This limit and the section and name counts below apply twice: to a single page in
// parse_dmpv_page and to the running totals in read_cl_symbols. 262,144 is four full pages of
// 65,536 bytes.
constexpr std::uint32_t kMaxAvailable = 262144;
constexpr std::uint32_t kMaxSections = 256;
constexpr std::size_t kMaxNames = 64;
constexpr std::size_t kMaxNameBytes = 8192;
constexpr std::uint32_t kMaxNameLength = 256;

// Sixteen EBCDIC blanks. Sent, they ask for the first page; received, they mean that no page
// follows.
ContinuationHandle blank_handle() {
    ContinuationHandle h;
    h.fill(0x40);
    return h;
}

// Fields whose range the caller has checked already.
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) { return *base::load_u32_at(b, at); }
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) { return *base::load_u16_at(b, at); }

ZezuzError text_error(std::string text) { return zezuz::error::from_message(std::move(text)); }

bool is_exception_id(std::string_view id) {
    if (id.size() != 7) return false;
    return std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// An error code buffer that reports a failure: its exception identifier.
Result<void> check_error_code(std::span<const std::uint8_t> code) {
    // The second word counts the error bytes available and is zero when nothing failed. Otherwise
    // the seven bytes at offset 8 become the whole error text, for example CPF9801. Bytes that
    // don't have that shape are replaced by a general message, so raw host data doesn't reach the
    // error.
    if (u32(code, 4) == 0) return {};
    auto id = zezuz::ccsid::decode(code.subspan(8, 7), 37);
    if (id && is_exception_id(*id)) return std::unexpected(text_error(std::move(*id)));
    return std::unexpected(data_error("invalid symbol API error"));
}

std::string trim_trailing_white(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

}  // namespace

// A leading digit passes here; parse_dmpv_page refuses it separately for variable names.
bool is_cl_name(std::string_view text) {
    if (text.empty() || text.size() > 10) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c == '$' || c == '@' || c == '_';
    });
}

ZezuzError data_error(std::string_view text) { return debugger::data_error(text); }

// The first seven entries are for QZRUCLSP itself: which procedure to call, how its arguments are
// passed, an error code and the return value. The nine from the receiver on are the procedure's
// own arguments. Both groups are positional.
std::vector<protocol::ProgramParameter> dump_variables_parameters(std::string_view library, std::string_view program,
                                                                  std::string_view kind, std::string_view module,
                                                                  const ContinuationHandle& handle) {
    const auto service = protocol::encode_qualified_name("QTEDMPV", "QSYS");
    // The closing zero byte is part of the parameter: 22 characters and the zero make the 23 bytes
    // declared below.
    auto export_name = zezuz::ccsid::encode("QteDumpModuleVariables", 37).value();
    export_name.push_back(0);
    std::vector<std::uint8_t> formats;
    // One four-byte format word per procedure argument, 36 bytes in all. Adding an argument means
    // changing this loop, the 36, the count of 9 and the list together.
    for (int i = 0; i < 9; ++i) {
        auto two = binary_input(2);
        formats.insert(formats.end(), two.begin(), two.end());
    }
    // The first word says that 16 bytes are provided, so the API reports a failure inside the
    // buffer, where check_error_code looks for it. The same buffer is sent twice, once for the
    // call and once for the procedure.
    std::vector<std::uint8_t> error_code = binary_input(16);
    error_code.resize(16, 0);
    const auto target = protocol::encode_qualified_name(program, library);
    return {
        {{service.begin(), service.end()}, 20, protocol::kUsageInput},
        {export_name, 23, protocol::kUsageInput},
        {std::vector<std::uint8_t>(4, 0), 4, protocol::kUsageInput},
        {formats, 36, protocol::kUsageInput},
        {binary_input(9), 4, protocol::kUsageInput},
        {error_code, 16, protocol::kUsageInputOutput},
        {{}, 4, protocol::kUsageOutput},
        {{}, kReceiverBytes, protocol::kUsageOutput},
        {binary_input(static_cast<std::uint32_t>(kReceiverBytes)), 4, protocol::kUsageInput},
        {protocol::encode_name_field("DMPV0100", 8), 8, protocol::kUsageInput},
        {{target.begin(), target.end()}, 20, protocol::kUsageInput},
        {protocol::encode_name_field("*" + std::string(kind), 10), 10, protocol::kUsageInput},
        {protocol::encode_name_field(module, 10), 10, protocol::kUsageInput},
        {std::vector<std::uint8_t>(4, 0), 4, protocol::kUsageInput},
        {{handle.begin(), handle.end()}, 16, protocol::kUsageInput},
        {error_code, 16, protocol::kUsageInputOutput},
    };
}

// Walks four output parameters starting at byte 24 and returns the third. Each has a 12-byte head,
// made of its total length, the code point 0x1103, the declared data length and a usage, followed
// by the data. An error code sent in full thus takes 28 bytes.
Result<std::vector<std::uint8_t>> parse_symbol_reply(std::span<const std::uint8_t> reply) {
    if (auto ok = protocol::check_call_reply(reply, kReplyLabel); !ok)
        return std::unexpected(text_error(std::move(ok).error()));
    std::vector<std::uint8_t> slots[4];
    std::size_t at = 24;
    for (std::size_t slot = 0; slot < 4; ++slot) {
        auto ll = protocol::read_u32_at(reply, at);
        if (!ll) return std::unexpected(text_error(std::move(ll).error()));
        // The read above succeeded, so `at` lies inside the reply and the subtraction can't wrap.
        if (*ll < 6 || *ll > reply.size() - at)
            return std::unexpected(text_error("invalid field length " + std::to_string(*ll) + " at offset " +
                                              std::to_string(at)));
        const std::size_t expected = kSlotLengths[slot];
        // The length test comes first because the two reads after it need the head to be complete.
        if (*ll < 12 || u16(reply, at + 4) != 0x1103 || u32(reply, at + 6) != expected)
            return std::unexpected(data_error("invalid symbol output parameter"));
        const std::uint16_t usage = u16(reply, at + 10);
        const auto data = reply.subspan(at + 12, *ll - 12);
        // The usage tells how the data was sent: 12, 13 and 33 carry it as it is, 22 and 23
        // run-length encoded. Either way it may come out shorter than declared and is filled with
        // zeros, so that later reads at fixed offsets stay in range.
        if (usage == 12 || usage == 13 || usage == 33) {
            if (data.size() > expected) return std::unexpected(data_error("oversized symbol output"));
            slots[slot].assign(data.begin(), data.end());
            slots[slot].resize(expected, 0);
        } else if (usage == 22 || usage == 23) {
            auto expanded = protocol::rle_expand(data, expected, "CL symbol names");
            if (!expanded) return std::unexpected(text_error(std::move(expanded).error()));
            slots[slot] = std::move(*expanded);
            slots[slot].resize(expected, 0);
        } else {
            return std::unexpected(data_error("unsupported symbol output usage " + std::to_string(usage) +
                                              " in slot " + std::to_string(slot)));
        }
        at += *ll;
    }
    // The four fields must use up the reply exactly; leftover bytes mean that it doesn't have the
    // expected layout.
    if (at != reply.size()) return std::unexpected(data_error("trailing symbol output"));
    // Both codes must be clear before the receiver is used. The first belongs to the call of the
    // procedure, the second to the procedure's own work.
    if (auto ok = check_error_code(slots[0]); !ok) return std::unexpected(std::move(ok).error());
    if (auto ok = check_error_code(slots[3]); !ok) return std::unexpected(std::move(ok).error());
    return std::move(slots[2]);
}

Result<DmpvPage> parse_dmpv_page(std::span<const std::uint8_t> receiver, std::string_view library,
                                 std::uint16_t ccsid) {
    if (receiver.size() < 48) return std::unexpected(data_error("short DMPV header"));
    const std::uint32_t r = u32(receiver, 0);
    const std::uint32_t a = u32(receiver, 4);
    const std::uint32_t n = u32(receiver, 8);
    // `r` is the bytes returned, `a` the bytes available and `n` the section count. From here on
    // `r`, not the receiver's size, bounds the parsing, since zeros may fill the rest.
    if (r > receiver.size() || a < r || r < 48 || r > kMaxPageBytes || a > kMaxAvailable || n > kMaxSections)
        return std::unexpected(data_error("invalid DMPV limits"));
    auto decoded = zezuz::ccsid::decode(receiver.subspan(12, 10), ccsid);
    if (!decoded) return std::unexpected(text_error(std::move(decoded).error()));
    // The host pads the name with blanks to ten characters, so they are cut before comparing.
    if (trim_trailing_white(std::move(*decoded)) != library)
        return std::unexpected(data_error("DMPV library identity mismatch"));
    DmpvPage page;
    std::copy_n(receiver.begin() + 32, 16, page.continuation.begin());
    // Fewer bytes returned than available means that more is to come. With a blank handle the
    // paging loop would stop and take the partial list for the whole.
    if (r != a && page.continuation == blank_handle())
        return std::unexpected(data_error("incomplete DMPV without continuation"));
    // Offsets are kept in 64 bits so that adding a 32-bit length or offset from the host can't
    // wrap past the checks below.
    std::uint64_t t = 48;
    for (std::uint32_t s = 0; s < n; ++s) {
        // Ensures that the section's three leading words, 12 bytes, can be read.
        if (t % 16 != 0 || t + 12 > r) return std::unexpected(data_error("invalid DMPV section alignment"));
        const std::uint64_t length = u32(receiver, t);
        if (t + length > r) return std::unexpected(data_error("DMPV section exceeds receiver"));
        const std::uint32_t next = u32(receiver, t + 4);
        const std::uint32_t kind = u32(receiver, t + 8);
        std::uint64_t header_end = 0;
        std::uint64_t name_offset = 0;
        std::uint64_t name_length = 0;
        // The two section kinds keep their name offset and length in different places. The minimum
        // length covers the fixed part, so these reads stay inside the section. A kind 2 name has
        // its range checked but isn't collected.
        if (kind == 2 && length >= 24) {
            header_end = t + 24;
            name_offset = u32(receiver, t + 16);
            name_length = u32(receiver, t + 20);
        } else if (kind == 0 && length >= 56) {
            if (u32(receiver, t + 36) != 0 || u32(receiver, t + 40) != 0)
                return std::unexpected(data_error("names-only DMPV unexpectedly contains values"));
            header_end = t + 56;
            name_offset = u32(receiver, t + 28);
            name_length = u32(receiver, t + 32);
        } else {
            return std::unexpected(data_error("unsupported DMPV variable section"));
        }
        // Name offsets count from the start of the receiver, not of the section. For a kind 0
        // section at 48 with length 64, the fixed part ends at 104 and the section at 112, so a
        // name at 104 may have up to 8 bytes.
        if (name_offset + name_length > t + length) return std::unexpected(data_error("DMPV name exceeds section"));
        if (name_length > kMaxNameLength || name_offset < header_end)
            return std::unexpected(data_error("invalid DMPV name range"));
        if (kind == 0) {
            auto name = zezuz::ccsid::decode(receiver.subspan(name_offset, name_length), ccsid);
            if (!name) return std::unexpected(text_error(std::move(name).error()));
            if (!name->starts_with('&')) return std::unexpected(data_error("CL symbol lacks native identifier prefix"));
            const std::string_view rest = std::string_view(*name).substr(1);
            // is_cl_name refuses an empty rest, so front() is reached with at least one character.
            // "&A1" passes, while "&1A" and a lone "&" fail.
            if (!is_cl_name(rest) || (rest.front() >= '0' && rest.front() <= '9') ||
                std::find(page.names.begin(), page.names.end(), *name) != page.names.end())
                return std::unexpected(data_error("invalid or duplicate CL symbol"));
            page.names.push_back(std::move(*name));
            if (page.names.size() > kMaxNames) return std::unexpected(data_error("CL symbol count exceeds limit"));
        }
        const std::uint64_t end = t + length;
        if (s + 1 == n) {
            // The last section must have no successor, and at most 16 bytes may follow it; more
            // would be data that the section count doesn't cover.
            if (next != 0 || r > end + 16) return std::unexpected(data_error("DMPV section count mismatch"));
        } else {
            // The next section must start at or after this one's end, so the walk moves forward
            // and sections can't overlap. A section ending at 108 may be followed by one at 112,
            // but not at 108, which is no multiple of 16.
            if (next >= r || next < end || next % 16 != 0) return std::unexpected(data_error("invalid DMPV next section"));
            t = next;
        }
    }
    if (n == 0 && r != 48) return std::unexpected(data_error("unaccounted DMPV data"));
    page.bytes_returned = r;
    page.sections = n;
    return page;
}

Awaitable<Result<std::vector<std::string>>> read_cl_symbols(MetadataSession& session, std::string_view library,
                                                            std::string_view program, std::string_view module,
                                                            std::string_view kind) {
    ContinuationHandle handle = blank_handle();
    std::set<ContinuationHandle> seen;
    // The set finds names repeated across pages and also gives the result its ascending order.
    std::set<std::string> names;
    std::size_t pages = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t total_sections = 0;
    std::size_t name_bytes = 0;
    for (;;) {
        // Tested before the call, so a fourth page that still carries a handle leads to this error
        // and not to a fifth request.
        if (pages == kPageLimit) co_return std::unexpected(data_error("CL symbol page limit exceeded"));
        ++pages;
        const auto parameters = dump_variables_parameters(library, program, kind, module, handle);
        auto reply = co_await zezuz::remote_command::channel::call_program(session.channel, "QSYS", "QZRUCLSP",
                                                                            parameters, kReplyLabel);
        if (!reply) co_return std::unexpected(std::move(reply).error());
        const std::uint32_t ccsid = session.channel.job_ccsid();
        // The value is narrowed to 16 bits below, where 65,573 would turn into 37 and decode the
        // names with the wrong table.
        if (ccsid >= 65536) co_return std::unexpected(data_error("invalid metadata CCSID"));
        auto receiver = parse_symbol_reply(reply->span());
        if (!receiver) co_return std::unexpected(std::move(receiver).error());
        auto page = parse_dmpv_page(*receiver, library, static_cast<std::uint16_t>(ccsid));
        if (!page) co_return std::unexpected(std::move(page).error());
        total_bytes += page->bytes_returned;
        total_sections += page->sections;
        if (total_bytes > kMaxAvailable || total_sections > kMaxSections)
            co_return std::unexpected(data_error("CL symbol pagination exceeds limits"));
        for (auto& name : page->names) {
            // Counted before the insert, which moves the name away.
            name_bytes += name.size();
            if (!names.insert(std::move(name)).second)
                co_return std::unexpected(data_error("duplicate CL identifier across pages"));
        }
        if (names.size() > kMaxNames || name_bytes > kMaxNameBytes)
            co_return std::unexpected(data_error("CL symbol names exceed limits"));
        if (page->continuation == blank_handle()) co_return std::vector<std::string>(names.begin(), names.end());
        // A handle met before would lead back to a page already read, so the loop stops here
        // without spending another call.
        if (!seen.insert(page->continuation).second)
            co_return std::unexpected(data_error("repeated CL symbol continuation"));
        handle = page->continuation;
    }
}

// The request is taken by value so that its session and strings live in this coroutine's frame
// while the inner read holds references to them. The clock is a reference and must outlive the
// task.
Awaitable<ClSymbolResult> load_cl_symbols(ClSymbolRequest request, base::async::Clock& clock) {
    // The session was moved in, so it goes back even when nothing is sent; otherwise the caller
    // would lose it.
    if (!is_cl_name(request.library) || !is_cl_name(request.program) || !is_cl_name(request.module))
        co_return ClSymbolResult{std::move(request.session), std::unexpected(data_error("invalid CL symbol identity"))};
    // A kind other than 1 is read as PGM. dump_variables_parameters adds the leading "*".
    const std::string_view kind = request.kind == 1 ? "SRVPGM" : "PGM";
    auto reading = read_cl_symbols(request.session, request.library, request.program, request.module, kind);
    auto read = co_await base::async::timeout(clock, kReadDeadline, std::move(reading));
    // Two results are nested: the outer one tells whether the deadline was kept, the inner one is
    // the read's own outcome and passes through unchanged.
    Result<std::vector<std::string>> names =
        read ? std::move(*read)
             : Result<std::vector<std::string>>(std::unexpected(zezuz::error::with_category(
                   zezuz::ErrorCategory::Connection,
                   base::box<base::IoError>(base::IoErrorKind::Other, "CL symbol metadata deadline exceeded"))));
    co_return ClSymbolResult{std::move(request.session), std::move(names)};
}

}  // namespace zoredidaruv::debugger::metadata::debugger_symbols
