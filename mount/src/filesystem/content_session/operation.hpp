#pragma once
// The host work of one content-session request on the session's connection
// pair: which host operations each kind runs, the checks made before any host
// traffic, and the answer. No lock, no state between requests: the content
// session lends the pair to one request at a time and bounds it with its
// time-out (an abandoned operation leaves the pair to be discarded).

#include "mount/src/filesystem/content_session/request.hpp"

#include "rudiv/src/enrichment/listing_item.hpp"
#include "rudiv/src/ifs/session.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"

#include "base/async/clock.hpp"
#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace voduzo::filesystem::content_session {

// The connection pair of a content session: always a file session, a command
// session when the pair was opened with one.
struct ConnectionPair {
    rudiv::ifs::FileServiceSession& file;
    rudiv::qsys::CommandSession* command = nullptr;
};

struct DirectoryAnswer {
    std::vector<rudiv::ifs::AttributeEntry> entries;
};
struct QsysListingAnswer {
    // Without previous details every entry; with them the entries that are
    // new or differ from the previous entry of their name, in listing order.
    std::vector<std::shared_ptr<const rudiv::enrichment::ListingItem>> entries;
    std::vector<std::string> removed_names;
    std::vector<std::string> warnings;
    base::async::Duration queue_wait{};
    base::async::Duration remote_elapsed{};
};
// The listing equals the previous one, entry by entry.
struct QsysListingUnchanged {
    base::async::Duration queue_wait{};
    base::async::Duration remote_elapsed{};
};
struct BytesAnswer {
    std::vector<std::uint8_t> bytes;
};
struct OpenedAnswer {
    std::uint32_t handle = 0;
};
struct DoneAnswer {};
// The file changed while it was read for the cache.
struct ChangedAnswer {};

using ContentResponse = std::variant<DirectoryAnswer, QsysListingAnswer, QsysListingUnchanged, BytesAnswer,
                                     OpenedAnswer, DoneAnswer, ChangedAnswer>;

// Errors of the host clients stay ZezuzError values inside the box.
// `remote_start` is when the session started the remote work; `clock` (never
// running backwards) measures the listing time from it.
boost::asio::awaitable<base::Result<ContentResponse>> run_session_operation(
    ConnectionPair pair, const ContentRequest& request, base::async::Duration queue_wait,
    base::async::TimePoint remote_start, base::async::Clock& clock = base::async::steady_clock());

}  // namespace voduzo::filesystem::content_session
