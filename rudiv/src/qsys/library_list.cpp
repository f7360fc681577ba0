#include "rudiv/src/qsys/library_list.hpp"

#include "rudiv/src/qsys/paths.hpp"

#include "ZEZUZ/src/remote_command/protocol.hpp"

#include <unordered_set>

namespace rudiv::qsys {

namespace {
zezuz::ZezuzError invalid(std::string message) {
    return zezuz::error::from_io_error(base::IoError(base::IoErrorKind::InvalidInput, std::move(message)));
}
}  // namespace

zezuz::Result<std::optional<std::string>> library_list_command(const LibraryEnvironment& environment) {
    std::vector<std::string> parameters;
    if (environment.library_list) {
        const auto& list = *environment.library_list;
        if (list.size() > kMaxLibraryListEntries)
            return std::unexpected(invalid("one-shot library list must contain at most 250 libraries"));
        std::unordered_set<std::string> seen;
        std::string value;
        for (const auto& entry : list) {
            auto name = zezuz::qsys::validate_library_name(entry);
            if (!name) return std::unexpected(name.error());
            if (!seen.insert(*name).second)
                return std::unexpected(invalid("duplicate one-shot library list entry " + entry));
            if (!value.empty()) value += ' ';
            value += *name;
        }
        parameters.push_back("LIBL(" + (list.empty() ? std::string("*NONE") : value) + ")");
    }
    if (environment.current_library) {
        const auto& current = *environment.current_library;
        std::string value;
        if (ascii_iequals(current, "*CRTDFT")) {
            value = "*CRTDFT";
        } else {
            auto name = zezuz::qsys::validate_library_name(current);
            if (!name) return std::unexpected(name.error());
            value = *name;
        }
        parameters.push_back("CURLIB(" + value + ")");
    }
    if (parameters.empty()) return std::optional<std::string>{};
    std::string command = "QSYS/CHGLIBL";
    for (const auto& p : parameters) command += " " + p;
    return std::optional<std::string>{std::move(command)};
}

}  // namespace rudiv::qsys
