/*
 * Turns the library names that commands write into the keys objects are stored under, and back for
 * display. Outside *LIBL, locate resolves through target_library, so an empty name or *CURLIB
 * means the same library in a lookup as in a creation.
 */
#include "host-sim/src/cl/objects.hpp"

namespace hostsim::cl {

std::string shown(const std::string& key) { return key.rfind("QTEMP#", 0) == 0 ? "QTEMP" : key; }

std::string target_library(const state::Job& job, const std::string& library) {
    if (library == "*CURLIB" || library.empty()) return job.current_library.empty() ? "QGPL" : job.current_library;
    return job.resolve_library(library);
}

std::optional<std::string> locate(Host& host, const state::Job& job, const std::string& library,
                                  const std::string& name, const std::string& type) {
    auto exists = [&](const std::string& lib) { return host.state->object(lib, name, type).has_value(); };
    if (library == "*LIBL") {
        // The first entry that holds the name and type wins, so the order of search_order matters.
        for (const auto& lib : job.search_order()) {
            auto key = job.resolve_library(lib);
            if (exists(key)) return key;
        }
        return std::nullopt;
    }
    auto key = target_library(job, library);
    if (exists(key)) return key;
    return std::nullopt;
}

}  // namespace hostsim::cl
