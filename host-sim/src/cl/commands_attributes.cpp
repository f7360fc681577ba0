// CHGATR OBJ('<path>') ATR(*CCSID) VALUE(n): tags a stream file with the
// CCSID of its data. Only the *CCSID attribute of stream files is known; the
// tag is kept with the file's identity (device and inode) and can be read
// through the control endpoint: {"streamCcsid": "/tmp/x.txt"} answers
// {"ccsid": n} (null when the file has no tag).

#include "host-sim/src/cl/job_resources.hpp"
#include "host-sim/src/cl/registry.hpp"
#include "host-sim/src/control/control.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace hostsim::cl {
namespace stream_attributes {

using FileIdentity = std::pair<dev_t, ino_t>;

std::mutex tags_mutex;
std::map<FileIdentity, std::uint32_t>& tags() {
    static std::map<FileIdentity, std::uint32_t> table;
    return table;
}

std::optional<FileIdentity> identity_of(const std::string& real) {
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

bool chgatr(CommandContext& ctx) {
    const auto path = ctx.text("OBJ");
    if (ctx.text("ATR") != "*CCSID") return ctx.fail("CPD0084", "Value for parameter ATR not valid.");
    auto ccsid = whole_number(ctx.text("VALUE"));
    if (!ccsid || *ccsid <= 0 || !wire::ccsid_supported(static_cast<std::uint32_t>(*ccsid)))
        return ctx.fail("CPD0084", "Value for parameter VALUE not valid.");
    auto real = stream_file_path(ctx.host, ctx.job, path);
    auto identity = real ? identity_of(*real) : std::nullopt;
    if (!identity) {
        ctx.messages.push_back(rmtcmd::diagnostic("CPFA0A9", fmt::format("Object not found.  Object is {}.", path)));
        return ctx.fail("CPFB414", "Attribute not changed.");
    }
    std::lock_guard lock(tags_mutex);
    tags()[*identity] = static_cast<std::uint32_t>(*ccsid);
    ctx.complete("CPCB414", "Attribute changed.");
    return true;
}

std::expected<boost::json::object, std::string> stream_ccsid(Host& host, const boost::json::object& request) {
    if (request.size() != 1 || !request.at("streamCcsid").is_string())
        return std::unexpected("streamCcsid must be the only key and a path");
    const std::string path(request.at("streamCcsid").as_string());
    std::optional<FileIdentity> identity;
    {
        auto state_lock = host.state->lock();
        state::Job nobody;
        if (auto real = stream_file_path(host, nobody, path)) identity = identity_of(*real);
    }
    boost::json::object answer;
    answer["ccsid"] = nullptr;
    if (identity) {
        std::lock_guard lock(tags_mutex);
        if (auto it = tags().find(*identity); it != tags().end()) answer["ccsid"] = it->second;
    }
    return answer;
}

const CommandRegistrar chgatr_command{
    {"CHGATR", {{"OBJ", true}, {"ATR", true}, {"VALUE", true}, {"SUBTREE"}, {"SYMLNK"}}, chgatr}};
const control::ControlRegistrar stream_ccsid_registrar{"streamCcsid", stream_ccsid};

}  // namespace stream_attributes
}  // namespace hostsim::cl
