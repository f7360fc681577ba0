#pragma once
// One request of a content session: its kind and the kind's payload. The
// session queues, admits and times the request; the dispatch reads only the
// fields below.

#include "rudiv/src/enrichment/listing_item.hpp"
#include "rudiv/src/filesystem/listing_filters.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace voduzo::filesystem::content_session {

enum class ContentRequestKind : std::uint8_t {
    Directory,
    QsysDirectory,
    Range,
    BufferedRead,
    Open,
    HandleRead,
    Close,
    Health,
    CacheFill,
};

// "directory", "qsys_directory", ... (the name the session logs).
std::string_view kind_name(ContentRequestKind kind);

struct DirectoryRequest {
    std::string path;
};
struct QsysDirectoryRequest {
    std::string path;
    // The details of the previous listing of the same path, when there was one.
    std::optional<std::vector<std::shared_ptr<const rudiv::enrichment::ListingItem>>> previous_details;
    // The drive's filters (shared, read only) and its titles flag, passed on.
    const rudiv::filesystem::ListingFilters* filters = nullptr;
    bool extended_names = false;
};
struct RangeRequest {
    std::string path;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
};
struct BufferedReadRequest {
    std::string path;
    std::uint64_t size_limit = 0;
};
struct OpenRequest {
    std::string path;
};
struct HandleReadRequest {
    std::string path;
    std::uint32_t handle = 0;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
};
struct CloseRequest {
    std::string path;
    std::uint32_t handle = 0;
};
struct HealthRequest {};
// The attributes the cached copy was taken from.
struct ExpectedAttributes {
    std::uint64_t size = 0;
    std::uint64_t modified_seconds = 0;
    std::uint32_t modified_nanoseconds = 0;
};
struct CacheFillRequest {
    std::string path;
    ExpectedAttributes expected;
    bool by_handle = false;
    std::uint32_t handle = 0;
    std::uint64_t size_limit = 0;
};

// The alternatives in the order of ContentRequestKind.
using ContentPayload = std::variant<DirectoryRequest, QsysDirectoryRequest, RangeRequest, BufferedReadRequest,
                                    OpenRequest, HandleReadRequest, CloseRequest, HealthRequest, CacheFillRequest>;

struct ContentRequest {
    ContentPayload payload;

    ContentRequestKind kind() const { return static_cast<ContentRequestKind>(payload.index()); }
    // The remote path the request is about; empty for a health request.
    std::string_view path() const;
};

}  // namespace voduzo::filesystem::content_session
