/*
 * Binds an editor context to a database session and fetches the catalog pages that an analysis
 * asks for. bind_catalog_provider keeps a raw session pointer and two shared snapshots, so the
 * session must outlive the provider. run_catalog_lookups walks the needs in order, has
 * run_metadata_lookup fetch a page, projects it into rows and records it. The provider's stopped
 * flag carries over from one run to the next, and a snapshot that no longer holds turns the
 * lookups of the whole run into ContextStale. collect_catalog_items wraps the same run and also
 * hands back the raw items.
 */
#include "DEVORO/zezuz_provider/src/catalog_run.hpp"

#include <chrono>

namespace devoro::zezuz_provider {
namespace {

namespace asio = boost::asio;
namespace md = sql::metadata;
using analysis::CatalogNeed;
using analysis::StatementAnalysis;

// Names held for one schema listing. With the 128-row pages the tests show, 32 pages give 32 * 128
// = 4096 names, so both limits are reached together.
constexpr std::size_t kSchemaListingNames = 4096;
constexpr std::size_t kMaxPagesPerNeed = 32;
// Checked between pages, so a page already under way can run past it.
constexpr auto kSchemaListingTime = std::chrono::seconds(8);

// Folds A to Z and compares other bytes as they are, whatever the locale: "Ab1" equals "aB1". The
// size check comes first because the loop indexes b by the length of a.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool same_identity(const sql::SqlEnvironmentSnapshot& a, const sql::SqlEnvironmentSnapshot& b) {
    return a.peer == b.peer && equal_ignoring_ascii_case(a.identity, b.identity);
}

// Plain equality, without the case folding used for the identity; binding reports a difference
// here with a code of its own.
bool same_contents(const sql::SqlEnvironmentSnapshot& a, const sql::SqlEnvironmentSnapshot& b) {
    return a.naming == b.naming && a.current_schema == b.current_schema && a.current_library == b.current_library &&
           a.library_list == b.library_list;
}

bool bounded_identity_text(std::string_view text) {
    return !text.empty() && text.size() <= 256 && text.find('\0') == std::string_view::npos;
}

// The session can serve catalog work.
bool session_available(const sql::SqlSession& session) {
    return session.environment && session.environment->current && sql::aligned_and_idle(session);
}

// Both held snapshots are current and of the same identity.
bool snapshots_hold(const CatalogProvider& provider) {
    // A provider without snapshots has nothing to go stale. Where there are snapshots, the
    // dereferences below rely on bind_catalog_provider having tested both pointers for null.
    if (!provider.snapshots) return true;
    const auto& [context, bound] = *provider.snapshots;
    return context->current && bound->current && same_identity(*context, *bound);
}

// Goes through catalog_error so that receipts and client errors share one category mapping; the
// message made on the way is dropped.
sql::CatalogErrorCategory catalog_category(zezuz::ErrorCategory category) {
    return catalog_error(sql::new_zezuz_error(category, "")).category;
}

// Copies the fields and leaves the item whole, so run_metadata_lookup can still move it
// afterwards.
md::MetadataRecord record_of(const md::CatalogItem& item) {
    if (const auto* s = std::get_if<md::CatalogSchema>(&item))
        return md::SchemaRecord{s->name.sqlName, s->name.quotedSqlName, s->name.systemName};
    if (const auto* t = std::get_if<md::CatalogTable>(&item))
        return md::TableRecord{t->name.sqlName, t->name.quotedSqlName, t->name.systemName, t->schema.sqlName,
                               t->tableType};
    // std::get throws for another kind of item, so a new CatalogItem alternative needs its own
    // branch above.
    const auto& c = std::get<md::CatalogColumn>(item);
    return md::ColumnRecord{.name = c.name.sqlName,
                            .delimited_name = c.name.quotedSqlName,
                            .system_name = c.name.systemName,
                            .schema = c.schema.sqlName,
                            .table = c.table.sqlName,
                            .type_name = c.dataType,
                            .ordinal_position = c.ordinalPosition,
                            .length = c.lengthAttribute,
                            .numeric_precision = c.numericPrecision,
                            .numeric_scale = c.scale,
                            .nullable = c.nullable};
}

}  // namespace

std::expected<CatalogProvider, std::uint8_t> bind_catalog_provider(sql::SqlSession& session,
                                                                   const EditorContext& context) {
    // The order decides which code is returned when several tests fail, and it keeps the
    // dereferences valid: both environments are known to be non-null before they are compared.
    if (!context.snapshot || !context.snapshot->current) return std::unexpected(kBindContextStale);
    if (!session_available(session)) return std::unexpected(kBindSessionUnavailable);
    if (!same_identity(*context.snapshot, *session.environment)) return std::unexpected(kBindOtherSession);
    if (!same_contents(*context.snapshot, *session.environment)) return std::unexpected(kBindEnvironmentChanged);
    if (!bounded_identity_text(context.contextId) || !bounded_identity_text(context.contextRevision))
        return std::unexpected(kBindContextIdentity);
    CatalogProvider provider;
    provider.context = {context.contextId, context.contextRevision, context.settings};
    provider.session = &session;
    provider.snapshots = std::pair{context.snapshot, session.environment};
    return provider;
}

asio::awaitable<MetadataLookup> run_metadata_lookup(md::SqlMetadataRequest request, sql::SqlSession& session) {
    MetadataLookup lookup;
    auto& state = lookup.outcome.state;
    auto result = co_await md::run_metadata_request(session, std::move(request));
    // Read after the await, so that the state describes the session as the request left it.
    state.connection_usable = !session.retired && !session.incomplete_exchange();
    state.transaction_state = static_cast<std::uint8_t>(session.transaction_state);
    if (!result) {
        lookup.outcome.result = catalog_error(result.error());
        co_return lookup;
    }
    const auto& receipt = result->receipt;
    lookup.receipt = receipt;
    // A receipt without a page is a failure. If it names no category, Unknown is used, which
    // lookup_result_from_outcome turns into CloseRequired with the flag set, and that stops the
    // provider.
    if (!result->page) {
        lookup.outcome.result =
            sql::CatalogError{catalog_category(receipt.error_category.value_or(zezuz::ErrorCategory::Unknown)),
                              "catalog page failed at stage " + receipt.stage};
        co_return lookup;
    }
    // A page can arrive together with an error category. The projection then reads it from the
    // state and returns no rows for the page.
    if (receipt.error_category) state.recorded_failure = catalog_category(*receipt.error_category);
    md::MetadataPage page{.complete = result->page->complete, .continuation = result->page->continuation};
    for (const auto& item : result->page->items) page.rows.push_back(record_of(item));
    lookup.items = std::move(result->page->items);
    lookup.continuation = result->page->continuation;
    lookup.outcome.result = std::move(page);
    co_return lookup;
}

asio::awaitable<std::expected<CatalogLookups, ProviderInternalError>> run_catalog_lookups(
    CatalogProvider& provider, const StatementAnalysis& analysis) {
    CatalogLookups out;
    if (provider.stopped) {
        out.not_run = NotRunReason::Stopped;
        co_return out;
    }
    auto& session = *provider.session;
    // The environment is compared by pointer, so a new snapshot with equal contents still refuses
    // the run.
    if (provider.snapshots && (!session_available(session) || session.environment != provider.snapshots->second ||
                               !snapshots_hold(provider))) {
        out.not_run = NotRunReason::SessionUnavailable;
        co_return out;
    }
    if (analysis.context_id != provider.context.contextId ||
        analysis.context_revision != provider.context.contextRevision) {
        out.not_run = NotRunReason::OtherContext;
        co_return out;
    }

    for (std::size_t index = 0; index < analysis.needs.size(); ++index) {
        const CatalogNeed& need = analysis.needs[index];
        if (!snapshots_hold(provider)) {
            out.established = false;
            break;
        }
        // Once stopped, the remaining needs still get a result but no page record, which keeps one
        // lookup per need.
        if (provider.stopped) {
            auto skipped = empty_lookup_result(analysis, need, LookupStatus::CloseRequired);
            if (!skipped) co_return std::unexpected(skipped.error());
            out.lookups.push_back(std::move(*skipped));
            continue;
        }
        // Continuations are followed just for this case; other needs, and runs with a collector,
        // take a single page.
        const bool schema_listing =
            !provider.collector && analysis.schema_names && std::holds_alternative<analysis::SchemaNeed>(need);
        const auto started = session.clock->now();
        auto request = metadata_request_for_need(need);
        // Asks for no more than the bound below accepts: with a limit of 16, a page of 128 rows
        // would be refused.
        if (provider.collector) request.page_size = static_cast<std::uint32_t>(provider.collector_limit);
        const std::size_t bound = provider.collector ? provider.collector_limit
                                  : schema_listing   ? kSchemaListingNames
                                                     : catalog_lookup::kLookupRowLimit;
        std::vector<CatalogRow> names;
        std::size_t pages = 0;
        for (;;) {
            if (!snapshots_hold(provider)) {
                out.established = false;
                break;
            }
            // Set before the await and cleared by a projection without the flag. If the coroutine
            // ends in between, by an exception or a projection error, the provider stays stopped.
            provider.stopped = true;
            auto page = co_await run_metadata_lookup(request, session);
            auto projected = lookup_result_from_outcome(analysis, need, page.outcome, false);
            if (!projected) co_return std::unexpected(projected.error());
            provider.stopped = projected->flag;
            CatalogLookupRecord record{.need_index = index, .projection_failed = projected->code.has_value()};
            if (page.receipt) {
                record.error_category = page.receipt->error_category;
                record.outcome = page.receipt->outcome;
                record.cleanup = page.receipt->cleanup;
                record.close_required = page.receipt->close_required;
                record.stage = page.receipt->stage;
            }
            out.records.push_back(record);
            ++pages;
            auto& result = projected->result;
            // Relies on the order of LookupStatus. A failed page replaces the listing so far: if
            // page 3 fails, the names of pages 1 and 2 are not returned.
            if (result.status < LookupStatus::Complete) {
                out.lookups.push_back(std::move(result));
                break;
            }
            // The result takes over the names of the pages so far, so the last one pushed holds
            // the full list and the row check covers the pages together.
            for (auto& row : result.rows) names.push_back(std::move(row));
            result.rows = names;
            if (!catalog_lookup::validate_lookup_rows(result, bound)) {
                // The record was already copied into the list, so the change must go to that copy.
                out.records.back().projection_failed = true;
                provider.stopped = true;
                auto refused = empty_lookup_result(analysis, need, LookupStatus::CloseRequired);
                if (!refused) co_return std::unexpected(refused.error());
                out.lookups.push_back(std::move(*refused));
                break;
            }
            if (provider.collector)
                for (auto& item : page.items) provider.collector->push_back(std::move(item));
            // A listing cut short by a limit keeps the status of its last page and so is not
            // reported as Complete.
            const bool more = schema_listing && result.status != LookupStatus::Complete && page.continuation &&
                              pages < kMaxPagesPerNeed && session.clock->now() - started < kSchemaListingTime;
            if (!more) {
                out.lookups.push_back(std::move(result));
                break;
            }
            request.continuation = page.continuation;
        }
        if (!out.established) break;
        // Catches a change during the last page of this need; after the last need no other test
        // would see it.
        if (pages > 0 && !snapshots_hold(provider)) {
            out.established = false;
            break;
        }
    }
    out.stopped = provider.stopped;
    if (!out.established) {
        // Results gathered before the change are dropped as well, while the page records are kept.
        out.lookups.clear();
        for (const auto& need : analysis.needs) {
            auto stale = empty_lookup_result(analysis, need, LookupStatus::ContextStale);
            if (!stale) co_return std::unexpected(stale.error());
            out.lookups.push_back(std::move(*stale));
        }
    }
    co_return out;
}

asio::awaitable<std::expected<std::pair<CatalogLookups, std::vector<md::CatalogItem>>, ProviderInternalError>>
collect_catalog_items(CatalogProvider& provider, const StatementAnalysis& analysis, bool narrow) {
    provider.collector.emplace();
    provider.collector_limit = narrow ? 16 : 128;
    auto run = co_await run_catalog_lookups(provider, analysis);
    auto items = std::move(*provider.collector);
    // Reset before the error check, so that a failed run does not leave later runs collecting.
    provider.collector.reset();
    if (!run) co_return std::unexpected(run.error());
    if (run->not_run) items.clear();
    co_return std::pair{std::move(*run), std::move(items)};
}

}  // namespace devoro::zezuz_provider
