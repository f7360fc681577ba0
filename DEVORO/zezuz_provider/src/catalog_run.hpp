#pragma once
// Runs the catalog lookups an analysis declared against the host catalog
// through the editor session's database session, one need after the other:
// one outcome per need and one record per page fetched. A provider binds one
// editor request to the session and the editor context it was made for; it
// never looks up a need the analysis did not declare, never repeats a page
// whose outcome is unknown, and stops all host work of a run once a lookup
// left the session uncertain.

#include "DEVORO/zezuz_provider/src/zezuz_provider.hpp"

#include "DEVORO/database/src/sql/environment/readback.hpp"
#include "DEVORO/database/src/sql/metadata/pages.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace devoro::zezuz_provider {

using SnapshotPtr = std::shared_ptr<sql::SqlEnvironmentSnapshot>;

// The current context of an editor session: its identity, the environment
// settings it was made with, and the environment it was analysed under.
struct EditorContext {
    std::string contextId;
    std::string contextRevision;
    std::optional<sql::environment::SqlEnvironmentSettings> settings;
    SnapshotPtr snapshot;
};

struct ContextIdentity {
    std::string contextId;
    std::string contextRevision;
    std::optional<sql::environment::SqlEnvironmentSettings> settings;
};

struct CatalogProvider {
    ContextIdentity context;
    std::optional<std::vector<sql::metadata::CatalogItem>> collector;
    std::size_t collector_limit = 128;
    bool stopped = false;
    sql::SqlSession* session = nullptr;
    // The context's snapshot and the one the session held when bound.
    std::optional<std::pair<SnapshotPtr, SnapshotPtr>> snapshots;
};

// One page fetched for a need.
struct CatalogLookupRecord {
    bool host_page = true;
    std::optional<zezuz::ErrorCategory> error_category;
    sql::SqlRequestOutcome outcome = sql::SqlRequestOutcome::NotSent;
    sql::SqlStatementClose cleanup;
    bool close_required = false;
    std::string stage;
    std::size_t need_index = 0;
    bool projection_failed = false;
};

// Why a run did no work.
enum class NotRunReason : std::uint8_t { OtherContext = 0, Stopped = 1, SessionUnavailable = 2 };

struct CatalogLookups {
    std::optional<NotRunReason> not_run;
    std::vector<CatalogLookupResult> lookups;
    std::vector<CatalogLookupRecord> records;
    bool stopped = false;
    bool established = true;
};

// The refusal codes of binding.
inline constexpr std::uint8_t kBindContextIdentity = 0;
inline constexpr std::uint8_t kBindSessionUnavailable = 2;
inline constexpr std::uint8_t kBindContextStale = 3;
inline constexpr std::uint8_t kBindEnvironmentChanged = 4;
inline constexpr std::uint8_t kBindOtherSession = 5;

std::expected<CatalogProvider, std::uint8_t> bind_catalog_provider(sql::SqlSession& session,
                                                                   const EditorContext& context);

// One page of a need's listing: the outcome the projection reads, the
// receipt of the page and its items.
struct MetadataLookup {
    sql::metadata::CatalogLookupOutcome outcome;
    std::optional<sql::metadata::SqlMetadataReceipt> receipt;
    std::vector<sql::metadata::CatalogItem> items;
    std::optional<std::string> continuation;
};
boost::asio::awaitable<MetadataLookup> run_metadata_lookup(sql::metadata::SqlMetadataRequest request,
                                                           sql::SqlSession& session);

boost::asio::awaitable<std::expected<CatalogLookups, ProviderInternalError>> run_catalog_lookups(
    CatalogProvider& provider, const analysis::StatementAnalysis& analysis);

// Runs the lookups with the provider collecting the items of every accepted
// page (at most 16 with `narrow`, else 128).
boost::asio::awaitable<
    std::expected<std::pair<CatalogLookups, std::vector<sql::metadata::CatalogItem>>, ProviderInternalError>>
collect_catalog_items(CatalogProvider& provider, const analysis::StatementAnalysis& analysis, bool narrow);

}  // namespace devoro::zezuz_provider
