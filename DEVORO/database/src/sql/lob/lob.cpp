/*
 * Turns the LOB columns of a fetched result into ordinary values, whether the bytes sit in the row
 * or behind a locator on the host. Inline fields enter at decode_lob_field; locators go through
 * materialize_rows, which probes the length and then reads the whole value, and both paths end in
 * decode_lob_payload. Reading frees nothing: release_pending_locators works from the list kept in
 * the session's statement and has to run after the values were read.
 */
#include "DEVORO/database/src/sql/lob/lob.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include <algorithm>
#include <limits>

namespace devoro::sql::lob {
namespace {

namespace asio = boost::asio;

ZezuzError lob_protocol(std::string_view message) {
    return new_zezuz_error(ErrorCategory::Protocol, std::string(message));
}

// The match is exact; a column with another type code is refused by decode_lob_field.
bool inline_lob_type(std::uint16_t code) { return code == 404 || code == 408 || code == 412; }

// The host counts characters while the limits count bytes. A DBCLOB of 8,192 characters takes
// 16,384 bytes and just fits the profile.
std::uint64_t bytes_per_character(const SqlColumnDescriptor& column) {
    return column.dataType == SqlType::dbclob ? 2 : 1;
}

// Whether UTF-8 text holds a character above U+FFFF (a four-byte sequence).
bool has_supplementary_character(std::string_view text) {
    // In valid UTF-8 only the lead byte of a four-byte sequence reaches 0xF0; continuation bytes
    // stay below 0xC0.
    return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) >= 0xF0; });
}

// One retrieve exchange whose reply must carry no diagnostic.
asio::awaitable<Result<wire::SqlReply>> retrieve(SqlSession& session, std::uint32_t locator, std::uint64_t ordinal,
                                                 std::uint32_t requested, TimePoint deadline) {
    auto reply = co_await exchange_request(
        session, retrieve_lob_request(locator, static_cast<std::uint32_t>(ordinal), requested), deadline);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // A diagnostic inside a delivered reply becomes an error like a failed exchange, so callers go
    // on only with a reply that reports none.
    if (auto diagnostic = wire::reply_diagnostic(*reply)) co_return std::unexpected(std::move(*diagnostic));
    co_return std::move(*reply);
}

// One entry per cell of a row. The length is in characters, not bytes, and stays unset for cells
// that hold no locator.
struct Probe {
    bool locator = false;
    std::uint64_t length = 0;
};

}  // namespace

bool is_lob_kind(SqlType type) {
    return type == SqlType::clob || type == SqlType::dbclob || type == SqlType::xml || type == SqlType::blob;
}

Result<std::size_t> admit_lob_result(const query_wire::SqlDescriptorSet& result, bool manual_commitment) {
    // Under manual commitment any LOB column is refused, inline ones included. The count below
    // takes in locator columns only: 8 pass, and a ninth is refused with the actual count in the
    // error.
    if (manual_commitment && std::ranges::any_of(result.columns, [](const auto& c) { return is_lob_kind(c.dataType); }))
        return std::unexpected(new_zezuz_error(ErrorCategory::Unsupported, "LOB results require NoCommitment"));
    const auto count = static_cast<std::size_t>(
        std::ranges::count_if(result.columns, [](const auto& c) { return is_locator_type(c.nativeType); }));
    if (count > kMaxLocatorColumns)
        return std::unexpected(
            query_wire::lob_outside_profile_error(budget::LocatorColumns{count, kMaxLocatorColumns}));
    return count;
}

std::optional<std::size_t> first_locator_column(const query_wire::SqlDescriptorSet& result) {
    for (std::size_t i = 0; i < result.columns.size(); ++i)
        if (is_locator_type(result.columns[i].nativeType)) return i;
    return std::nullopt;
}

// The length probe and the full read send this same request and differ only in `requested`. The
// column ordinal is 1-based.
wire::SqlRequest retrieve_lob_request(std::uint32_t locator, std::uint32_t column_ordinal, std::uint32_t requested) {
    wire::SqlRequest request{
        .request_id = wire::kRetrieveLob, .ors_bitmap = wire::kOrsReply | wire::kOrsResultData, .handle = 1};
    wire::push_u32_parameter(request, 0x3818, locator);
    wire::push_u32_parameter(request, 0x3819, requested);
    wire::push_u32_parameter(request, 0x381A, 0);
    wire::push_u8_parameter(request, 0x381B, 0xF0);
    wire::push_u8_parameter(request, 0x3821, 0xF1);
    wire::push_u32_parameter(request, 0x3828, column_ordinal);
    return request;
}

// Asks for a reply but no result data. The locator travels under the same code point as in the
// retrieve request.
wire::SqlRequest free_lob_request(std::uint32_t locator) {
    wire::SqlRequest request{.request_id = wire::kFreeLob, .ors_bitmap = wire::kOrsReply, .handle = 1};
    wire::push_u32_parameter(request, 0x3818, locator);
    return request;
}

Result<std::uint64_t> read_current_length(const wire::SqlReply& reply) {
    const auto* p = reply.parameter(wire::kLobLengthCp);
    if (!p) return std::unexpected(lob_protocol("missing LOB current length"));
    // The host sends the length's width (2 bytes, always 4) and then the
    // length, a signed 4-byte count of characters.
    const auto& b = *p;
    // The size test must come first: it keeps both loads inside the six bytes, so their results
    // can be dereferenced.
    if (b.size() != 6 || *base::load_u16_at(b, 0) != 4)
        return std::unexpected(lob_protocol("invalid LOB current length representation"));
    const std::uint32_t length = *base::load_u32_at(b, 2);
    // With the top bit clear the length fits 31 bits, so materialize_rows can later narrow it to
    // 32 bits without loss.
    if (length & 0x80000000U) return std::unexpected(lob_protocol("negative LOB current length"));
    return length;
}

Result<base::ByteSpan> read_lob_contents(const wire::SqlReply& reply, std::uint64_t requested,
                                         const SqlColumnDescriptor& column) {
    const auto* p = reply.parameter(wire::kLobDataCp);
    if (!p) return std::unexpected(lob_protocol("missing LOB contents"));
    const std::uint64_t unit = bytes_per_character(column);
    // Tested before the multiplication, which could otherwise wrap and let a wrong size match.
    if (requested > std::numeric_limits<std::uint64_t>::max() / unit)
        return std::unexpected(lob_protocol("LOB native length exceeds byte accounting"));
    const std::uint64_t bytes = requested * unit;
    // Six bytes precede the data, with the character count at offset 2. For 100 DBCLOB characters
    // the parameter must hold 206 bytes and carry the count 100. The size is compared before the
    // count is loaded.
    if (bytes > std::numeric_limits<std::uint64_t>::max() - 6 || p->size() != bytes + 6 ||
        *base::load_u32_at(*p, 2) != static_cast<std::uint32_t>(requested))
        return std::unexpected(lob_protocol("LOB contents differ from the requested length"));
    // The span points into the reply, which must outlive it.
    return base::ByteSpan(*p).subspan(6);
}

Result<SqlValue> decode_lob_payload(base::ByteSpan bytes, const SqlColumnDescriptor& column) {
    // Binary data and CCSID 65535 are copied as they are, with no conversion.
    if (column.dataType == SqlType::blob || column.ccsid == 0xFFFF)
        return SqlValue::of_bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    // UCS-2 text is decoded as UTF-16 (CCSID 1200), which accepts surrogate pairs. UCS-2 has none,
    // so a character above U+FFFF in the decoded text is refused afterwards.
    const bool ucs2 = column.ccsid == 13488;
    auto text = zezuz::ccsid::decode(bytes, ucs2 ? 1200 : column.ccsid);
    if (!text) return std::unexpected(new_zezuz_error(ErrorCategory::Data, "LOB text could not be decoded losslessly"));
    if (ucs2 && has_supplementary_character(*text))
        return std::unexpected(lob_protocol("UCS-2 LOB contains surrogate pairs"));
    return SqlValue::of_text(SqlValue::Kind::Text, std::move(*text));
}

Result<SqlValue> decode_lob_field(base::ByteSpan field, const SqlColumnDescriptor& column, std::uint64_t ordinal) {
    if (!inline_lob_type(column.type_code()))
        return std::unexpected(lob_protocol("locator requires owned materialization"));
    if (field.size() < 4) return std::unexpected(lob_protocol("truncated inline LOB"));
    // The first four bytes hold the signed character count.
    const auto length = static_cast<std::int32_t>(*base::load_u32_at(field, 0));
    if (length < 0) return std::unexpected(lob_protocol("negative inline LOB length"));
    const std::uint64_t bytes = static_cast<std::uint64_t>(length) * bytes_per_character(column);
    // The field may be wider than its value, and the bytes after the value are ignored. A DBCLOB
    // count of 10 in a 64-byte field needs 20 of the 60 bytes left and yields bytes 4 to 23.
    if (bytes > field.size() - 4) return std::unexpected(lob_protocol("inline LOB length exceeds field width"));
    if (bytes > kMaxMaterializedLob)
        return std::unexpected(query_wire::lob_outside_profile_error(
            budget::ValueBytes{bytes, kMaxMaterializedLob, ordinal, column.nativeType}));
    return decode_lob_payload(field.subspan(4, bytes), column);
}

// Works row by row with one exchange at a time. The first failure ends the whole batch, and rows
// already read are dropped with it.
asio::awaitable<Result<std::vector<std::vector<SqlValue>>>> materialize_rows(SqlSession& session,
                                                                             std::vector<SqlRow> rows,
                                                                             const query_wire::SqlDescriptorSet& result,
                                                                             TimePoint deadline) {
    std::vector<std::vector<SqlValue>> out;
    out.reserve(rows.size());
    for (auto& row : rows) {
        // The first pass learns the length of each locator in the row, so an oversized value is
        // refused before any contents of that row are read.
        std::vector<Probe> probes(row.size());
        for (std::size_t c = 0; c < row.size(); ++c) {
            const auto* pending = std::get_if<PendingLocator>(&row[c]);
            if (!pending) continue;
            // Ordinals start at 1. Refusing 0 here keeps the subtraction below from wrapping.
            if (pending->ordinal == 0 || pending->ordinal > result.columns.size())
                co_return std::unexpected(lob_protocol("LOB locator names no result column"));
            const auto& column = result.columns[pending->ordinal - 1];
            auto reply = co_await retrieve(session, pending->locator, pending->ordinal, 0, deadline);
            if (!reply) co_return std::unexpected(std::move(reply.error()));
            auto length = read_current_length(*reply);
            if (!length) co_return std::unexpected(std::move(length.error()));
            const std::uint64_t unit = bytes_per_character(column);
            if (*length > std::numeric_limits<std::uint64_t>::max() / unit)
                co_return std::unexpected(lob_protocol("LOB native length exceeds byte accounting"));
            const std::uint64_t native = *length * unit;
            if (native > kMaxMaterializedLob)
                co_return std::unexpected(query_wire::lob_outside_profile_error(
                    budget::ValueBytes{native, kMaxMaterializedLob, pending->ordinal, column.nativeType}));
            // A probe reply may come with a contents parameter; it must then be the empty form,
            // six bytes with a count of 0.
            if (reply->parameter(wire::kLobDataCp))
                if (auto empty = read_lob_contents(*reply, 0, column); !empty)
                    co_return std::unexpected(std::move(empty.error()));
            probes[c] = Probe{true, *length};
        }
        std::vector<SqlValue> values;
        values.reserve(row.size());
        for (std::size_t c = 0; c < row.size(); ++c) {
            if (!probes[c].locator) {
                // Ordinary cells are moved out, so the row must not be read again after this pass.
                values.push_back(std::move(std::get<SqlValue>(row[c])));
                continue;
            }
            const auto pending = std::get<PendingLocator>(row[c]);
            const auto& column = result.columns[pending.ordinal - 1];
            const std::uint64_t length = probes[c].length;
            // An empty value needs no second exchange. It still goes through the decoder so that
            // it gets the kind its column calls for.
            if (length == 0) {
                auto value = decode_lob_payload({}, column);
                if (!value) co_return std::unexpected(std::move(value.error()));
                values.push_back(std::move(*value));
                continue;
            }
            auto reply = co_await retrieve(session, pending.locator, pending.ordinal,
                                           static_cast<std::uint32_t>(length), deadline);
            if (!reply) co_return std::unexpected(std::move(reply.error()));
            auto current = read_current_length(*reply);
            if (!current) co_return std::unexpected(std::move(current.error()));
            // The second reply states the length again. It must equal the probed one, on which the
            // size limit was checked.
            if (*current != length) co_return std::unexpected(lob_protocol("LOB length changed during retrieval"));
            auto contents = read_lob_contents(*reply, length, column);
            if (!contents) co_return std::unexpected(std::move(contents.error()));
            // Decoding makes an owned value while the reply behind `contents` is still alive.
            auto value = decode_lob_payload(*contents, column);
            if (!value) co_return std::unexpected(std::move(value.error()));
            values.push_back(std::move(*value));
        }
        out.push_back(std::move(values));
    }
    co_return out;
}

asio::awaitable<Result<void>> release_pending_locators(SqlSession& session, TimePoint deadline) {
    if (!session.statement) co_return Result<void>{};
    // This reference is held across the awaits below, so the statement and its locator list must
    // stay in place until the coroutine ends.
    auto& entries = session.statement->locators.entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].flags & kReleaseAttempted)
            co_return std::unexpected(lob_protocol("LOB release already attempted; native cleanup cannot be replayed"));
        // Set before the request is sent: when the exchange fails, it is unknown whether the host
        // freed the locator, and the flag stops a second attempt.
        entries[i].flags |= kReleaseAttempted;
        auto reply = co_await exchange_request(session, free_lob_request(entries[i].locator), deadline);
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        if (auto diagnostic = wire::reply_diagnostic(*reply)) co_return std::unexpected(std::move(*diagnostic));
    }
    // Reached only when each entry was freed. After a failure the list stays as it is: if the
    // second of three fails, the first two are flagged, the third is not, and a later call is
    // refused at the first.
    entries.clear();
    co_return Result<void>{};
}

}  // namespace devoro::sql::lob
