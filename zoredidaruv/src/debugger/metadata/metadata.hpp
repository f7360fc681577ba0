#pragma once
// The debugger's metadata session: a remote-command server connection of its
// own over which it calls the host programs that describe a program, reads CL
// variable names and runs preparation commands, with the metadata provider the
// mount binds to it. The provider describes objects and source files on the
// same connection, keeps what it learned about source files, and is told
// whenever a command ran there; it belongs to one connection and refuses any
// other. The debugger defines the provider's interface here; the mount
// implements it.
//
// A session carries one exchange at a time and is used by one task at a time.

#include "zoredidaruv/src/debugger/mod.hpp"

#include "rudiv/src/qsys/records.hpp"
#include "rudiv/src/qsys/source_file/metadata.hpp"

#include "ZEZUZ/src/remote_command/channel.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zoredidaruv::debugger::metadata {

using zezuz::remote_command::RemoteCommandChannel;
using ObjectDescription = rudiv::qsys::ObjectDescription;
using SourceFileMetadata = rudiv::qsys::SourceFileMetadata;

class MetadataProvider;

struct MetadataSession {
    RemoteCommandChannel channel;
    // Bound once, by the target descriptor; released with the session.
    std::unique_ptr<MetadataProvider> provider;
    // The member-list user space REZOZEVE exists in the session's QTEMP.
    bool workspace_created = false;
};

// Serves one session's channel; each operation first checks that the session
// it is given is the one it was bound to.
class MetadataProvider {
public:
    virtual ~MetadataProvider() = default;
    // QUSROBJD (OBJD0200) of library/name of type "PGM" or "SRVPGM".
    virtual base::async::Awaitable<Result<ObjectDescription>> describe_object(MetadataSession& session,
                                                                              std::string library, std::string name,
                                                                              std::string type) = 0;
    // The record length and CCSID of a source physical file (library, then file).
    virtual base::async::Awaitable<Result<SourceFileMetadata>> describe_source_file(MetadataSession& session,
                                                                                    std::string library,
                                                                                    std::string file) = 0;
    // A CL command or program call ran on the channel: nothing cached from it is used again.
    virtual Result<void> invalidate_after_command(MetadataSession& session) = 0;
};

// The mount's factory, in the settings' first provider slot.
class MetadataProviderFactory {
public:
    virtual ~MetadataProviderFactory() = default;
    virtual Result<std::unique_ptr<MetadataProvider>> bind(const MetadataSession& session) = 0;
};

// The 4-byte big-endian binary input of a program parameter.
std::vector<std::uint8_t> binary_input(std::uint32_t value);

// Opens the session's channel (TLS when the context has it): seeds, sign-on,
// attributes. Callers bound it with their own deadline.
base::async::Awaitable<Result<MetadataSession>> connect_metadata_session(const zezuz::SignedOnContext& context,
                                                                        std::uint16_t port);

// Unsupported "debugger metadata provider is unavailable".
ZezuzError metadata_provider_unavailable();

// The factory of the first provider slot, or the provider-unavailable error.
Result<MetadataProviderFactory*> require_provider_factory(const DebuggerConnectionSettings& settings);

// The session of a descriptor's slot while it is open; Protocol "metadata
// session is closed" otherwise.
Result<MetadataSession*> live_session(std::optional<MetadataSession>& slot);

// The bound provider's object description, unchanged; without one, the
// provider-unavailable error at once.
base::async::Awaitable<Result<ObjectDescription>> acquire_metadata_provider(MetadataSession& session,
                                                                            std::string library, std::string name,
                                                                            std::string type);
// The bound provider's source-file format, the same way.
base::async::Awaitable<Result<SourceFileMetadata>> acquire_discovery_provider(MetadataSession& session,
                                                                              std::string library, std::string file);

// The used size of a user space from its 192-byte generic header, or the
// text of its refusal ("<label> user space header is <n> bytes; expected
// 192", "<label> reported invalid used size <n>").
std::expected<std::uint32_t, std::string> read_receiver_word(std::span<const std::uint8_t> header,
                                                             std::string_view label);

// The first `length` bytes of the user space QTEMP/REZOZEVE (QUSRTVUS).
base::async::Awaitable<Result<std::vector<std::uint8_t>>> retrieve_member_list_space(MetadataSession& session,
                                                                                     std::uint32_t length);

// How long ending a session's job waits for the server to close its side.
inline constexpr base::async::Duration kEndJobWait = std::chrono::seconds(5);

inline constexpr std::string_view kEndNotConfirmed = "metadata job end was not confirmed";

// Ends the session's server job: sends the end-job request once, shuts the
// send direction down and waits (at most `wait`) for the server to close its
// side, which the host does once the job has ended; then releases the
// connection with its provider. Success only when that close was seen; the
// send's or shutdown's error, or Connection "metadata job end was not
// confirmed".
base::async::Awaitable<Result<void>> end_metadata_job(MetadataSession session, base::async::Clock& clock,
                                                      base::async::Duration wait = kEndJobWait);

}  // namespace zoredidaruv::debugger::metadata
