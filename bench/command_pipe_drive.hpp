#pragma once
// The drive the command-pipe benchmarks serve their pipes for: the library
// DRVLIB shown at "lib" with one member, lib/QRPGLESRC/HELLO.rpgle, whose
// properties are in the drive's store, and a command catalogue given as
// text.

#include "mount/src/command_pipe/server.hpp"
#include "mount/src/filesystem/path_properties.hpp"
#include "mount/src/metadata_pipe/metadata_pipe.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace bench {

struct CommandPipeDrive {
    voduzo::metadata_pipe::MetadataPipeContext items;
    std::shared_ptr<voduzo::command_pipe::CommandPipeContext> context;
};

// The contexts of the drive of `mount_id` with `catalogue`; the catalogue's
// fault as text.
inline std::expected<CommandPipeDrive, std::string> command_pipe_drive(std::uint32_t mount_id,
                                                                        const std::string& catalogue) {
    auto parsed = voduzo::commands_config::parse_catalogue(catalogue);
    if (!parsed) return std::unexpected(parsed.error()->display());
    auto store = std::make_shared<voduzo::filesystem::PathPropertiesStore>(base::async::steady_clock(),
                                                                           std::chrono::hours(1));
    rudiv::ifs::AttributeEntry entry;
    rudiv::ifs::set_entry_enrichment(entry, {"DRVLIB", "QRPGLESRC"}, "HELLO", "RPGLE", "Say hello", 37, 92);
    voduzo::filesystem::publish_path_properties(*store, "/QSYS/DRVLIB/QRPGLESRC/HELLO.rpgle", entry);
    CommandPipeDrive drive{
        .items = {.layout = std::make_shared<const voduzo::mount_layout::MountLayout>(
                      voduzo::mount_layout::MountLayout{{.path = "/QSYS/DRVLIB", .mount_at = "/lib"}}),
                  .store = store},
        .context = std::make_shared<voduzo::command_pipe::CommandPipeContext>()};
    drive.context->mount_id = mount_id;
    drive.context->layout = drive.items.layout;
    drive.context->catalogue = std::make_shared<const voduzo::commands_config::CommandsConfig>(std::move(*parsed));
    drive.context->items = std::make_shared<const voduzo::metadata_pipe::MetadataPipeContext>(drive.items);
    return drive;
}

}  // namespace bench
