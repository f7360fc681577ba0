#include "mount/src/metadata_pipe/copy_context.hpp"

#include "mount/src/metadata_pipe/selected_item.hpp"

#include "rudiv/src/qsys/paths.hpp"

namespace voduzo::metadata_pipe {

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool is_library_type(std::string_view object_type) {
    while (object_type.starts_with('*')) object_type.remove_prefix(1);
    return ascii_iequal(object_type, "LIB");
}

}  // namespace

// The copy's own request builders are these checks: one implementation for
// the drive's selections and the library copy.
zezuz::Result<rudiv::transfer::ObjectCopyRequest> object_copy_selection(const std::vector<std::string>& native_paths,
                                                                  std::string_view destination,
                                                                  std::uint64_t max_archive_bytes) {
    return rudiv::transfer::object_copy_request(native_paths, destination, max_archive_bytes);
}

zezuz::Result<rudiv::transfer::ObjectCopyRequest> member_copy_selection(const std::vector<std::string>& native_paths,
                                                                  std::string_view destination,
                                                                  std::uint64_t max_archive_bytes) {
    return rudiv::transfer::member_copy_request(native_paths, destination, max_archive_bytes);
}

base::async::Awaitable<std::expected<windows_shell_common::CopySelection, std::string>> copy_context_for_paths(
    const MetadataPipeContext& context, std::vector<std::string> drive_paths, std::string host, std::string user) {
    using Outcome = std::expected<windows_shell_common::CopySelection, std::string>;
    const auto refuse = [](std::string_view sentence) { return Outcome(std::unexpect, std::string(sentence)); };
    if (drive_paths.empty() || drive_paths.size() > rudiv::transfer::kMaxSelectionItems)
        co_return refuse(kSelectCompatibleItems);
    windows_shell_common::CopySelection selection{.kind = {},
                                          .library = {},
                                          .source_file = std::nullopt,
                                          .paths = {},
                                          .relative_paths = drive_paths,
                                          .host = std::move(host),
                                          .user = std::move(user),
                                          .ticket = {}};
    selection.paths.reserve(drive_paths.size());
    for (std::size_t index = 0; index < drive_paths.size(); ++index) {
        auto resolved = resolve_metadata_path(context, drive_paths[index]);
        if (!resolved) co_return refuse(resolved.error());
        if (!*resolved) co_return refuse(kSelectQsysItems);
        std::string native = rudiv::qsys::native_path_for(**resolved);
        if (native.size() < 10 || !ascii_iequal(std::string_view(native).substr(0, 10), "/QSYS.LIB/"))
            co_return refuse(kSelectQsysItems);
        if (index > 0) {
            selection.paths.push_back(std::move(native));
            continue;
        }
        // The first item decides the kind; it is asked of the host even when
        // the store holds it, so that a copy starts from the host's state.
        auto found = co_await properties_for_path(context, std::move(**resolved), true);
        const auto* record = std::get_if<PropertyRecord>(&found);
        if (!record) co_return refuse(kItemUnavailable);
        const auto& properties = record->properties;
        if (properties.kind == filesystem::PathProperties::Kind::Member) {
            selection.kind = "members";
            selection.library = properties.library;
            selection.source_file = properties.object;
        } else if (is_library_type(properties.object_type)) {
            selection.kind = "library";
            selection.library = properties.object;
        } else {
            selection.kind = "objects";
            selection.library = properties.library;
        }
        selection.paths.push_back(std::move(native));
    }
    if (selection.kind == "library" && selection.paths.size() != 1) co_return refuse(kSelectOneLibrary);
    // A passed check's request is not needed: the copy builds its own with
    // the real destination.
    const auto checked = [&selection]() -> zezuz::Result<rudiv::transfer::CopyRequest> {
        if (selection.kind == "library")
            return rudiv::transfer::validate_copy_request(selection.library, kPlaceholderLibrary,
                                                          kPlaceholderArchiveBytes);
        if (selection.kind == "objects")
            return object_copy_selection(selection.paths, kPlaceholderLibrary, kPlaceholderArchiveBytes);
        return member_copy_selection(selection.paths, kPlaceholderSourceFile, kPlaceholderArchiveBytes);
    }();
    if (!checked) co_return refuse(checked.error().display());
    co_return selection;
}

}  // namespace voduzo::metadata_pipe
