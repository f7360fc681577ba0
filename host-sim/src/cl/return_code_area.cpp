/*
 * Writes the job's RETURNCODE data area at its full fixed length, creating it on first use.
 */
#include "host-sim/src/cl/return_code_area.hpp"

#include "host-sim/src/state/object_model.hpp"

namespace hostsim::cl {

void set_return_code_area(Host& host, const state::Job& job, const std::string& value) {
    auto& st = *host.state;
    const auto library = job.qtemp_key();
    // Longer values are cut and shorter ones filled with blanks: "OK" is stored with 398 blanks
    // behind it.
    std::string padded = value.substr(0, kReturnCodeAreaLength);
    padded.resize(kReturnCodeAreaLength, ' ');
    if (!state::data_area(st, library, "RETURNCODE")) {
        state::DataAreaInfo info;
        info.length = kReturnCodeAreaLength;
        info.value = padded;
        state::create_data_area(st, library, "RETURNCODE", info);
        return;
    }
    state::change_data_area(st, library, "RETURNCODE", padded);
}

}  // namespace hostsim::cl
