#pragma once
// Reading the whole text of a source member (or of any entry the drive
// serves as one buffered view) as UTF-8: through the dedicated source
// session when the mount runs one, else on the main command/file pair. The
// whole text is what an open member's reads and writes work on; the mount
// never edits it.
//
// Both roads are bounded by the time without progress, not by the length of
// the transfer: a member of up to 64 MiB from a slow host is read to its end,
// while a host that sends nothing for the idle budget is given up (on the
// main pair that counts as a lost connection; the source session discards
// its own connection).
//
// buffered_remote_content is the synchronous look-up-or-fill used when a
// member is opened: concurrent first readers of one version share one host
// read through the buffered content cache's fill under way.

#include "mount/src/filesystem/cache/content_cache.hpp"
#include "mount/src/filesystem/content_session/consistency_gate.hpp"
#include "mount/src/filesystem/content_session/session.hpp"
#include "mount/src/filesystem/entry_metadata.hpp"
#include "mount/src/filesystem/errors/failure.hpp"
#include "mount/src/filesystem/sessions/metadata_pair.hpp"

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace voduzo::filesystem::source::read {

using errors::NtStatus;

inline constexpr std::string_view kSourceReadLogTarget = "voduzo::filesystem::source::read";

// What the member reads use of the drive context.
struct SourceReadContext {
    // The dedicated source session; null when the mount runs none.
    std::shared_ptr<content_session::ContentSession> source_session;
    sessions::MetadataPair& metadata;
    std::uint64_t max_file_size = 0;
    errors::ConnectionLossReport& loss;
    base::async::Clock& clock;
    std::shared_ptr<cache::ContentCache> caches;
    content_session::ConsistencyGate& gate;
    // The runtime the synchronous callers block on (never from its own threads).
    base::async::Runtime& runtime;
    // The longest time a whole-text read on the main pair may go without a byte.
    base::async::Duration idle_budget = content_session::kTransferIdleTimeout;
};

// The member's whole text, or the status of the failure. Asynchronous.
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, NtStatus>> read_member_content(
    SourceReadContext& context, std::string path);

// The same for a caller on a thread outside the runtime (blocks it).
std::expected<std::vector<std::uint8_t>, NtStatus> read_member_text(SourceReadContext& context, std::string path);

// The text of the version `metadata` describes: from the buffered content
// cache, by joining a fill under way, or read (and kept when the cache
// accepts it). Called from a thread outside the runtime; holds the read side
// of the consistency gate throughout.
std::expected<cache::SharedBytes, NtStatus> buffered_remote_content(SourceReadContext& context, const std::string& path,
                                                                    const EntryMetadata& metadata);

}  // namespace voduzo::filesystem::source::read
