// fuzz-sort-seeds <capture folder> <output folder>: turns the connections
// fuzz-capture-host recorded into seed files, one folder per fuzz target:
//
//   signon_reply, command_reply, file_reply      each reply frame of that server
//   sql_client_replies                           each reply frame of the database server
//   host_frames                                  what a server sent on one connection (its
//                                                start), after a byte choosing how it is cut
//   qsys_receivers                               replies to the program calls rudiv reads
//                                                (QUSROBJD, QUSRMBRD, QDBRTVFD, QWCRSSTS,
//                                                QWCRDTAA, QZRUCLSP)
//   qsys_user_space                              user-space contents returned by QUSRTVUS
//   hostsim_cl_parser                            CL command texts of run-command requests
//   hostsim_runsql                               the SQL statements of RUNSQL commands
//   hostsim_config                               host-sim configurations
//   hostsim_handshake                            each connection's client bytes up to and
//                                                including its sign-on or start-server request
//   hostsim_command_requests,                    a connection's client bytes after the
//   hostsim_file_requests                        start-server request (the target signs on itself)
//   hostsim_web_requests                         a web port connection's client bytes (HTTP)
//
// Files are named by a hash of their content, so repeated exchanges collapse.
// scripts/fuzz-seeds.sh then keeps only the seeds that reach new code.

#include "ZEZUZ/src/ccsid/ccsid.hpp"
#include "ZEZUZ/src/remote_command/protocol.hpp"
#include "base/bytes.hpp"
#include "host-sim/src/cl/parser.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kHeaderSize = 20;
constexpr std::size_t kMaxSeedBytes = 256 * 1024;
// A connection's stream is cut to its start: its first frames tell as much.
constexpr std::size_t kMaxStreamSeedBytes = 16 * 1024;
constexpr std::uint16_t kStartServer = 0x7002;
constexpr std::uint16_t kSignonInfo = 0x7004;
constexpr std::uint16_t kRunCommand = 0x1002;
constexpr std::uint16_t kCallProgram = 0x1003;

const std::set<std::string> kReceiverPrograms = {"QUSROBJD", "QUSRMBRD", "QDBRTVFD",
                                                 "QWCRSSTS", "QWCRDTAA", "QZRUCLSP"};

Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The complete frames of one direction of a connection, in order.
std::vector<base::ByteSpan> frames_of(const Bytes& stream) {
    std::vector<base::ByteSpan> frames;
    std::size_t at = 0;
    for (;;) {
        auto length = base::load_u32_at(stream, at);
        if (!length || *length < kHeaderSize || *length > stream.size() - at) break;
        frames.push_back(base::ByteSpan(stream).subspan(at, *length));
        at += *length;
    }
    return frames;
}

std::uint16_t request_id(base::ByteSpan frame) { return base::load_u16_at(frame, 18).value_or(0); }
std::uint32_t correlation(base::ByteSpan frame) { return base::load_u32_at(frame, 12).value_or(0); }

class Seeds {
public:
    explicit Seeds(fs::path out) : out_(std::move(out)) {}

    void add(const std::string& target, base::ByteSpan bytes) {
        if (bytes.empty() || bytes.size() > kMaxSeedBytes) return;
        std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
        for (auto b : bytes) hash = (hash ^ b) * 1099511628211ull;
        char name[17];
        std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
        fs::create_directories(out_ / target);
        const auto path = out_ / target / name;
        if (fs::exists(path)) return;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ++counts_[target];
    }
    void add(const std::string& target, std::string_view text) { add(target, base::as_bytes(text)); }

    void report() const {
        for (const auto& [target, n] : counts_) std::printf("%6zu %s\n", n, target.c_str());
    }

private:
    fs::path out_;
    std::map<std::string, std::size_t> counts_;
};

std::string program_name(base::ByteSpan request) {
    auto field = base::slice_at(request, kHeaderSize, 10);
    if (!field) return {};
    auto name = zezuz::ccsid::decode(*field, 37).value_or("");
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
}

// The first output parameter's receiver length of a program call.
std::size_t receiver_capacity(base::ByteSpan request) {
    const auto template_length = base::load_u16_at(request, 16).value_or(0);
    for (std::size_t at = kHeaderSize + template_length; at + 12 <= request.size();) {
        const auto ll = base::load_u32_at(request, at).value_or(0);
        if (ll < 6 || ll > request.size() - at) break;
        const auto usage = base::load_u16_at(request, at + 10).value_or(0);
        if (usage != zezuz::remote_command::protocol::kUsageInput)
            return base::load_u32_at(request, at + 6).value_or(0);
        at += ll;
    }
    return 0;
}

std::optional<std::string> command_text(base::ByteSpan request) {
    const auto template_length = base::load_u16_at(request, 16).value_or(0);
    for (std::size_t at = kHeaderSize + template_length; at + 10 <= request.size();) {
        const auto ll = base::load_u32_at(request, at).value_or(0);
        if (ll < 6 || ll > request.size() - at) break;
        if (base::load_u16_at(request, at + 4) == 0x1104) {
            const auto ccsid = base::load_u32_at(request, at + 6).value_or(0);
            auto text = zezuz::ccsid::decode(request.subspan(at + 10, ll - 10), static_cast<std::uint16_t>(ccsid));
            if (text) return *text;
        }
        at += ll;
    }
    return std::nullopt;
}

void sort_connection(const std::string& server, const Bytes& sent, const Bytes& answered, Seeds& seeds) {
    if (server == "web") {
        seeds.add("hostsim_web_requests", base::ByteSpan(sent));
        return;
    }
    const auto requests = frames_of(sent);
    const auto replies = frames_of(answered);
    if (server == "database") {
        for (auto reply : replies) seeds.add("sql_client_replies", reply);
    }
    if (server == "signon" || server == "command" || server == "file") {
        for (auto reply : replies) seeds.add(server + "_reply", reply);
        Bytes stream = {static_cast<std::uint8_t>(answered.size() % 8)};
        stream.insert(stream.end(), answered.begin(),
                      answered.begin() + std::min(answered.size(), kMaxStreamSeedBytes));
        seeds.add("host_frames", base::ByteSpan(stream));
    }

    // The handshake: everything up to the request that signs on.
    std::size_t signed_on = 0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto id = request_id(requests[i]);
        if (id == kStartServer || id == kSignonInfo) {
            signed_on = static_cast<std::size_t>(requests[i].data() + requests[i].size() - sent.data());
            break;
        }
    }
    seeds.add("hostsim_handshake", base::ByteSpan(sent).first(signed_on ? signed_on : sent.size()));
    if (signed_on && (server == "command" || server == "file")) {
        seeds.add("hostsim_" + server + "_requests", base::ByteSpan(sent).subspan(signed_on));
    }
    if (server != "command") return;

    std::map<std::uint32_t, base::ByteSpan> by_correlation;
    for (auto request : requests) {
        by_correlation[correlation(request)] = request;
        if (request_id(request) == kRunCommand) {
            auto text = command_text(request);
            if (!text) continue;
            seeds.add("hostsim_cl_parser", *text);
            auto command = hostsim::cl::parse(*text);
            if (!command || command->name != "RUNSQL") continue;
            for (const auto& parameter : command->parameters) {
                if (parameter.keyword == "SQL") seeds.add("hostsim_runsql", hostsim::cl::value_text(parameter.value));
            }
        }
    }
    for (auto reply : replies) {
        auto it = by_correlation.find(correlation(reply));
        if (it == by_correlation.end() || request_id(it->second) != kCallProgram) continue;
        const auto program = program_name(it->second);
        if (kReceiverPrograms.contains(program)) seeds.add("qsys_receivers", reply);
        if (program == "QUSRTVUS") {
            auto space = zezuz::remote_command::protocol::parse_call_program_reply(reply, "QUSRTVUS",
                                                                                   receiver_capacity(it->second));
            if (space) seeds.add("qsys_user_space", base::ByteSpan(*space));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <capture folder> <output folder>\n", argv[0]);
        return 2;
    }
    Seeds seeds(argv[2]);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(argv[1], ec)) {
        const auto path = entry.path();
        if (path.extension() == ".json") {
            const auto config = read_file(path);
            seeds.add("hostsim_config", base::ByteSpan(config));
            continue;
        }
        if (path.extension() != ".c2s") continue;
        const auto stem = path.stem().string();
        const auto server = stem.substr(0, stem.find('-'));
        auto answered = path;
        answered.replace_extension(".s2c");
        sort_connection(server, read_file(path), read_file(answered), seeds);
    }
    if (ec) {
        std::fprintf(stderr, "%s: %s\n", argv[1], ec.message().c_str());
        return 2;
    }
    seeds.report();
    return 0;
}
