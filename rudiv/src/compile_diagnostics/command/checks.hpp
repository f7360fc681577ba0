#pragma once
// What an ILE C or C++ compile must prove before its diagnostics are placed
// on member lines, beyond what the event file proves: that the command
// compiles exactly the selected member, and that the member's text holds
// nothing that makes the compiler number lines differently from its physical
// lines. Both are pure checks over texts.

#include "rudiv/src/compile_diagnostics/classify.hpp"

#include <string_view>

namespace rudiv::compile_diagnostics::command {

// True only for a CRTCMOD, CRTBNDC, CRTCPPMOD or CRTBNDCPP command of `kind`
// whose SRCFILE(LIB/FILE) and SRCMBR(MEMBER) name exactly `member`, with no
// parameter but the known keywords, each at most once.
bool proves_member_compile(CompilerKind kind, std::string_view command, const MemberIdentity& member);

// True when the text's physical lines may not be the compiler's line numbers
// (line directives and markers, trigraphs, digraph directives, raw strings,
// unterminated literals or comments, NUL bytes, oversized text).
bool has_unsupported_c_source(std::string_view source);

}  // namespace rudiv::compile_diagnostics::command
