/*
 * Runs one catalog page from the request checks to the JSON outcome. run_metadata_request resolves
 * the continuation, builds the statement and hands it to collect_metadata_page, which prepares,
 * executes, fetches and decodes while writing its progress straight into the receipt's stage. That
 * stage later selects the unsupported reason in the JSON. Cleanup comes before the page is built,
 * because a continuation is stored only when the session can stay open. The session carries the
 * state shared between calls: its held continuation, its environment snapshot and its correlation
 * id.
 */
#include "DEVORO/database/src/sql/metadata/pages.hpp"

#include "DEVORO/database/src/sql/query/identity.hpp"
#include "DEVORO/database/src/sql/query/query.hpp"

#include <boost/json/serialize.hpp>

namespace devoro::sql::metadata {
namespace {

namespace asio = boost::asio;
using Rows = std::vector<std::vector<SqlValue>>;

ZezuzError error_of(ErrorCategory category, std::string_view text) {
    return new_zezuz_error(category, std::string(text));
}

// Asked twice in a run: before the work to refuse a busy session, and after cleanup to decide
// whether the session must be closed. A pending cursor close counts even when no statement is
// held.
bool holds_resources(const SqlSession& session) {
    return session.statement || session.cursor_close_pending || session.statement_created ||
           session.parameter_descriptor_created;
}

// Meaningful only for a receipt whose category is Unsupported; outcome_to_json checks that first.
// An unsupported descriptor wins over the stage, while any other descriptor failure falls through
// to it. The last return covers the "publication" stage set when the outcome is too large.
std::string_view unsupported_reason(const SqlMetadataReceipt& receipt) {
    if (receipt.descriptor_failure &&
        std::holds_alternative<query_wire::SqlUnsupportedDescriptor>(*receipt.descriptor_failure))
        return "scalar_descriptor";
    if (receipt.stage == "fetch") return "fetch_profile_or_budget";
    if (receipt.stage == "decode") return "catalog_row_profile";
    if (receipt.stage == "prepare") return "prepare_profile";
    if (receipt.stage == "execute") return "binding_or_open_profile";
    return "publication_budget";
}

}  // namespace

// The order decides which error a caller sees: a retired session reports that before anything
// else, and an unfinished exchange is reported before leftover resources.
Result<void> check_metadata_session(const SqlSession& session) {
    if (session.retired) return std::unexpected(error_of(ErrorCategory::Connection, kRetiredSession));
    if (session.manual_commitment && !session.mode_declared)
        return std::unexpected(
            error_of(ErrorCategory::Unsupported, "metadata requires an explicit NoCommitment session"));
    if (auto usable = query::check_statement_session(session); !usable) return usable;
    if (session.incomplete_exchange())
        return std::unexpected(error_of(ErrorCategory::Connection, "metadata session is not aligned; close it"));
    if (holds_resources(session))
        return std::unexpected(
            error_of(ErrorCategory::Conflict, "metadata requires an idle session with no owned SQL resources"));
    return {};
}

asio::awaitable<Result<void>> collect_metadata_page(SqlSession& session, std::string_view text,
                                                    std::vector<SqlValue> parameters, std::size_t row_limit,
                                                    const MetadataRowDecoder& decoder, std::string& stage,
                                                    bool& acknowledged) {
    stage = "prepare";
    auto handle = co_await query::prepare_query(
        session, text,
        query::SqlQueryLimits{.rows = row_limit, .bytes = kCollectionBytes, .lifetime = session.timeout});
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    stage = "execute";
    auto open = co_await query::execute_query(session, handle->identity, std::move(parameters));
    if (!open) co_return std::unexpected(std::move(open.error()));
    Rows rows;
    bool ended = false;
    // With a limit of 51, a first fetch of 20 rows makes the next one ask for 31. The loop stops
    // at the limit or at the end of data, whichever comes first.
    while (rows.size() < row_limit && !ended) {
        stage = "fetch";
        // Cleared before each fetch so that an earlier answer cannot stand in for one that failed.
        // A decode error leaves it true, since the last fetch was answered.
        acknowledged = false;
        auto page =
            co_await query::fetch_page(session, open->cursor_identity, row_limit - rows.size(), kCollectionBytes);
        if (!page) co_return std::unexpected(std::move(page.error()));
        acknowledged = true;
        for (auto& row : page->rows) rows.push_back(std::move(row));
        ended = page->endOfData;
        // A limit reported while rows are still wanted ends the whole collection instead of
        // fetching again. Reaching the row limit itself is normal and passes.
        if (!ended && page->limitReached != PageLimit::None && rows.size() < row_limit)
            co_return std::unexpected(error_of(ErrorCategory::Unsupported,
                                               "metadata collection byte bound reached; no partial page published"));
    }
    stage = "decode";
    auto decoded = decoder(rows);
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    // The loop ends without end of data only when enough rows were collected, so this catches a
    // decoder that reports fewer rows than it was given.
    if (*decoded < row_limit && !ended)
        co_return std::unexpected(error_of(ErrorCategory::Data, "metadata completeness was not established"));
    stage = "complete";
    co_return Result<void>{};
}

asio::awaitable<Result<SqlMetadataResult>> run_metadata_request(SqlSession& session, SqlMetadataRequest request) {
    if (auto ok = check_metadata_request(request); !ok) co_return std::unexpected(std::move(ok.error()));
    if (auto ok = check_metadata_session(session); !ok) co_return std::unexpected(std::move(ok.error()));
    // The token is taken out of the request, so the copy kept for the next page carries none.
    const std::optional<std::string> token = std::exchange(request.continuation, std::nullopt);
    std::optional<SqlValue> after;
    if (!token) {
        session.metadata_continuation.reset();
    } else {
        const auto& held = session.metadata_continuation;
        if (!held) co_return std::unexpected(error_of(ErrorCategory::InvalidInput, "stale metadata continuation"));
        // A wrong token or changed request is refused before the held continuation is taken, so
        // that one stays usable.
        if (held->token != *token || !same_metadata_request(held->request, request))
            co_return std::unexpected(
                error_of(ErrorCategory::InvalidInput, "foreign or changed metadata continuation"));
        // Taken before the expiry and correlation checks, so a continuation that fails them is
        // used up as well. From here `held` refers to a null pointer; only `taken` may be read.
        const auto taken = std::exchange(session.metadata_continuation, nullptr);
        if (session.correlation_id != taken->correlation || session.clock->now() >= taken->expires)
            co_return std::unexpected(
                error_of(ErrorCategory::InvalidInput, "metadata continuation expired or session context changed"));
        after = taken->key;
    }
    // Drawn before the statement is prepared; it becomes the continuation token if more rows
    // follow.
    auto identity = query::next_sql_identity(session, query::kMetadataKind);
    if (!identity) co_return std::unexpected(std::move(identity.error()));

    std::shared_ptr<SqlEnvironmentSnapshot> kept;
    if (session.environment && session.environment->current) {
        kept = session.environment;
        kept->current = false;
    }
    auto query = catalog_query_text(request, after);
    // One row beyond the page shows whether more exist: page size 50 asks for 51.
    const std::size_t row_limit = static_cast<std::size_t>(request.page_size) + 1;
    std::vector<CatalogRow> decoded;
    const MetadataRowDecoder decoder = [&](const Rows& rows) -> Result<std::size_t> {
        auto r = query_catalog_tables(request, rows, after);
        if (!r) return std::unexpected(std::move(r.error()));
        decoded = std::move(*r);
        return decoded.size();
    };
    SqlMetadataResult result;
    auto& receipt = result.receipt;
    const std::uint32_t correlation = session.correlation_id;
    const TimePoint deadline = session.operation_deadline();
    bool acknowledged = false;
    auto work = co_await collect_metadata_page(session, query.sql, std::move(query.parameters), row_limit, decoder,
                                               receipt.stage, acknowledged);
    // Any failure seen at or after the deadline retires the session, whatever its text. Work that
    // succeeded late is kept.
    if (!work && (work.error().display() == kDeadlineExpired || session.clock->now() >= deadline)) {
        retire_session(session);
        work = std::unexpected(error_of(ErrorCategory::Connection, "metadata work deadline expired; outcome unknown"));
    }
    if (!work) record_step_error(receipt, work.error());
    record_step_outcome(receipt, session, correlation, work || acknowledged);
    // The release runs only on an aligned session; otherwise the receipt just states what is left.
    if (session.retired || session.incomplete_exchange()) {
        receipt.cleanup = session_cleanup_states(session);
    } else {
        receipt.cleanup = co_await query::release_statement(session);
    }
    // Computed after the release, so resources it could not free force a close.
    receipt.close_required = session.retired || session.incomplete_exchange() || holds_resources(session);
    // The page is still returned in this case, but without a continuation.
    if (work && receipt.close_required) {
        receipt.stage = "cleanup";
        receipt.error_category = ErrorCategory::Connection;
    }
    if (work) {
        SqlMetadataPage page;
        page.complete = decoded.size() <= request.page_size;
        if (!page.complete) {
            // Drops the extra row, so the key comes from the last published item: with 51 rows,
            // the 50th. The next page then starts with the dropped row.
            decoded.resize(request.page_size);
            if (!receipt.close_required) {
                auto held = std::make_shared<MetadataContinuation>();
                held->key = decoded.back().key;
                held->expires = session.clock->now() + kContinuationLifetime;
                held->request = request;
                held->token = *identity;
                held->correlation = session.correlation_id;
                session.metadata_continuation = std::move(held);
                page.continuation = *identity;
            }
        }
        page.items = page_items(std::move(decoded));
        result.page = std::move(page);
        // Measures the whole outcome, receipt included; exactly 1,048,576 bytes still passes. The
        // continuation goes too, because its token was only in the dropped page.
        if (boost::json::serialize(outcome_to_json(result)).size() > kMaxPublishedPage) {
            result.page.reset();
            receipt.stage = "publication";
            receipt.error_category = ErrorCategory::Unsupported;
            session.metadata_continuation.reset();
        }
    }
    // The statement operations let go of the session's environment when they
    // open and fetch; a clean catalog page changes nothing of it, so the kept
    // snapshot goes back to the session unless a newer one took its place.
    if (kept && !receipt.close_required && (!session.environment || session.environment == kept)) {
        session.environment = kept;
        kept->current = true;
    }
    co_return result;
}

boost::json::object page_to_json(const SqlMetadataPage& page) {
    boost::json::object o;
    o["complete"] = page.complete;
    o["continuation"] = page.continuation ? boost::json::value(*page.continuation) : boost::json::value(nullptr);
    o["excludedSchemas"] = boost::json::array{"QTEMP", "SESSION"};
    o["items"] = items_to_json(page.items);
    o["scope"] = "catalogVisible";
    return o;
}

boost::json::object outcome_to_json(const SqlMetadataResult& result) {
    const auto& r = result.receipt;
    boost::json::object o;
    receipt_fields_to_json(r, o);
    o["closeRequired"] = r.close_required;
    o["page"] = result.page ? boost::json::value(page_to_json(*result.page)) : boost::json::value(nullptr);
    o["unsupportedReason"] = r.error_category == ErrorCategory::Unsupported ? boost::json::value(unsupported_reason(r))
                                                                            : boost::json::value(nullptr);
    return sorted_members(o);
}

}  // namespace devoro::sql::metadata
