#include "zoredidaruv/src/debugger/dap/native/object_identity.hpp"

#include "zoredidaruv/src/debugger/dap/interface/interface.hpp"

#include <string>

namespace zoredidaruv::debugger::dap::native {

namespace {

bool is_job_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '#' || c == '$' ||
           c == '@' || c == '_';
}

bool is_job_name(std::string_view part) {
    if (part.empty() || part.size() > 10) return false;
    for (char c : part)
        if (!is_job_name_char(c)) return false;
    return true;
}

}  // namespace

Result<NativeObjectKind> parse_object_kind(std::string_view text) {
    if (text == "PGM") return NativeObjectKind::Program;
    if (text == "SRVPGM") return NativeObjectKind::ServiceProgram;
    return std::unexpected(unsupported_error("unsupported native object kind"));
}

std::string_view object_kind_text(NativeObjectKind kind) {
    return kind == NativeObjectKind::ServiceProgram ? "SRVPGM" : "PGM";
}

bool object_path_matches(NativeObjectKind kind, std::string_view path, std::string_view library,
                         std::string_view program) {
    if (interface::equals_ignoring_ascii_case(path, program)) return true;
    // "/QSYS.LIB/<library>.LIB/<program>.<kind>", compared piece by piece
    // instead of built (every stop asks).
    const std::string_view pieces[] = {"/QSYS.LIB/", library, ".LIB/", program, ".", object_kind_text(kind)};
    for (const auto piece : pieces) {
        if (path.size() < piece.size() || !interface::equals_ignoring_ascii_case(path.substr(0, piece.size()), piece))
            return false;
        path.remove_prefix(piece.size());
    }
    return path.empty();
}

Result<void> parse_owned_job_identity(std::string_view text) {
    const auto refuse = [] { return std::unexpected(protocol_error(kUnrecognizedJobIdentity)); };
    const auto first = text.find('/');
    if (first == std::string_view::npos) return refuse();
    const auto second = text.find('/', first + 1);
    if (second == std::string_view::npos || text.find('/', second + 1) != std::string_view::npos) return refuse();
    const auto number = text.substr(0, first);
    if (number.size() != 6) return refuse();
    for (char c : number)
        if (c < '0' || c > '9') return refuse();
    if (!is_job_name(text.substr(first + 1, second - first - 1)) || !is_job_name(text.substr(second + 1)))
        return refuse();
    return {};
}

}  // namespace zoredidaruv::debugger::dap::native
