#pragma once
// The drive's ordinary range read: exactly the bytes of one range of a file
// (an IFS file or a source member's text), fetched from the host through the
// dedicated content session when the mount has one, else through the metadata
// session pair. Concurrent identical reads share one host read.

#include "mount/src/filesystem/errors/failure.hpp"
#include "mount/src/filesystem/range_reads/in_flight.hpp"
#include "mount/src/filesystem/sessions/metadata_pair.hpp"

#include "base/async/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace voduzo::filesystem::range_reads {

inline constexpr std::string_view kReadLogTarget = "voduzo::filesystem::ifs::read";

// A hold on the read side of the content consistency gate; empty when the
// mount runs no session that the gate covers.
using ReadGuard = std::shared_ptr<void>;

// What a range read uses of the drive context.
struct RangeReadContext {
    InFlightRangeReads& in_flight;
    sessions::MetadataPair& metadata;
    std::uint64_t size_limit = 0;
    errors::ConnectionLossReport& loss;
    base::async::Clock& clock = base::async::steady_clock();
    // The bound of a read on the main pair: one that runs past it counts as
    // a lost connection. Zero: unbounded.
    base::async::Duration main_pair_bound{};
    // Empty: no gate to take.
    std::function<boost::asio::awaitable<ReadGuard>()> acquire_read_gate;
    // The dedicated content session's "range" request; empty: no such session.
    std::function<boost::asio::awaitable<RangeResult>(RangeKey)> submit_range;
};

// The bytes (fewer than `length` at the end of the file) or the status the
// read fails with.
boost::asio::awaitable<RangeResult> read_range(RangeReadContext& context, std::string path, std::uint64_t offset,
                                               std::uint32_t length);

}  // namespace voduzo::filesystem::range_reads
