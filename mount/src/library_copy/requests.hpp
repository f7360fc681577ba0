#pragma once
// What the driver of `voduzo-mount --library-copy` sends, one JSON object a
// line (preview, browse, execute, cancel, close), how a preview's selection is
// found (by ticket, or the library behind the source path), the copy plan
// built from it, and the copy report's JSON form.

#include "windows-shell-common/library_copy.hpp"

#include "rudiv/src/transfer/operation.hpp"
#include "rudiv/src/transfer/request.hpp"

#include "ZEZUZ/src/error/error.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace voduzo::library_copy {

using windows_shell_common::CopySelection;
using rudiv::transfer::CreationPolicy;

struct PreviewRequest {
    std::string source_library;
    std::string destination_library;
    std::uint64_t maximum_archive_bytes = 0;
    std::string target_release;
    bool overwrite = false;
    std::optional<CreationPolicy> library_creation_policy;
    std::optional<CreationPolicy> member_container_policy;
};
struct BrowseRequest {
    std::string path;
};
struct ExecuteRequest {
    std::string operation_id;
};
struct CancelRequest {
    std::string operation_id;
};
struct CloseRequest {};

using Input = std::variant<PreviewRequest, BrowseRequest, ExecuteRequest, CancelRequest, CloseRequest>;

// One request line (its line feed included): exactly the fields of its type,
// white space around the object; anything else is the reader's message.
std::expected<Input, std::string> parse_input(std::string_view line);

inline constexpr std::string_view kSourceOutsideMount = "The source path is not on the source mount's drive";

// The source path as the source mount resolves it, relative to its drive's
// root. A path without a leading "/" is such a drive path already ("QSYS/MYLIB"
// or with backslashes). A path with one is a local path as the shell shows it:
// below the mount point of the source mount's drive (links resolved) it is
// taken relative to that drive; anywhere else, on another drive included, it
// is refused with kSourceOutsideMount, and a mount table that cannot be read
// refuses it with its message.
std::expected<std::string, std::string> drive_source_path(std::uint32_t mount_id, const std::string& source_path);

// The selection behind a preview: the ticket's, or the library at the source
// path as a whole-library selection.
std::expected<CopySelection, std::string> preview_selection(std::uint32_t mount_id, const std::string& source_path,
                                                            const std::optional<std::string>& ticket);

enum class PlanKind { Library, Objects, Members };
struct LibraryCopyPlan {
    PlanKind kind = PlanKind::Library;
    rudiv::transfer::CopyRequest request;
};

// The checked transfer request of a preview for the selection.
zezuz::Result<LibraryCopyPlan> plan_from_selection(const CopySelection& selection, const PreviewRequest& preview);

using rudiv::transfer::TransferReport;

boost::json::object report_json(const TransferReport& report);
boost::json::array items_json(const std::vector<rudiv::transfer::PlacedItem>& items);
boost::json::array commands_json(const std::vector<rudiv::transfer::CommandRecord>& commands);

}  // namespace voduzo::library_copy
