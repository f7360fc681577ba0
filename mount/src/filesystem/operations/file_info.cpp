/*
 * Converts between times since 1970 and 100-nanosecond units since 1601, and builds the
 * information record from an entry's metadata. get_file_info works on an open handle: it refreshes
 * the metadata under the handle's state and passes the result through fill_file_info.
 * get_security_by_name has no handle yet, so it resolves the name and looks the entry up itself.
 */
#include "mount/src/filesystem/operations/file_info.hpp"

#include "mount/src/filesystem/entry_refresh.hpp"
#include "mount/src/filesystem/metadata_lookup.hpp"
#include "mount/src/filesystem/operations/frame.hpp"
#include "mount/src/filesystem/operations/open.hpp"

#include "base/log/log.hpp"
#include "base/siphash.hpp"

#include <limits>
#include <vector>

namespace voduzo::filesystem::operations {

namespace {

namespace volume = platform::volume;

constexpr std::uint64_t kUnixToFiletimeSeconds = kFiletimeOf1970 / kFiletimeUnitsPerSecond;
constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

// The test subtracts from the maximum because a + b could already have wrapped around before it
// was compared.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kSaturated - b ? kSaturated : a + b; }
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > kSaturated / b ? kSaturated : a * b;
}

}  // namespace

std::uint64_t filetime_of(std::uint64_t modified_seconds, std::uint32_t modified_nanoseconds) {
    // 1 second and 550 nanoseconds give (1 + 11644473600) * 10000000 + 5 = 116444736010000005; the
    // 50 nanoseconds below one unit are dropped.
    const std::uint64_t seconds = saturating_add(modified_seconds, kUnixToFiletimeSeconds);
    return saturating_add(saturating_mul(seconds, kFiletimeUnitsPerSecond), modified_nanoseconds / 100);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> host_date(std::uint64_t filetime) {
    if (filetime <= kFiletimeOf1970) return std::nullopt;
    const std::uint64_t since = filetime - kFiletimeOf1970;
    const std::uint64_t seconds = since / kFiletimeUnitsPerSecond;
    // Half a second after 1970 passes the first check but has 0 whole seconds, so it is refused
    // here. For 15000007 units the result is 1 second and 5000007 / 10 = 500000 microseconds.
    if (seconds == 0 || seconds > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return std::pair{static_cast<std::uint32_t>(seconds),
                     static_cast<std::uint32_t>(since % kFiletimeUnitsPerSecond / 10)};
}

// The number depends on the path alone, so an entry reached under a new name after a rename
// reports a different one.
std::uint64_t index_number_of(std::string_view remote_path) {
    std::vector<std::uint8_t> bytes(remote_path.begin(), remote_path.end());
    bytes.push_back(0xFF);
    return base::siphash13({}, bytes);
}

volume::FileInfo fill_file_info(std::string_view remote_path, const EntryMetadata& metadata) {
    const std::uint64_t time = filetime_of(metadata.modified_seconds, metadata.modified_nanoseconds);
    // Zero accessed_seconds means there is no access time to report, and the modification time
    // stands in for it.
    const std::uint64_t accessed = metadata.accessed_seconds != 0
                                       ? filetime_of(metadata.accessed_seconds, metadata.accessed_nanoseconds)
                                       : time;
    return volume::FileInfo{
        .file_attributes = (metadata.directory ? volume::kFileAttributeDirectory : volume::kFileAttributeNormal) |
                           (metadata.read_only ? volume::kFileAttributeReadOnly : 0u),
        .allocation_size = metadata.size,
        .file_size = metadata.size,
        .creation_time = time,
        .last_access_time = accessed,
        .last_write_time = time,
        .change_time = time,
        .index_number = index_number_of(remote_path)};
}

volume::FileInfo file_info_of(const EntryMetadata& metadata, std::string_view remote_path) {
    return fill_file_info(remote_path, metadata);
}

void set_modified_from_filetime(EntryMetadata& metadata, std::uint64_t filetime) {
    // Clamped before subtracting, since an earlier time would wrap to a huge unsigned value. The
    // remainder stays below 10000000, so times 100 it is under one billion and fits 32 bits.
    const std::uint64_t since_1970 = filetime < kFiletimeOf1970 ? 0 : filetime - kFiletimeOf1970;
    metadata.modified_seconds = since_1970 / kFiletimeUnitsPerSecond;
    metadata.modified_nanoseconds = static_cast<std::uint32_t>(since_1970 % kFiletimeUnitsPerSecond * 100);
}

volume::Outcome<volume::FileInfo> get_file_info(MountFileSystem& context, const volume::FileContextRef& handle) {
    return run_on_handle<volume::FileInfo>(
        context.runtime(), handle, "get_file_info",
        [&context](HeldHandle& held) -> volume::Outcome<volume::FileInfo> {
            auto& state = held.state();
            // From here the caller may rely on this time, and send_write_time passes it to the
            // host only when this flag is set. It is set before the refresh, so it stays set even
            // if that fails.
            if (state.write_time_unsent) state.write_time_shown = true;
            auto reported = refresh_entry_metadata(context, state.process_id, state.remote_path, state.metadata);
            if (!reported) return std::unexpected(reported.error());
            return fill_file_info(state.remote_path, *reported);
        },
        HandleLocks::StateOnly);
}

volume::Outcome<volume::EntrySecurity> get_security_by_name(MountFileSystem& context, std::string_view file_name) {
    return contain_faults<volume::EntrySecurity>(
        "get_security_by_name", [&]() -> volume::Outcome<volume::EntrySecurity> {
            // The lookup below blocks, and a runtime thread that waits for host work could hold up
            // the very work it waits for.
            if (on_runtime_thread(context.runtime()))
                return std::unexpected(internal_fault("get_security_by_name", "blocking lookup on a runtime thread"));
            auto target = resolve_open_target(context, file_name);
            if (!target) return std::unexpected(target.error());
            QV_DEBUG(kReadLogTarget, "querying IFS entry security", {"path", target->remote_path});
            auto metadata = lookup_entry(context, target->remote_path);
            if (!metadata) return std::unexpected(metadata.error());
            // The descriptor comes from the mount, not the entry, so every name gets the same
            // source of security; the read-only state is not reported here.
            return volume::EntrySecurity{
                .file_attributes = metadata->directory ? volume::kFileAttributeDirectory : volume::kFileAttributeNormal,
                .descriptor = context.security_descriptor()};
        });
}

}  // namespace voduzo::filesystem::operations
