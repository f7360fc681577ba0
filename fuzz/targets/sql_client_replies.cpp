// Replies of the database server as the SQL client reads them (DEVORO): the
// reply header, template and sections, the SQLCA and message text, result
// and marker descriptors in the Original, Extended and SuperExtended forms,
// result rows, inline LOBs and LOB retrieve replies. The frame names its own
// correlation, handle and function, so every frame reaches the sections. What
// is checked besides crashes: rows decoded into the storage of the previous
// input's rows equal rows decoded afresh, and the JSON size counted while
// decoding is the length of the serialized page.

#include "DEVORO/database/src/sql/lob/lob.hpp"
#include "DEVORO/database/src/sql/query_wire/descriptors.hpp"
#include "DEVORO/database/src/sql/query_wire/rows.hpp"
#include "DEVORO/database/src/sql/wire/wire.hpp"
#include "fuzz/support/check.hpp"

#include "base/bytes.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <variant>

namespace sql = devoro::sql;
namespace wire = devoro::sql::wire;
namespace query_wire = devoro::sql::query_wire;

namespace {

// Rows kept from input to input: each decoding reuses what the last one left.
std::vector<std::vector<sql::SqlValue>>& kept_rows() {
    static auto* rows = new std::vector<std::vector<sql::SqlValue>>();
    return *rows;
}

void check_rows(const query_wire::SqlDescriptorSet& set, const wire::SqlReply& reply) {
    sql::PendingLocatorList locators;
    auto fresh = query_wire::decode_result_data(set, reply, 256, locators);
    auto& rows = kept_rows();
    auto into = query_wire::decode_rows_into(set, reply, 256, rows);
    const bool locator_columns =
        std::ranges::any_of(set.columns, [](const auto& c) { return sql::lob::is_locator_type(c.nativeType); });
    if (!fresh || locator_columns) {
        if (!into) rows.clear();
        return;
    }
    FUZZ_CHECK(into.has_value(), "rows decoded in place refused what a fresh decoding took: " + into.error().display());
    FUZZ_CHECK(rows.size() == fresh->size(), "rows decoded in place differ in number");
    sql::SqlResultPage page{.endOfData = reply.return_code == 100};
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::vector<sql::SqlValue> row;
        for (auto& cell : (*fresh)[r]) row.push_back(std::get<sql::SqlValue>(cell));
        FUZZ_CHECK(row == rows[r], "a row decoded in place differs from the same row decoded afresh");
        page.rows.push_back(std::move(row));
    }
    const auto serialized = boost::json::serialize(sql::types::page_to_json(page)).size();
    FUZZ_CHECK(sql::types::page_json_size(page.endOfData, page.limitReached, rows.size(), *into) == serialized,
               "the page size counted while decoding differs from the serialized page");
}

void check_lob_retrieve(const wire::SqlReply& reply, const query_wire::SqlDescriptorSet* set) {
    (void)sql::lob::read_current_length(reply);
    sql::SqlColumnDescriptor blob{.byteLength = 4, .nativeType = 960, .ccsid = 65535, .dataType = sql::SqlType::blob};
    sql::SqlColumnDescriptor clob{.byteLength = 4, .nativeType = 964, .ccsid = 1208, .dataType = sql::SqlType::clob};
    sql::SqlColumnDescriptor dbclob{
        .byteLength = 4, .nativeType = 968, .ccsid = 13488, .dataType = sql::SqlType::dbclob};
    std::vector<const sql::SqlColumnDescriptor*> columns = {&blob, &clob, &dbclob};
    if (set)
        for (const auto& c : set->columns) columns.push_back(&c);
    for (const auto* column : columns) {
        for (std::uint64_t requested : {std::uint64_t{0}, std::uint64_t{16}, std::uint64_t{16'384}}) {
            auto contents = sql::lob::read_lob_contents(reply, requested, *column);
            if (contents) (void)sql::lob::decode_lob_payload(*contents, *column);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto frame = fuzz::as_bytes(data, size);
    wire::ReplyExpectation expected;
    if (size >= 16) expected.correlation = *base::load_u32_at(frame, 12);
    if (size >= 34) {
        expected.handle = *base::load_u16_at(frame, 28);
        expected.request_id = *base::load_u16_at(frame, 30);
    }
    expected.extended_profile = size % 2 == 1;
    auto reply = wire::parse_reply(frame, expected);
    if (!reply) return 0;
    wire::attach_error_message_text(*reply);
    (void)wire::reply_diagnostic(*reply);
    (void)wire::check_general_status(*reply, true);
    (void)wire::check_general_status(*reply, false);
    (void)sql::reply_marks_end_of_data(wire::diagnostic_of(*reply));
    (void)query_wire::check_nonquery_columns(*reply, 37);

    std::optional<query_wire::SqlDescriptorSet> result;
    for (const bool markers : {false, true}) {
        for (const bool call : {false, true}) {
            if (call && !markers) continue;
            query_wire::DescriptorDecodeProgress progress;
            auto set = query_wire::decode_descriptors(*reply, markers, 37, true, call, progress);
            if (!set || !*set) continue;
            FUZZ_CHECK((*set)->columns.size() <= query_wire::kMaxColumns, "more columns than the profile allows");
            if (!markers) result = **set;
            (void)query_wire::extended_marker_format(**set);
        }
    }
    if (result) check_rows(*result, *reply);
    check_lob_retrieve(*reply, result ? &*result : nullptr);
    return 0;
}
