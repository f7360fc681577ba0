#pragma once
// The copy session of `voduzo-mount --library-copy`: one conversation, either
// a browse of the destination host's QSYS root or one library, or a preview
// that the driver executes, cancels or closes. While a copy runs the session
// relays its progress, answers further requests and ends with the result.

#include "mount/src/library_copy/requests.hpp"
#include "mount/src/tool_lines/request_lines.hpp"

#include "rudiv/src/enrichment/listing_item.hpp"
#include "rudiv/src/transfer/copy.hpp"

#include "ZEZUZ/src/connection/tls.hpp"

#include "base/async/clock.hpp"
#include "base/async/notify.hpp"
#include "base/error.hpp"
#include "base/secure_buffer.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace voduzo::library_copy {

using RequestQueue = tool_lines::RequestQueue<tool_lines::QueuedRequest<Input>>;

// What the tool mode hands the session. The passwords are the session's own;
// their storage is wiped when the session lets them go.
struct SessionConfig {
    RequestQueue* requests = nullptr;
    // Poked by the reader for every item it queues and when it stops.
    base::async::Notify* arrivals = nullptr;
    tool_lines::MessageWriter* writer = nullptr;
    zezuz::connection::ServicePorts ports;
    std::string source_host;
    std::string source_user;
    base::SecureString source_password;
    std::string destination_host;
    std::string destination_user;
    base::SecureString destination_password;
    std::uint32_t mount_id = 0;
    std::string source_path;
    std::optional<std::string> ticket;
    base::async::Clock* clock = &base::async::steady_clock();
};

base::async::Awaitable<base::Result<void>> run_session(SessionConfig config);

// The copy-container entry of one listing entry of `browsed_path`: a library,
// or a source file; nothing for anything else.
std::optional<boost::json::object> container_entry(const rudiv::enrichment::ListingItem& item,
                                                   std::string_view browsed_path);

// Whether a browse path (native form) is the QSYS root or one library in it.
bool browsable_path(std::string_view native_path);

}  // namespace voduzo::library_copy
