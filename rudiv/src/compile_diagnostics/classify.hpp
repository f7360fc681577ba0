#pragma once
// Compile commands as the compile diagnostics see them: which compiler a
// command text runs, the member identity it names, the source lines, and
// whether a C or C++ source keeps a provable physical line numbering.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rudiv::compile_diagnostics {

enum class CompileCommandKind : std::uint8_t {
    CrtRpgMod = 0,
    CrtBndRpg = 1,
    CrtClMod = 2,
    CrtBndCl = 3,
    CrtClPgm = 4,
    CrtCblMod = 5,
    CrtBndCbl = 6,
    CrtCblPgm = 7,
    CrtCMod = 8,
    CrtBndC = 9,
    CrtCppMod = 10,
    CrtBndCpp = 11,
    CrtRpgPgm = 12,
    CrtSqlRpgI = 13,
    CrtSqlCI = 14,
    CrtSqlCppI = 15,
    CrtSqlCblI = 16,
    None = 255,
};

struct MemberIdentity {
    std::string library;
    std::string file;
    std::string member;
};

CompileCommandKind classify_compile_command(std::string_view command);
// Lines split at CR LF, a lone CR or a lone LF, without the line ends.
std::vector<std::string> split_crlf_lines(std::string_view text);
// True when the physical line numbering of a C/C++ source cannot be proved.
bool line_numbering_unprovable(std::string_view source);
// True only for a C/C++ compile whose parameters name exactly this member.
bool command_names_member(CompileCommandKind kind, std::string_view command, const MemberIdentity& member);

}  // namespace rudiv::compile_diagnostics

namespace rudiv::one_shot {

using compile_diagnostics::MemberIdentity;
// "/QSYS.LIB/<library>.LIB/<file>.FILE/<member>.MBR".
std::string member_native_path(const MemberIdentity& member);

}  // namespace rudiv::one_shot
