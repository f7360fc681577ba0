// Control requests that change the host behind its clients' backs, as other
// jobs and operators of a real host do:
//   {"memberDelete":{"library":"L","file":"F","member":"M"}}  ->  {"outcome":"removed"|"not found"}
//   {"ifsFile":{"path":"/a/b.txt","text":"...","delete":false}}
//       writes (or with "delete":true removes) an IFS file; a written file's
//       modification time moves on by at least one second, so its version
//       always changes.  ->  {"outcome":"written"|"removed"|"not found"}
//       With "server" and "point" the change waits until that server next
//       reaches that request point (before it serves it); the answer is then
//       empty and memberEditLog tells what it did.
//   {"storage":{"capacityMb":N,"usage":U}}  the QWCRSSTS figures (U in
//       ten-thousandths of a percent, at most 1000000); {"storage":{}} goes
//       back to the measured ones.
//   {"tlsIdentity":{"server":"web","certificate":"chain.pem","privateKey":"key.pem"}}
//       the server's TLS twin presents that identity to the connections
//       that come from now on (a certificate for another name, say);
//       without the two files it goes back to the host's own.

#include "host-sim/src/config/strict_json.hpp"
#include "host-sim/src/control/control.hpp"
#include "host-sim/src/faults/member_knobs.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/programs/system_storage.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace hostsim::control {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxObjectName = 10;
constexpr std::size_t kMaxKnobIfsPath = 4096;

std::expected<std::string, std::string> object_name(config::ObjectReader& r, std::string_view key) {
    auto name = r.string(key).value_or("");
    if (name.empty() || name.size() > kMaxObjectName) return std::unexpected("memberDelete names an invalid member");
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return name;
}

std::expected<boost::json::object, std::string> member_delete(Host& host, const boost::json::object& request) {
    if (request.size() != 1) return std::unexpected("memberDelete must be the only key");
    config::ObjectReader r(request.at("memberDelete"), "memberDelete");
    auto library = object_name(r, "library");
    auto file = object_name(r, "file");
    auto member = object_name(r, "member");
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    if (!library || !file || !member) return std::unexpected("memberDelete names an invalid member");
    boost::json::object answer;
    answer["outcome"] =
        host.state->remove_member(*library, *file, *member) == state::Status::Ok ? "removed" : "not found";
    return answer;
}

// The file under the IFS root that an absolute IFS path names; refuses paths
// that leave the root or name the root itself.
std::expected<fs::path, std::string> ifs_file(const Host& host, const std::string& path) {
    if (path.empty() || path.size() > kMaxKnobIfsPath || path.front() != '/')
        return std::unexpected("ifsFile.path must be an absolute IFS path");
    fs::path relative;
    std::size_t at = 1;
    while (at <= path.size()) {
        auto next = path.find('/', at);
        if (next == std::string::npos) next = path.size();
        std::string_view part(path.data() + at, next - at);
        if (part.empty() || part == "." || part == "..")
            return std::unexpected("ifsFile.path has an invalid component");
        relative /= std::string(part);
        at = next + 1;
    }
    if (relative.empty()) return std::unexpected("ifsFile.path must name a file");
    return host.state->ifs_root() / relative;
}

// Moves the modification time to now, or one second past the old one when
// that is later, so a change in the same second still shows.
void bump_modification_time(const fs::path& file, std::optional<fs::file_time_type> before) {
    std::error_code ec;
    auto stamp = fs::last_write_time(file, ec);
    if (ec) return;
    if (before && stamp <= *before + std::chrono::seconds(1))
        fs::last_write_time(file, *before + std::chrono::seconds(1), ec);
}

// Writes `text` to the file (removes it without a text): "written",
// "removed", "not found", or "not written".
std::string change_ifs_file(const fs::path& file, const std::optional<std::string>& text) {
    std::error_code ec;
    if (!text) return fs::remove(file, ec) ? "removed" : "not found";
    std::optional<fs::file_time_type> before;
    if (auto old = fs::last_write_time(file, ec); !ec) before = old;
    fs::create_directories(file.parent_path(), ec);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!out) return "not written";
        out.write(text->data(), static_cast<std::streamsize>(text->size()));
    }
    bump_modification_time(file, before);
    return "written";
}

std::expected<boost::json::object, std::string> ifs_file_knob(Host& host, const boost::json::object& request) {
    if (request.size() != 1) return std::unexpected("ifsFile must be the only key");
    config::ObjectReader r(request.at("ifsFile"), "ifsFile");
    auto path = r.string("path").value_or("");
    auto text = r.string("text");
    auto remove = r.boolean("delete").value_or(false);
    auto server = r.string("server").value_or("");
    auto point = r.string("point").value_or("");
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    if (remove == text.has_value()) return std::unexpected("ifsFile needs either text or delete");
    if (server.empty() != point.empty()) return std::unexpected("ifsFile needs both server and point, or neither");
    auto file = ifs_file(host, path);
    if (!file) return std::unexpected(file.error());
    boost::json::object answer;
    if (!point.empty()) {
        faults::schedule_change({.what = "IFS file " + path,
                                 .server = std::move(server),
                                 .point = std::move(point),
                                 .apply = [file = *file, text] { return change_ifs_file(file, text); }});
        return answer;
    }
    auto outcome = change_ifs_file(*file, text);
    if (outcome == "not written") return std::unexpected("ifsFile could not write " + path);
    answer["outcome"] = std::move(outcome);
    return answer;
}

std::expected<boost::json::object, std::string> storage(Host&, const boost::json::object& request) {
    if (request.size() != 1) return std::unexpected("storage must be the only key");
    if (!request.at("storage").is_object()) return std::unexpected("storage must be an object");
    if (request.at("storage").as_object().empty()) {
        programs::set_storage_figures(std::nullopt);
        return boost::json::object{};
    }
    config::ObjectReader r(request.at("storage"), "storage");
    auto capacity = r.integer("capacityMb", 1, UINT32_MAX);
    auto usage = r.integer("usage", 0, 1000000);
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    if (!capacity || !usage) return std::unexpected("storage needs capacityMb and usage");
    programs::set_storage_figures(
        programs::StorageFigures{static_cast<std::uint32_t>(*capacity), static_cast<std::uint32_t>(*usage)});
    return boost::json::object{};
}

std::expected<boost::json::object, std::string> tls_identity(Host& host, const boost::json::object& request) {
    const auto* spec = request.at("tlsIdentity").if_object();
    if (!spec || !spec->contains("server") || !spec->at("server").is_string())
        return std::unexpected(std::string("tlsIdentity needs {\"server\": name, \"certificate\", \"privateKey\"}"));
    if (!host.tls) return std::unexpected(std::string("tlsIdentity: the host has no TLS identity"));
    const std::string server(spec->at("server").as_string());
    const auto* certificate = spec->if_contains("certificate");
    const auto* key = spec->if_contains("privateKey");
    if (!certificate && !key) {
        host.tls->use_for(server, nullptr);
        return boost::json::object{};
    }
    if (!certificate || !certificate->is_string() || !key || !key->is_string())
        return std::unexpected(std::string("tlsIdentity needs both certificate and privateKey as texts"));
    auto context = net::TlsContext::build(std::string(certificate->as_string()), std::string(key->as_string()));
    if (!context) return std::unexpected(context.error());
    host.tls->use_for(server, std::move(*context));
    return boost::json::object{};
}

const ControlRegistrar member_delete_registrar{"memberDelete", member_delete};
const ControlRegistrar tls_identity_registrar{"tlsIdentity", tls_identity};
const ControlRegistrar ifs_file_registrar{"ifsFile", ifs_file_knob};
const ControlRegistrar storage_registrar{"storage", storage};

}  // namespace
}  // namespace hostsim::control
