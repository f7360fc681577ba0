#pragma once
// The metadata pipe: a local tool asks the running mount what ZID i object,
// source file or member a drive path stands for (getFileProperties) or whether
// it is a source member (getItemContext). One JSON request line per
// connection, one compact JSON reply line, then
// the connection ends. The reply's keys come in a fixed order (version,
// zizirUr, ok, then result or code and error).
//
// The pipe is owner-only like every other pipe of the mount (0700 runtime
// directory, 0600 socket, peer uid checked). A request must arrive within the
// read budget (10 s), connections in service are capped (a client over the cap
// is closed at once), accept failures back off and retry without ending the
// listener, and host lookups run a few at a time; answers come from the
// drive's property store when it holds a fresh entry.

#include "mount/src/filesystem/path_properties.hpp"
#include "mount/src/line_pipe/line_server.hpp"
#include "mount/src/mount_layout/mount_paths.hpp"

#include "rudiv/src/enrichment/listing_item.hpp"

#include "platform/src/local_pipe/local_pipe.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/async/runtime.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/task.hpp"
#include "base/async/watch.hpp"
#include "base/error.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace voduzo::filesystem {
class MountFileSystem;
}

namespace voduzo::metadata_pipe {

inline constexpr std::string_view kLogTarget = "voduzo::metadata_pipe";

// A request line of up to this many bytes (line feed included) is read; one
// byte more refuses it.
inline constexpr std::size_t kMaxRequestBytes = 65536;

inline constexpr std::string_view kConnectionLostSentence = "ZID i metadata is not available; the connection was lost";
// The answers of a healthy mount for a path without properties: an item the
// host has but that carries no ZID i metadata (an IFS file), one the host
// does not have, and a lookup the host failed otherwise (its text follows).
inline constexpr std::string_view kNoMetadataSentence = "This item has no ZID i metadata";
inline constexpr std::string_view kNotFoundSentence = "ZID i metadata is not available; the item was not found";
inline constexpr std::string_view kUnavailableSentence = "ZID i metadata is not available: ";

// "\\.\pipe\VODUZO.Metadata.<mount id as eight upper-case hex digits>".
std::string pipe_name_for(std::uint32_t mount_id);

struct MetadataRequest {
    std::uint32_t version = 0;
    std::string method;
    std::string path;
};

// Reads one request from the bytes a client sent (at most kMaxRequestBytes, a
// trailing line feed included): a JSON object with `version` (unsigned 32-bit),
// `method` and `path` (strings), other keys ignored, no key twice, white space
// around it allowed. A refusal is the sentence the reply carries.
std::expected<MetadataRequest, std::string> read_request(std::string_view bytes);

// The properties object of a reply: the member shape or the object shape, in
// the order of their fields (not sorted), `path` the native QSYS form of the
// host path; an object's unknown source fields left out. Appends to `out`;
// text that is not UTF-8 is the error (and `out` is left as it was).
std::expected<void, std::string> write_property_fields(const PropertyRecord& record, std::string& out);

// What a path lookup came to.
struct Refused {
    std::string sentence;  // invalidRequest
};
// Why nothing could be had: the host does not have the path (it gave no
// entry, or said so), it failed otherwise (`error` is its text), or the
// mount's connection is lost (or the mount stopped), the only case answered
// connectionLost.
struct Unobtainable {
    enum class Why { NotFound, Failed, ConnectionLost };
    Why why = Why::NotFound;
    std::string error;
};
struct NoProperties {};
using LookupOutcome = std::variant<PropertyRecord, NoProperties, Unobtainable, Refused>;

// What getItemContext answers: a source member (its name) or something else.
struct ItemContext {
    std::optional<std::string> source_member;
};
using ItemContextOutcome = std::variant<ItemContext, Unobtainable, Refused>;

// The host's listing enrichment run for one host path: the entry it gives
// (with its ZID i metadata, if any), or unobtainable (the host failed or gave
// no entry; a lost connection is shown to the mount by the enrichment).
using EnrichedEntry = std::expected<rudiv::enrichment::ListingItem, Unobtainable>;
using HostEnrichment = std::function<base::async::Awaitable<EnrichedEntry>(std::string host_path)>;

struct PipeLimits {
    // From accept to the request's line feed (or end of stream).
    base::async::Duration read_budget = std::chrono::seconds(10);
    // After the reply: how long the client may keep its end open.
    base::async::Duration close_wait = std::chrono::seconds(5);
    // Connections in service at once; a client beyond them is closed at once.
    std::size_t max_connections = 16;
    // Host lookups at once (each holds the mount's command/file pair).
    std::size_t max_host_lookups = 2;
    // Back-off after a failed accept, doubled up to the maximum.
    base::async::Duration accept_backoff_first = std::chrono::milliseconds(50);
    base::async::Duration accept_backoff_max = std::chrono::seconds(1);
};

// What the mount hands the pipe; shared by every connection.
struct MetadataPipeContext {
    mount_layout::SharedLayout layout;
    std::shared_ptr<filesystem::PathPropertiesStore> store;
    HostEnrichment host_enrichment;
    base::async::Clock* clock = &base::async::steady_clock();
    PipeLimits limits;
    // Bounds the host lookups in flight (made by start_listener when empty).
    std::shared_ptr<base::async::Semaphore> host_gate;
};

// The host path behind a drive path: none for a drive root that maps to no
// single remote path, or the layout's refusal sentence.
std::expected<std::optional<std::string>, std::string> resolve_metadata_path(const MetadataPipeContext& context,
                                                                              std::string_view drive_path);
// The enriched entry of one host path, asked of the host (a few lookups at a
// time); the store is neither read nor written.
base::async::Awaitable<EnrichedEntry> enrich_path(const MetadataPipeContext& context, std::string host_path);
// getItemContext's answer from the outcome of properties_for_request.
ItemContextOutcome item_context_from_properties(const LookupOutcome& outcome);

// The drive path resolved through the layout, then the store, then the host.
base::async::Awaitable<LookupOutcome> properties_for_request(const MetadataPipeContext& context,
                                                             std::string drive_path);
// The properties of a host path: from the store (unless `bypass_store`), else
// enriched on the host and then stored.
base::async::Awaitable<LookupOutcome> properties_for_path(const MetadataPipeContext& context, std::string host_path,
                                                          bool bypass_store);

// The reply line (with its line feed) to a request's bytes.
base::async::Awaitable<std::string> answer_request(const MetadataPipeContext& context, std::uint32_t mount_id,
                                                   std::string_view request_bytes);

// The reply line of a refusal that comes before any lookup.
std::string refusal_line(std::uint32_t mount_id, std::string_view sentence);

class MetadataPipe;

// Binds the pipe (first-instance rule; in `directory`, else the user's
// runtime directory) and starts its listener on the runtime. A name already
// served or a directory that fails its checks is the error; nothing listens
// then.
base::Result<std::unique_ptr<MetadataPipe>> start_listener(base::async::Runtime& runtime, MetadataPipeContext context,
                                                           std::uint32_t mount_id,
                                                           std::optional<std::string> directory = std::nullopt);

// The listener: stops it (and every connection in service) when stopped or
// destroyed, and removes the socket file.
class MetadataPipe {
public:
    ~MetadataPipe();
    MetadataPipe(const MetadataPipe&) = delete;
    MetadataPipe& operator=(const MetadataPipe&) = delete;

    const std::string& pipe_name() const;
    const std::string& socket_path() const;

    // Stops listening, ends every connection and waits for them. Called off
    // the runtime's threads. Idempotent.
    void stop();

private:
    friend base::Result<std::unique_ptr<MetadataPipe>> start_listener(base::async::Runtime&, MetadataPipeContext,
                                                                     std::uint32_t,
                                                                     std::optional<std::string>);
    MetadataPipe() = default;
    std::unique_ptr<line_pipe::LineServer> server_;
};

// The enrichment of a mount: the listing enrichment of the one path on the
// mount's main command/file pair, within the pair's time bound; a lost
// connection is reported to the mount.
HostEnrichment mount_host_enrichment(std::weak_ptr<filesystem::MountFileSystem> context);

}  // namespace voduzo::metadata_pipe
