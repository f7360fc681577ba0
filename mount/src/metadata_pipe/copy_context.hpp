#pragma once
// Copy contexts: what a selection of drive items is in copy terms (one whole
// library, objects of one library, or members of one source file), checked
// with the very checks a copy applies, against a placeholder destination
// (the real one is chosen later).

#include "mount/src/command_pipe/copy_tickets.hpp"
#include "mount/src/metadata_pipe/metadata_pipe.hpp"

#include "rudiv/src/transfer/request.hpp"

#include "ZEZUZ/src/error/error.hpp"

#include "base/async/core.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace voduzo::metadata_pipe {

inline constexpr std::string_view kSelectCompatibleItems = "Select between 1 and 300 compatible items";
inline constexpr std::string_view kSelectQsysItems = "Select QSYS items to copy";
inline constexpr std::string_view kSelectOneLibrary = "Select exactly one library";

// Nothing is created under these names: they only satisfy the destination
// side of the checks, so that the source side decides.
inline constexpr std::string_view kPlaceholderLibrary = "VODUZOCOPY";
inline constexpr std::string_view kPlaceholderSourceFile = "/QSYS/VODUZOCOPY/QSRC";
inline constexpr std::uint64_t kPlaceholderArchiveBytes = 1;

// The copy request of selected objects (native paths) into a destination
// library, checked as the copy checks it.
zezuz::Result<rudiv::transfer::ObjectCopyRequest> object_copy_selection(const std::vector<std::string>& native_paths,
                                                                  std::string_view destination,
                                                                  std::uint64_t max_archive_bytes);
// The copy request of selected members (native paths) into a destination
// library or source file, checked as the copy checks it.
zezuz::Result<rudiv::transfer::ObjectCopyRequest> member_copy_selection(const std::vector<std::string>& native_paths,
                                                                  std::string_view destination,
                                                                  std::uint64_t max_archive_bytes);

// The copy selection of 1 to 300 selected drive paths, or the sentence the
// user sees. The first item is always asked of the host; the kind follows
// from it, and the checks of that kind decide whether the rest fit. The
// ticket is left for the command pipe to assign.
base::async::Awaitable<std::expected<windows_shell_common::CopySelection, std::string>> copy_context_for_paths(
    const MetadataPipeContext& context, std::vector<std::string> drive_paths, std::string host, std::string user);

}  // namespace voduzo::metadata_pipe
