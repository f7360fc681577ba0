#pragma once
// The expressions a stopped program's values are read by: a native
// identifier (a name as the program's language writes it, optionally with a
// leading "&"), a member and index path of an ILE C view (rec.item[3]), and
// the assignment test; the spelling in which the debug server expects a
// name, and the comparison of two names under that spelling. Pure functions.

#include <cstdint>
#include <string>
#include <string_view>

namespace zoredidaruv::debugger::dap::native::runtime {

// How an expression becomes the name the debug server is sent.
enum class NameForm : std::uint8_t {
    AsWritten = 0,
    // ASCII letters upper-cased (ILE RPG).
    UpperCase = 1,
    // One leading "&" dropped, the rest upper-cased, "&" put back (CL).
    ClVariable = 2,
    // As written; a repeat at the same stop refreshes by the remembered text (ILE C).
    CIdentity = 3,
};

std::string normalize_variable_name(NameForm form, std::string_view name);

// UpperCase: equal under ASCII case folding; ClVariable: the same after one
// leading "&" is dropped from each side; the other forms: byte equality.
bool names_equal(NameForm form, std::string_view a, std::string_view b);

}  // namespace zoredidaruv::debugger::dap::native::runtime

namespace zoredidaruv::debugger::dap::native::runtime::watch {

inline constexpr std::size_t kMaxIdentifierBytes = 128;
inline constexpr std::size_t kMaxPathBytes = 256;
inline constexpr std::size_t kMaxPathSuffixes = 8;

// An optional "&", then 1 to 128 letters, digits, "#", "$", "@" or "_", the
// first no digit.
bool is_native_identifier(std::string_view text);
// The text holds "=" anywhere.
bool is_assignment_expression(std::string_view text);
// A head name (a letter or "_", then letters, digits or "_") followed by 1
// to 8 member selections (".name") or indexes ("[n]", n at most
// 2,147,483,647 without a leading zero), 1 to 256 bytes in all.
bool is_valid_watch_expression(std::string_view text);

}  // namespace zoredidaruv::debugger::dap::native::runtime::watch
