#pragma once
// What a selected drive path stands for when a user runs an action on it: the
// item's type as the host spells it and the selection variables (PDM_LIB,
// IFS_PATH and the rest) that command forms refer to.

#include "mount/src/command_pipe/actions.hpp"
#include "mount/src/metadata_pipe/metadata_pipe.hpp"

#include "base/async/core.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace voduzo::metadata_pipe {

inline constexpr std::string_view kItemUnavailable = "The selected item is unavailable";

// A member or QSYS object from its properties.
command_pipe::SelectedItem describe_qsys_item(const filesystem::PathProperties& properties);
// An IFS file from its host path and enriched entry; none for an entry that
// is no plain file (a folder, a link, an object) or a path without a usable
// last component.
std::optional<command_pipe::SelectedItem> describe_ifs_item(std::string_view host_path,
                                                            const rudiv::ifs::AttributeEntry& entry);

// The item behind one drive path: none when the path shows no item (outside
// the mount, a QSYS path without ZID i properties, an IFS entry that is no
// plain file), or the refusal sentence (a path the layout refuses, a host
// lookup that failed). With `bypass_store` a QSYS item is asked of the host
// even when the property store holds it.
base::async::Awaitable<std::expected<std::optional<command_pipe::SelectedItem>, std::string>> describe_selected_item(
    const MetadataPipeContext& context, std::string drive_path, bool bypass_store);

}  // namespace voduzo::metadata_pipe
