#pragma once
// Prepares a compile of a source member so that its diagnostics can be placed
// on source lines: resolves the compiler, allocates the member, takes a
// snapshot of its text, and puts a private event file with an EVFEVENT
// override in place. What it leaves on the host is told by the two flags.

#include "rudiv/src/compile_diagnostics/classify.hpp"
#include "rudiv/src/ifs/session.hpp"

#include "ZEZUZ/src/error/error.hpp"
#include "ZEZUZ/src/remote_command/channel.hpp"
#include "base/async/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace rudiv::one_shot::diagnostics {

inline constexpr std::size_t kSnapshotBudget = 262144;

struct Prepared {
    std::string output_file;
    std::string event_stream_path;
    std::vector<std::string> source_lines;
    std::string source_text;
    std::uint64_t physical_line_count = 0;
    bool command_names_member = false;
    bool generated_sql_private = false;
};

struct Unavailable {
    std::string reason;
};

using LocatedCompilePreparation = std::variant<Prepared, Unavailable>;

struct PrivateNames {
    std::string output_file;        // "IC" + first 8 hex digits, upper case
    std::string event_stream_path;  // "/tmp/rudiv-compile-<32 lower-case hex digits>.txt"
};
PrivateNames private_names(const std::array<std::uint8_t, 16>& token);

// Counts line feeds, plus one for a last line without one.
std::uint64_t physical_line_count(std::string_view text);

boost::asio::awaitable<zezuz::Result<LocatedCompilePreparation>> prepare_located_compile(
    std::string_view command, compile_diagnostics::CompileCommandKind kind,
    zezuz::remote_command::RemoteCommandChannel& channel, ifs::FileServiceSession& files, const MemberIdentity& member,
    bool& allocation_held, bool& override_installed, base::async::Clock& clock = base::async::steady_clock());

// The same with a given token instead of one from the system's random source.
boost::asio::awaitable<zezuz::Result<LocatedCompilePreparation>> prepare_located_compile_with_token(
    std::string_view command, compile_diagnostics::CompileCommandKind kind,
    zezuz::remote_command::RemoteCommandChannel& channel, ifs::FileServiceSession& files, const MemberIdentity& member,
    bool& allocation_held, bool& override_installed, base::async::Clock& clock, std::array<std::uint8_t, 16> token);

}  // namespace rudiv::one_shot::diagnostics
