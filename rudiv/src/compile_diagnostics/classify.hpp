#pragma once
// Compile commands as the compile diagnostics see them: which compiler a
// command text runs, the member identity it names, and the source lines.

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
using CompilerKind = CompileCommandKind;

// The ILE C and C++ compilers (their event records carry version 1).
constexpr bool is_c_compiler(CompileCommandKind k) {
    return k == CompileCommandKind::CrtCMod || k == CompileCommandKind::CrtBndC || k == CompileCommandKind::CrtCppMod ||
           k == CompileCommandKind::CrtBndCpp;
}
constexpr bool is_sql_precompiler(CompileCommandKind k) {
    return k == CompileCommandKind::CrtSqlRpgI || k == CompileCommandKind::CrtSqlCI ||
           k == CompileCommandKind::CrtSqlCppI || k == CompileCommandKind::CrtSqlCblI;
}

// One source member of the QSYS file system, its names as received.
struct MemberIdentity {
    std::string library;
    std::string file;
    std::string member;
    // All three names 1-10 bytes: A-Z, #, $, @, _ first, digits too after it.
    bool is_native() const;
    // "<library>/<file>(<member>)".
    std::string display() const;
    friend bool operator==(const MemberIdentity&, const MemberIdentity&) = default;
};

// A native simple name: 1-10 bytes, A-Z, #, $, @, _ first, digits too after it.
bool is_native_name(std::string_view name);
// Byte equality with ASCII letters compared case-insensitively.
bool ascii_iequals(std::string_view a, std::string_view b);

CompileCommandKind classify_compile_command(std::string_view command);
// Lines split at CR LF, a lone CR or a lone LF, without the line ends.
std::vector<std::string> split_crlf_lines(std::string_view text);

}  // namespace rudiv::compile_diagnostics

namespace rudiv::one_shot {

using compile_diagnostics::MemberIdentity;
// "/QSYS.LIB/<library>.LIB/<file>.FILE/<member>.MBR".
std::string member_native_path(const MemberIdentity& member);

}  // namespace rudiv::one_shot
