#pragma once
// Writing buffered source-member content back to the host: refused when the
// member changed on the host since the content was based on it; checked and
// written under one hold of both locks of the metadata session pair (so of
// two write-backs based on one version, the second is refused), read back
// when the host stores the text in another form, and answered with the
// member's version after the write, so the next write can be checked against
// it.

#include "mount/src/filesystem/cache/content_stamp.hpp"
#include "mount/src/filesystem/errors/failure.hpp"
#include "mount/src/filesystem/sessions/metadata_pair.hpp"

#include "rudiv/src/filesystem/remote_versions.hpp"
#include "rudiv/src/qsys/session/source_write/member_write.hpp"

#include "base/async/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace voduzo::filesystem {

inline constexpr std::string_view kSourceWriteLogTarget = "voduzo::filesystem::source::write";

using cache::ContentStamp;

// False for a version that does not exist or is a directory; true without a
// stamp; else the times must be equal and the change tokens both absent or
// equal byte for byte (the stamp keeps the token as bytes, the version as text).
bool content_version_matches(const std::optional<ContentStamp>& stamp, const rudiv::filesystem::RemoteVersion& version);

// The stamp of a version the host answered (its change token as bytes).
ContentStamp stamp_of_version(const rudiv::filesystem::RemoteVersion& version);

}  // namespace voduzo::filesystem

namespace voduzo::filesystem::source::write {

using errors::NtStatus;

// What the source-member write uses of the drive context.
struct SourceWriteContext {
    bool read_only = false;
    sessions::MetadataPair& metadata;
    std::uint64_t size_limit = 0;  // whole-file reads
    errors::ConnectionLossReport& loss;
    base::async::Clock& clock = base::async::steady_clock();
    // Drops the drive's cached content, buffered source content and
    // properties of the path; a status when that fails.
    std::function<std::optional<NtStatus>(std::string_view path)> invalidate_path;
    // Records a write-back of the drive from one version of the member to
    // the next, so that the drive's own writes are never taken for another
    // job's change; a status when that fails.
    std::function<std::optional<NtStatus>(std::string_view path, const ContentStamp& before,
                                          const ContentStamp& after)>
        record_own_write;
};

struct SourceMemberWrite {
    rudiv::filesystem::RemoteVersion version;  // after the write
    // The text as the host stores it, only when that differs from what was written.
    std::optional<std::string> read_back;
};

// A save of the member at `path` that failed, told on the drive's standard
// error whatever the logging, wherever it failed (the open for writing, a
// lookup before the write, the write, the checks after it): "voduzo-mount:
// <path> was not saved: <why>. The member keeps its old text." (or "may not
// have been saved" and "holds either its old or its new text, never a mix",
// or "was written, but its save was not confirmed" and "holds its new
// text"), the words of the text it keeps left out when `why` says them
// already. The writer itself hears only an errno. One line at a time,
// whichever thread tells it.
void tell_failed_save(std::string_view path, std::string_view why, rudiv::source_write::MemberContent kept);

// The member's current version, taken under both locks (released before it returns).
boost::asio::awaitable<std::expected<rudiv::filesystem::RemoteVersion, NtStatus>> remote_entry(
    SourceWriteContext& context, std::string path);

// Logs the refusal of a write whose base is no longer the host's version.
void reject_stale_write(std::string_view path, const std::optional<ContentStamp>& expected,
                        const rudiv::filesystem::RemoteVersion& current);

// `stamp`: the version the content is based on; `base_text`: the text it was
// edited from, which the member writer checks again while it holds the
// member (another job's change in between is refused, nothing is written).
// `tell`: a refusal is told on the drive's standard error (false: this text's
// refusal was told already).
boost::asio::awaitable<std::expected<SourceMemberWrite, NtStatus>> write_member_content(
    SourceWriteContext& context, std::string path, std::span<const std::uint8_t> content,
    std::optional<ContentStamp> stamp, std::optional<std::string> base_text = std::nullopt, bool tell = true);

}  // namespace voduzo::filesystem::source::write
