#pragma once
// The names of the CL variables a module of a CL program declares, read page
// by page from the host's QteDumpModuleVariables (format DMPV0100) through
// QZRUCLSP, within fixed limits (4 pages, 64 names, 8,192 bytes of names, 5
// seconds in all). The read runs as a task on a session lent to it and hands
// the session back with its result.

#include "zoredidaruv/src/debugger/metadata/metadata.hpp"

#include "ZEZUZ/src/remote_command/protocol.hpp"

#include "base/async/clock.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zoredidaruv::debugger::metadata::debugger_symbols {

inline constexpr std::size_t kReceiverBytes = 65536;
inline constexpr std::size_t kPageLimit = 4;
inline constexpr auto kReadDeadline = std::chrono::seconds(5);

using ContinuationHandle = std::array<std::uint8_t, 16>;

// The task's input; the task owns the session until it hands it back.
struct ClSymbolRequest {
    MetadataSession session;
    std::string library;
    std::string program;
    std::string module;
    // 0 a program (PGM), 1 a service program (SRVPGM).
    std::uint8_t kind = 0;
};

struct ClSymbolResult {
    MetadataSession session;
    // The names with their "&", in ascending byte order.
    Result<std::vector<std::string>> names;
};

// The task body: checks the names, reads within the deadline, returns the session.
base::async::Awaitable<ClSymbolResult> load_cl_symbols(ClSymbolRequest request, base::async::Clock& clock);

// The paging loop.
base::async::Awaitable<Result<std::vector<std::string>>> read_cl_symbols(MetadataSession& session,
                                                                         std::string_view library,
                                                                         std::string_view program,
                                                                         std::string_view module,
                                                                         std::string_view kind);

std::vector<zezuz::remote_command::protocol::ProgramParameter> dump_variables_parameters(
    std::string_view library, std::string_view program, std::string_view kind, std::string_view module,
    const ContinuationHandle& handle);

// The 65,536-byte receiver of a QZRUCLSP reply.
Result<std::vector<std::uint8_t>> parse_symbol_reply(std::span<const std::uint8_t> reply);

struct DmpvPage {
    std::vector<std::string> names;
    ContinuationHandle continuation{};
    std::uint32_t bytes_returned = 0;
    std::uint32_t sections = 0;
};

Result<DmpvPage> parse_dmpv_page(std::span<const std::uint8_t> receiver, std::string_view library,
                                 std::uint16_t ccsid);

// 1 to 10 characters of A-Z, 0-9, # $ @ _.
bool is_cl_name(std::string_view text);

// Data, with `text` over an I/O error of kind other.
ZezuzError data_error(std::string_view text);

}  // namespace zoredidaruv::debugger::metadata::debugger_symbols
