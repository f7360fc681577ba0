/*
 * Decides whether a result layout with LOB columns may be used, moves fetched cells into plain SQL
 * values and clears a statement's locator entries. The two coroutines work on memory alone and
 * finish without suspending.
 */
#include "DEVORO/database/src/sql/query/lob_seam.hpp"

#include <fmt/format.h>
#include <algorithm>

namespace devoro::sql::lob {

Result<void> admit_lob_result(const query_wire::SqlDescriptorSet& result, bool manual_commitment) {
    // Tests dataType, so XML and LOB columns without a locator count too, whereas the locator
    // count below goes by nativeType.
    const bool has_lob = std::ranges::any_of(result.columns, [](const SqlColumnDescriptor& c) {
        return c.dataType == SqlType::clob || c.dataType == SqlType::dbclob || c.dataType == SqlType::xml ||
               c.dataType == SqlType::blob;
    });
    if (has_lob && manual_commitment)
        return std::unexpected(new_zezuz_error(ErrorCategory::Unsupported, "LOB results require NoCommitment"));
    const auto locators = static_cast<std::size_t>(std::ranges::count_if(
        result.columns, [](const SqlColumnDescriptor& c) { return is_locator_type(c.nativeType); }));
    // Eight locator columns pass and nine are refused, whatever the commitment mode.
    if (locators > kMaxLocatorColumns)
        return std::unexpected(
            new_zezuz_error(ErrorCategory::Data,
                            fmt::format("LOB result exceeds the bounded SQL profile: LocatorColumns {{ actual: {}, "
                                        "maximum: {} }}",
                                        locators, kMaxLocatorColumns)));
    return {};
}

bool has_locator_column(const query_wire::SqlDescriptorSet& result) {
    return std::ranges::any_of(result.columns,
                               [](const SqlColumnDescriptor& c) { return is_locator_type(c.nativeType); });
}

boost::asio::awaitable<Result<std::vector<std::vector<SqlValue>>>> materialize_rows(SqlSession&,
                                                                                    std::vector<SqlRow> rows,
                                                                                    TimePoint) {
    std::vector<std::vector<SqlValue>> out;
    out.reserve(rows.size());
    for (auto& row : rows) {
        std::vector<SqlValue> values;
        values.reserve(row.size());
        for (auto& cell : row) {
            // The first cell that does not hold an SqlValue fails the whole call, and the rows
            // converted so far are dropped with it. Cells are moved, not copied, so the rows
            // passed in are used up.
            if (!std::holds_alternative<SqlValue>(cell))
                co_return std::unexpected(
                    new_zezuz_error(ErrorCategory::Unsupported, "LOB locator requires an owned result"));
            values.push_back(std::move(std::get<SqlValue>(cell)));
        }
        out.push_back(std::move(values));
    }
    co_return out;
}

boost::asio::awaitable<Result<void>> release_pending_locators(SqlSession& session, TimePoint) {
    // A session without a statement has nothing to clear and still succeeds, so callers need no
    // check of their own.
    if (session.statement) session.statement->locators.entries.clear();
    co_return Result<void>{};
}

}  // namespace devoro::sql::lob
