#pragma once
// The narrow contexts of the drive's host changes (source-member
// write-backs, namespace and size changes, cache upkeep, source-read
// baselines), built from the
// mount's MountFileSystem for the length of one operation. They borrow the
// file system's parts and hold only references: keep the file system alive
// while they are used, and do not copy or move them (they point into
// themselves).

#include "mount/src/filesystem/cache/upkeep.hpp"
#include "mount/src/filesystem/context.hpp"
#include "mount/src/filesystem/ifs/write/host_changes.hpp"
#include "mount/src/filesystem/source/write/member_content.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

namespace voduzo::filesystem {

// The per-process source-read baselines that buffered writes are checked
// against: looked up, marked stale after a refused write and advanced after
// a write-back (the mount's table; empty members keep none, and every write
// is checked against its handle's own stamp). Each answers
// STATUS_UNEXPECTED_NETWORK_ERROR when the table is unusable.
struct SourceBaselines {
    std::function<std::expected<std::optional<cache::ContentStamp>, errors::NtStatus>(std::uint32_t process_id,
                                                                                      std::string_view path)>
        lookup;
    std::function<std::expected<void, errors::NtStatus>(std::uint32_t process_id, std::string_view path)> mark_stale;
    std::function<std::expected<void, errors::NtStatus>(std::uint32_t process_id, std::string_view path,
                                                        const cache::ContentStamp& written)>
        advance;
    // Whether only the drive's own write-backs changed the member between
    // the two versions (mount/src/filesystem/source_baselines.hpp).
    std::function<std::expected<bool, errors::NtStatus>(std::string_view path, const cache::ContentStamp& baseline,
                                                        const cache::ContentStamp& current)>
        changed_only_by_own_writes;
};

class HostContexts {
public:
    explicit HostContexts(MountFileSystem& context);
    HostContexts(const HostContexts&) = delete;
    HostContexts& operator=(const HostContexts&) = delete;

    MountFileSystem& context() { return context_; }
    cache::UpkeepContext& upkeep() { return upkeep_; }
    ifs::write::HostChangeContext& changes() { return changes_; }
    source::write::SourceWriteContext& source_writes() { return source_writes_; }
    SourceBaselines& baselines() { return baselines_; }

private:
    MountFileSystem& context_;
    cache::UpkeepContext upkeep_;
    ifs::write::HostChangeContext changes_;
    source::write::SourceWriteContext source_writes_;
    SourceBaselines baselines_;
};

}  // namespace voduzo::filesystem
