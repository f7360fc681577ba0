// What jobs left behind on the host, for tests that check a client cleaned
// up after itself:
//   {"leftovers":true}  ->  {"qtemp":[{"job":N,"name":"X","type":"*FILE"},...],
//                            "directories":["/tmp/d",...]}
// "qtemp" lists the objects in the QTEMP of every job alive now; "directories"
// the directories directly under the IFS's /tmp (where staging directories go).

#include "host-sim/src/control/control.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/state/job.hpp"
#include "host-sim/src/state/object_model.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace hostsim::control {
namespace {

std::expected<boost::json::object, std::string> leftovers(Host& host, const boost::json::object& request) {
    if (request.size() != 1 || !request.at("leftovers").is_bool())
        return std::unexpected("leftovers must be the only key, with true");
    boost::json::array qtemp;
    for (const auto& job : host.jobs.list()) {
        const auto key = job->qtemp_key();
        if (!host.state->library_exists(key)) continue;
        for (const auto& o : state::library_objects(*host.state, key)) {
            boost::json::object entry;
            entry["job"] = job->number;
            entry["name"] = o.name;
            entry["type"] = o.type;
            qtemp.push_back(std::move(entry));
        }
    }
    std::vector<std::string> directories;
    std::error_code ec;
    const auto tmp = host.state->ifs_root() / "tmp";
    for (std::filesystem::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) directories.push_back("/tmp/" + it->path().filename().string());
    }
    std::sort(directories.begin(), directories.end());
    boost::json::array dirs;
    for (auto& d : directories) dirs.push_back(boost::json::value(d));
    boost::json::object answer;
    answer["qtemp"] = std::move(qtemp);
    answer["directories"] = std::move(dirs);
    return answer;
}

const ControlRegistrar leftovers_request{"leftovers", leftovers};

}  // namespace
}  // namespace hostsim::control
