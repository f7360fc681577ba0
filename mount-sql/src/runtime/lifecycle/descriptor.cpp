/*
 * Fixes what broker.json holds and how it is written and read, and derives a broker's pipe name
 * and endpoint from its instance id. Reading has two stages: read_descriptor_file settles what
 * kind of file it is and how large, then read_descriptor judges the bytes. The reader accepts
 * exactly the four members that descriptor_json writes, so a change to one needs the same change
 * to the other. Whether the values are usable, such as a version other than 1, is left to the
 * caller.
 */
#include "mount-sql/src/runtime/lifecycle/descriptor.hpp"

#include "base/json/writer.hpp"
#include "base/unique_fd.hpp"
#include "mount-sql/src/tools/json_strict.hpp"
#include "platform/src/local_pipe/local_pipe.hpp"

#include <boost/json/value.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace mount_sql::runtime::lifecycle {

namespace bj = boost::json;

namespace {

base::BoxedError invalid(std::string message) {
    return base::io_error(base::IoErrorKind::InvalidData, std::move(message));
}

// An integer member within 32 unsigned bits.
std::optional<std::uint32_t> u32_of(const bj::value& v) {
    if (v.is_uint64() && v.get_uint64() <= std::numeric_limits<std::uint32_t>::max())
        return static_cast<std::uint32_t>(v.get_uint64());
    // The sign is tested before the cast, which would turn -1 into 4294967295; that number itself
    // passes, 4294967296 does not.
    if (v.is_int64() && v.get_int64() >= 0 && v.get_int64() <= std::numeric_limits<std::uint32_t>::max())
        return static_cast<std::uint32_t>(v.get_int64());
    return std::nullopt;
}

}  // namespace

base::BoxedError os_error(int code) { return base::box<base::IoError>(base::IoError::from_errno(code)); }

// The name uses the id's simple() form, while descriptor and handshake carry the hyphenated() one.
std::string broker_pipe_name(const uuid::Uuid& instance) { return std::string(BROKER_PIPE_PREFIX) + instance.simple(); }

// Broker and connector must get the same runtime directory, since the connector compares this
// result with the published text byte for byte.
base::Result<std::string> broker_endpoint(const uuid::Uuid& instance) {
    auto directory = platform::local_pipe::runtime_directory();
    if (!directory) return std::unexpected(directory.error());
    return platform::local_pipe::socket_path_for_pipe(*directory, broker_pipe_name(instance));
}

// append_string supplies the quotes around the two texts; the numbers are written bare. Process
// 4242 gives {"version":1,"instanceId":"...","processId":4242,"endpoint":"..."}.
std::string descriptor_json(const Descriptor& d) {
    std::string out = "{\"version\":" + std::to_string(d.version) + ",\"instanceId\":";
    base::json::append_string(out, d.instanceId, base::json::InvalidUtf8::Replace);
    out += ",\"processId\":" + std::to_string(d.processId) + ",\"endpoint\":";
    base::json::append_string(out, d.endpoint, base::json::InvalidUtf8::Replace);
    out += "}";
    return out;
}

base::Result<void> write_descriptor_json(const Descriptor& descriptor, int fd) {
    const std::string text = descriptor_json(descriptor);
    std::size_t done = 0;
    // A write may take only a part: if 60 of 100 bytes go out, the next one starts at byte 60 with
    // 40 left.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        // Treated as a failure, because writes that make no progress would keep the loop going for
        // ever.
        if (n == 0) return std::unexpected(base::io_error(base::IoErrorKind::WriteZero, "failed to write whole buffer"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

base::Result<Descriptor> read_descriptor(std::string_view bytes) {
    auto parsed = tools::parse_json_strict(bytes);
    if (!parsed) return std::unexpected(parsed.error());
    const auto* object = parsed->if_object();
    if (object == nullptr) return std::unexpected(invalid("broker descriptor is not a JSON object"));
    Descriptor out;
    // The values alone cannot show a gap, because a 0 and an empty endpoint are both accepted
    // here.
    bool seen_version = false, seen_instance = false, seen_process = false, seen_endpoint = false;
    for (const auto& member : *object) {
        const std::string_view key(member.key().data(), member.key().size());
        const auto& v = member.value();
        if (key == "version") {
            const auto n = u32_of(v);
            if (!n) return std::unexpected(invalid("broker descriptor: version is not an unsigned 32-bit integer"));
            out.version = *n;
            seen_version = true;
        } else if (key == "processId") {
            const auto n = u32_of(v);
            if (!n) return std::unexpected(invalid("broker descriptor: processId is not an unsigned 32-bit integer"));
            out.processId = *n;
            seen_process = true;
        } else if (key == "instanceId") {
            const auto* s = v.if_string();
            if (s == nullptr || !uuid::parse(std::string_view(s->data(), s->size())))
                return std::unexpected(invalid("broker descriptor: instanceId is not a UUID"));
            // Kept as written, so users must parse it again before they compare ids.
            out.instanceId.assign(s->data(), s->size());
            seen_instance = true;
        } else if (key == "endpoint") {
            const auto* s = v.if_string();
            if (s == nullptr) return std::unexpected(invalid("broker descriptor: endpoint is not text"));
            out.endpoint.assign(s->data(), s->size());
            seen_endpoint = true;
        } else {
            return std::unexpected(invalid("broker descriptor: unknown member " + base::debug_quote(key)));
        }
    }
    if (!seen_version || !seen_instance || !seen_process || !seen_endpoint)
        return std::unexpected(invalid("broker descriptor: a member is missing"));
    return out;
}

// An absent path is an error here. The stat result is returned so that the caller can judge the
// size from the same look.
base::Result<struct stat> check_regular_local_file(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
    // Links are examined themselves; directories, devices, FIFOs and sockets
    // are no descriptor or lock file either (a FIFO would stall its reader).
    if (!S_ISREG(st.st_mode))
        return std::unexpected(base::io_error(base::IoErrorKind::PermissionDenied, "Expected a regular local file"));
    return st;
}

base::Result<Descriptor> read_descriptor_file(const std::string& path) {
    auto meta = check_regular_local_file(path);
    if (!meta) return std::unexpected(meta.error());
    if (static_cast<std::uint64_t>(meta->st_size) > MAX_DESCRIPTOR_BYTES)
        return std::unexpected(base::io_error(base::IoErrorKind::InvalidData, "Broker descriptor exceeds limit"));
    // O_NONBLOCK matters when a FIFO took the file's place after the check: the open returns at
    // once instead of waiting for a writer, and the fstat below refuses it. O_NOFOLLOW turns a new
    // link into ELOOP.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP)
            return std::unexpected(base::io_error(base::IoErrorKind::PermissionDenied, "Expected a regular local file"));
        return std::unexpected(os_error(errno));
    }
    // From here on each return closes the descriptor.
    base::UniqueFd closer(fd);
    // The entry may have been replaced between the two looks: judge what was
    // opened.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(base::io_error(base::IoErrorKind::PermissionDenied, "Expected a regular local file"));
    if (static_cast<std::uint64_t>(st.st_size) > MAX_DESCRIPTOR_BYTES)
        return std::unexpected(base::io_error(base::IoErrorKind::InvalidData, "Broker descriptor exceeds limit"));
    // One byte more than the limit, to catch a file that grew after the fstat. With 64 KiB, a file
    // of 65536 bytes ends with a read of 0 and passes, while 65537 bytes fill the buffer and are
    // refused.
    std::string bytes(MAX_DESCRIPTOR_BYTES + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        if (got == bytes.size()) break;
    }
    if (got > MAX_DESCRIPTOR_BYTES)
        return std::unexpected(base::io_error(base::IoErrorKind::InvalidData, "Broker descriptor exceeds limit"));
    // Cuts off the unused zero bytes, which the parser would otherwise get as part of the text.
    bytes.resize(got);
    return read_descriptor(bytes);
}

}  // namespace mount_sql::runtime::lifecycle
