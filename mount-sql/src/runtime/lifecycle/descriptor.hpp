#pragma once
// `broker.json`: the running broker's descriptor in its runtime folder, which
// the connector reads to find the broker's endpoint and instance. One strict
// reader serves the broker (withdrawal) and the connector.
//
// On this platform the endpoint is the absolute path of the socket that the
// pipe name "\\.\pipe\Quovanta.MountSql.<32 digits>" maps to in the per-user
// socket directory; a reader recomputes it from `instanceId` and compares.

#include "base/error.hpp"
#include "mount-sql/src/uuid/uuid.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mount_sql::runtime::lifecycle {

inline constexpr std::string_view BROKER_PIPE_PREFIX = "\\\\.\\pipe\\Quovanta.MountSql.";
inline constexpr std::string_view DESCRIPTOR_FILE = "broker.json";
inline constexpr std::string_view LOCK_FILE = "broker.lock";
// The largest `broker.json` a reader takes, judged by the file's size before
// it is read.
inline constexpr std::size_t MAX_DESCRIPTOR_BYTES = 65'536;

// The error of a failed system call, from its errno.
base::BoxedError os_error(int code);

struct Descriptor {
    std::uint32_t version = 1;
    std::string instanceId;  // the hyphenated form when the broker writes it
    std::uint32_t processId = 0;
    std::string endpoint;
};

// "\\.\pipe\Quovanta.MountSql." + the 32 lower-case digits of `instance`.
std::string broker_pipe_name(const uuid::Uuid& instance);

// The socket path of `instance`'s pipe in this user's socket directory: the
// endpoint a descriptor must name.
base::Result<std::string> broker_endpoint(const uuid::Uuid& instance);

// The compact text `{"version":..,"instanceId":..,"processId":..,"endpoint":..}`
// in this member order, no line feed.
std::string descriptor_json(const Descriptor& descriptor);

// Writes `descriptor_json` to `fd` whole (interrupted writes repeated).
base::Result<void> write_descriptor_json(const Descriptor& descriptor, int fd);

// One JSON object with exactly `version`, `instanceId`, `processId` and
// `endpoint`, each once, in any order, nothing after it but white space;
// `version` and `processId` integers within 32 unsigned bits, `endpoint` text,
// `instanceId` a UUID in any of its text forms. Neither the version's value
// nor the endpoint's form is judged here.
base::Result<Descriptor> read_descriptor(std::string_view bytes);

// The metadata of `path` itself (a link is not followed); "Expected a regular
// local file" (PermissionDenied) for anything but a plain file.
base::Result<struct stat> check_regular_local_file(const std::string& path);

// Reads `path` as a descriptor: the entry must be a plain file (not followed
// when it is a link) of at most MAX_DESCRIPTOR_BYTES ("Broker descriptor
// exceeds limit", refused unread), then `read_descriptor`.
base::Result<Descriptor> read_descriptor_file(const std::string& path);

}  // namespace mount_sql::runtime::lifecycle
