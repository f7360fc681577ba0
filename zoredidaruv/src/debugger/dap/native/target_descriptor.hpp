#pragma once
// A metadata session bound to the program it describes and to its metadata
// provider, and its custody for the rest of a debug session: lent to the task
// that reads CL symbols, taken back, and finally closed by ending its server
// job. At most one party uses the session at a time (the descriptor, the
// lending task or the close task); every hand-over is recorded, and a custody
// that was not sound is remembered for good, so that a session is never used
// by two parties and a close whose outcome is unknown is never forgotten.
//
// The descriptor belongs to one task (the debug session's, or a command
// pipe's program description) and needs no lock.

#include "zoredidaruv/src/debugger/dap/source_read.hpp"
#include "zoredidaruv/src/debugger/metadata/debugger_symbols.hpp"
#include "zoredidaruv/src/debugger/metadata/metadata.hpp"

#include "base/async/task.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zoredidaruv::debugger::dap::native {

// The custody is sound.
inline constexpr std::uint8_t kCustodyVerified = 255;

struct TargetDescriptor {
    // Absent while lent out, being closed, or closed.
    std::optional<metadata::MetadataSession> session;
    std::string library;
    std::string program;
    // The server job that runs the session's preparation commands.
    std::string preparation_job;
    // The source read of the program's description.
    source_read::SourceMetadataSession source;
    std::optional<base::async::JoinHandle<Result<void>>> close_task;
    std::optional<base::async::JoinHandle<metadata::debugger_symbols::ClSymbolResult>> owner_task;
    // 0 a program, 1 a service program.
    std::uint8_t program_kind = 0;
    // 255 while sound; otherwise the category of what left it unverified.
    std::uint8_t ownership_failure = kCustodyVerified;
};

TargetDescriptor new_target_descriptor(metadata::MetadataSession session, std::string_view library,
                                       std::string_view program, std::uint8_t program_kind);
TargetDescriptor target_descriptor_default(metadata::MetadataSession session, std::string_view library,
                                           std::string_view program);

// The names as object names in upper case, the preparation job's identity
// checked, the session present, then the provider of the first slot bound.
Result<void> normalize_target_names(TargetDescriptor& descriptor,
                                    const std::shared_ptr<metadata::MetadataProviderFactory>& factory);

// Conflict "metadata provider is already bound" for a second binding; the
// factory's refusal as it is.
Result<void> bind_metadata_provider(TargetDescriptor& descriptor, metadata::MetadataProviderFactory& factory);

}  // namespace zoredidaruv::debugger::dap::native
