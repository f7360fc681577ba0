#include "mount-sql/src/native/discovery/discovery.hpp"

#include "base/async/deadline.hpp"
#include "mount-sql/src/framing/framing.hpp"
#include "mount-sql/src/ipc/windows/private_access.hpp"
#include "mount-sql/src/tools/json_strict.hpp"
#include "mount-sql/src/uuid/uuid.hpp"
#include "platform/src/local_pipe/local_pipe.hpp"
#include "windows-shell-common/library_copy.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

namespace mount_sql::native::discovery {

namespace bj = boost::json;
using tools::json_text;

namespace {

constexpr std::size_t kSqlInfoReplyLimit = 8'388'608;
constexpr std::size_t kCommandInfoReplyLimit = 65'536;

std::optional<std::uint64_t> unsigned_of(const bj::value& v) {
    if (v.is_uint64()) return v.get_uint64();
    if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
    return std::nullopt;
}

std::optional<std::uint32_t> u32_of(const bj::value& v) {
    const auto n = unsigned_of(v);
    if (!n || *n > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

bool is_one(const bj::value* v) { return v != nullptr && unsigned_of(*v) == 1u; }

const bj::value* member(const bj::value& v, std::string_view key) {
    const auto* o = v.if_object();
    return o ? o->if_contains(key) : nullptr;
}

std::string text_or_empty(const bj::value& v, std::string_view key) {
    const auto* m = member(v, key);
    const auto t = m ? json_text(*m) : std::nullopt;
    return t ? std::string(*t) : std::string();
}

bool upper_hex(std::string_view text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
           });
}

bj::string_view sv(const std::string& s) { return bj::string_view(s.data(), s.size()); }

}  // namespace

bj::value to_json(const McpPolicy& p) {
    bj::object out{{"version", p.version}, {"allowed", p.allowed}};
    if (p.pipe) out["pipe"] = sv(*p.pipe);
    return out;
}

bj::value to_json(const CommandPolicy& p) {
    return bj::object{{"version", p.version},       {"zizirUr", sv(p.zizirUr)}, {"instanceId", sv(p.instanceId)},
                      {"processId", p.processId},   {"allowed", p.allowed},     {"pipe", sv(p.pipe)}};
}

bj::value to_json(const MountDescriptor& m) {
    bj::array profiles;
    for (const auto p : m.valueProfiles) profiles.emplace_back(p);
    bj::object out{{"zizirUr", sv(m.zizirUr)},       {"instanceId", sv(m.instanceId)},
                   {"title", sv(m.title)},           {"mountPath", sv(m.mountPath)},
                   {"platform", sv(m.platform)},     {"processId", m.processId},
                   {"pipe", sv(m.pipe)},             {"maxMessageBytes", m.maxMessageBytes},
                   {"valueProfiles", std::move(profiles)}};
    if (m.controlPipe) out["controlPipe"] = sv(*m.controlPipe);
    if (m.mcp) out["mcp"] = to_json(*m.mcp);
    if (m.commands) out["commands"] = to_json(*m.commands);
    return out;
}

std::optional<McpPolicy> read_mcp_policy(const bj::value& v) {
    const bj::value *version = nullptr, *allowed = nullptr, *pipe = nullptr;
    if (const auto* a = v.if_array()) {
        if (a->size() < 2 || a->size() > 3) return std::nullopt;
        version = &(*a)[0];
        allowed = &(*a)[1];
        if (a->size() == 3) pipe = &(*a)[2];
    } else if (v.is_object()) {
        version = member(v, "version");
        allowed = member(v, "allowed");
        pipe = member(v, "pipe");
    } else {
        return std::nullopt;
    }
    if (version == nullptr || allowed == nullptr || !allowed->is_bool()) return std::nullopt;
    McpPolicy p;
    const auto n = u32_of(*version);
    if (!n) return std::nullopt;
    p.version = *n;
    p.allowed = allowed->get_bool();
    if (pipe != nullptr && !pipe->is_null()) {
        const auto t = json_text(*pipe);
        if (!t) return std::nullopt;
        p.pipe = std::string(*t);
    }
    return p;
}

std::optional<CommandPolicy> read_command_policy(const bj::value& v) {
    const char* keys[] = {"version", "zizirUr", "instanceId", "processId", "allowed", "pipe"};
    const bj::value* values[6] = {};
    if (const auto* a = v.if_array()) {
        if (a->size() != 6) return std::nullopt;
        for (int i = 0; i < 6; ++i) values[i] = &(*a)[i];
    } else if (v.is_object()) {
        for (int i = 0; i < 6; ++i) values[i] = member(v, keys[i]);
    } else {
        return std::nullopt;
    }
    for (const auto* x : values)
        if (x == nullptr) return std::nullopt;
    CommandPolicy p;
    const auto version = u32_of(*values[0]);
    const auto zizir = json_text(*values[1]);
    const auto instance = json_text(*values[2]);
    const auto pid = u32_of(*values[3]);
    const auto pipe = json_text(*values[5]);
    if (!version || !zizir || !instance || !pid || !values[4]->is_bool() || !pipe) return std::nullopt;
    p.version = *version;
    p.zizirUr = std::string(*zizir);
    p.instanceId = std::string(*instance);
    p.processId = *pid;
    p.allowed = values[4]->get_bool();
    p.pipe = std::string(*pipe);
    return p;
}

std::optional<MountDescriptor> read_mount_descriptor(const bj::value& d, const std::string& title,
                                                     const std::string& mount_path, const std::string& platform) {
    MountDescriptor m;
    m.zizirUr = text_or_empty(d, "zizirUr");
    m.instanceId = text_or_empty(d, "instanceId");
    m.pipe = text_or_empty(d, "pipe");
    if (const auto* c = member(d, "controlPipe")) {
        if (const auto t = json_text(*c)) m.controlPipe = std::string(*t);
    }
    if (const auto* p = member(d, "processId")) m.processId = u32_of(*p).value_or(0);
    if (const auto* b = member(d, "maxMessageBytes")) m.maxMessageBytes = unsigned_of(*b).value_or(0);
    if (const auto* profiles = member(d, "valueProfiles"); profiles && profiles->is_array()) {
        for (const auto& item : profiles->as_array())
            if (const auto n = u32_of(item)) m.valueProfiles.push_back(*n);
    }
    if (const auto* c = member(d, "commands")) {
        m.commands = read_command_policy(*c);
        if (!m.commands) return std::nullopt;
    }
    if (const auto* p = member(d, "mcp")) {
        m.mcp = read_mcp_policy(*p);
        if (!m.mcp) return std::nullopt;
    }
    m.title = title;
    m.mountPath = mount_path;
    m.platform = platform;

    if (!is_one(member(d, "version")) || !upper_hex(m.zizirUr, 8) || !upper_hex(m.instanceId, 32) || m.processId == 0 ||
        m.maxMessageBytes < 1024 || m.maxMessageBytes > 2'097'152)
        return std::nullopt;
    const std::string suffix = m.zizirUr + "." + m.instanceId;
    if (!m.pipe.empty() && m.pipe != "\\\\.\\pipe\\VODUZO.Sql." + suffix) return std::nullopt;
    if (m.mcp) {
        if (m.mcp->version != 1 || m.mcp->allowed != m.mcp->pipe.has_value()) return std::nullopt;
        if (m.mcp->pipe && *m.mcp->pipe != "\\\\.\\pipe\\VODUZO.SqlMcp." + suffix) return std::nullopt;
    }
    if (m.commands) {
        if (m.commands->version != 1 || m.commands->zizirUr != m.zizirUr || m.commands->processId != m.processId ||
            !upper_hex(m.commands->instanceId, 32))
            return std::nullopt;
        if (m.commands->pipe != "\\\\.\\pipe\\VODUZO.Command." + m.zizirUr) return std::nullopt;
    }
    if (m.pipe.empty() && !(m.commands && !m.mcp)) return std::nullopt;
    return m;
}

std::expected<std::vector<MountVolume>, std::string> enumerate_volumes() {
    auto table = windows_shell_common::library_copy::read_mount_table();
    if (!table) return std::unexpected(table.error());
    auto drives = windows_shell_common::library_copy::drive_mounts(*table, ::geteuid());
    if (!drives) return std::unexpected(drives.error());
    std::vector<MountVolume> out;
    for (const auto& d : *drives) {
        char id[9];
        std::snprintf(id, sizeof id, "%08X", d.mount_id);
        out.push_back(MountVolume{id, d.label, d.mount_point});
    }
    return out;
}

std::string platform_name() {
    struct utsname u {};
    if (::uname(&u) != 0) return "linux";
    std::string name = u.sysname;
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

namespace {

using Socket = platform::local_pipe::Socket;

// One exchange on a new connection to the mount's command pipe: the request
// of `type`, one reply line of at most `limit` bytes, parsed; or what kept it
// from being answered.
struct Exchange {
    std::string id;
    bj::value reply;
};
enum class Unanswered {
    Busy,      // no place, closed unanswered, refused as busy, or silent past the limit
    Unserved,  // no socket, nobody listening on it, or another process serving it
    Invalid,   // an answer outside the rules (too long, no JSON)
};
using Asked = std::expected<Exchange, Unanswered>;

// A connect that failed because nothing serves the pipe, rather than because
// it is full.
bool unserved(const base::BoxedError& error) {
    const auto* io = base::find_io_error(*error);
    if (io == nullptr || !io->os_code()) return true;  // the peer check refused it
    const int code = *io->os_code();
    return code == ENOENT || code == ECONNREFUSED || code == ENOTDIR || code == EACCES;
}

base::async::Awaitable<Asked> ask(const MountVolume& volume, const std::string& directory, std::string_view type,
                                  std::size_t limit, const DiscoveryLimits& limits) {
    const std::string pipe = "\\\\.\\pipe\\VODUZO.Command." + volume.mountId;
    auto connect = ipc::windows::connect_pipe_checked_in(directory, pipe, std::nullopt);
    auto connected = co_await base::async::timeout(*limits.clock, limits.connect, std::move(connect));
    if (!connected) co_return std::unexpected(Unanswered::Busy);
    if (!*connected) co_return std::unexpected(unserved((*connected).error()) ? Unanswered::Unserved : Unanswered::Busy);
    Socket socket = std::move(**connected);
    const auto id = uuid::new_v4();
    if (!id) co_return std::unexpected(Unanswered::Busy);
    Exchange out{id->hyphenated(), {}};
    const bj::value request = bj::object{{"version", 1},
                                         {"id", sv(out.id)},
                                         {"zizirUr", sv(volume.mountId)},
                                         {"type", bj::string_view(type.data(), type.size())}};
    // A write the mount refused (it closed a connection it had no place for)
    // still leaves its busy line to be read.
    (void)co_await framing::write_value_frame(socket, request);
    framing::BufferedReader<Socket> reader(socket);
    auto read = framing::read_frame_with_limit(reader, limit);
    // A read cut short by the limit may still end with an error of its own
    // (the aborted I/O): the clock says which it was.
    const auto deadline = base::async::saturating_add(limits.clock->now(), limits.reply);
    auto frame = co_await base::async::timeout(*limits.clock, limits.reply, std::move(read));
    if (!frame || (!*frame && limits.clock->now() >= deadline)) co_return std::unexpected(Unanswered::Busy);
    if (!*frame) {
        // The connection failed under the answer; an answer too long or cut
        // short is one outside the rules.
        const auto* io = base::find_io_error(*(*frame).error());
        co_return std::unexpected(io != nullptr && io->os_code() ? Unanswered::Busy : Unanswered::Invalid);
    }
    if (!(**frame).has_value()) co_return std::unexpected(Unanswered::Busy);
    auto parsed = tools::parse_json_strict(***frame);
    if (!parsed) co_return std::unexpected(Unanswered::Invalid);
    if (is_busy_reply(*parsed)) co_return std::unexpected(Unanswered::Busy);
    out.reply = std::move(*parsed);
    co_return out;
}

bool text_is(const bj::value& v, std::string_view key, std::string_view expected) {
    const auto* m = member(v, key);
    return m != nullptr && json_text(*m) == expected;
}

bool is_true(const bj::value& v, std::string_view key) {
    const auto* m = member(v, key);
    return m != nullptr && m->is_bool() && m->get_bool();
}

}  // namespace

bool is_busy_reply(const bj::value& reply) {
    return is_one(member(reply, "version")) && text_is(reply, "code", "busy") && member(reply, "id") == nullptr &&
           member(reply, "ok") != nullptr && member(reply, "ok")->is_bool() && !member(reply, "ok")->get_bool() &&
           member(reply, "submitted") != nullptr && member(reply, "submitted")->is_bool() &&
           !member(reply, "submitted")->get_bool();
}

mcp::server::ToolErrorData mount_busy_error(std::string_view retry) {
    return mcp::server::tool_error("mountBusy", "The Mount is busy, try again; " + std::string(retry));
}

base::Result<std::string> socket_directory_of(const std::optional<std::string>& mount_directory) {
    if (mount_directory) return *mount_directory;
    return platform::local_pipe::runtime_directory();
}

base::async::Awaitable<MountLookup> look_up_mount(MountVolume volume, std::string directory, DiscoveryLimits limits) {
    // What one answer came to: its part of the description, nothing (an
    // answer outside the rules, which costs only that part), or the reason
    // the mount as a whole cannot be described now.
    std::optional<Unanswered> missing;
    const auto note = [&](Unanswered why) {
        if (why != Unanswered::Invalid && (!missing || why == Unanswered::Busy)) missing = why;
    };
    std::optional<bj::value> sql;
    if (auto e = co_await ask(volume, directory, "getSqlInfo", kSqlInfoReplyLimit, limits)) {
        const auto& r = e->reply;
        const auto* description = member(r, "sql");
        if (is_one(member(r, "version")) && text_is(r, "id", e->id) && text_is(r, "zizirUr", volume.mountId) &&
            is_true(r, "ok") && description != nullptr && text_is(*description, "zizirUr", volume.mountId))
            sql = *description;
    } else {
        note(e.error());
    }
    std::optional<CommandPolicy> commands;
    if (auto e = co_await ask(volume, directory, "getCommandInfo", kCommandInfoReplyLimit, limits)) {
        const auto& r = e->reply;
        if (text_is(r, "id", e->id) && is_one(member(r, "version")) && text_is(r, "zizirUr", volume.mountId) &&
            is_true(r, "ok") && text_is(r, "type", "commandInfoResult")) {
            const auto* c = member(r, "commands");
            commands = read_command_policy(c ? *c : bj::value(nullptr));
        }
    } else {
        note(e.error());
    }
    if (missing) co_return MountLookup{.busy = *missing == Unanswered::Busy, .unserved = *missing == Unanswered::Unserved};
    bj::value handed;
    if (sql && !commands) {
        handed = std::move(*sql);
    } else if (sql && commands) {
        handed = std::move(*sql);
        if (!handed.is_object()) handed = bj::object{};
        handed.as_object()["commands"] = to_json(*commands);
    } else if (commands) {
        handed = bj::object{{"version", 1},
                            {"zizirUr", sv(volume.mountId)},
                            {"instanceId", sv(commands->instanceId)},
                            {"processId", commands->processId},
                            {"pipe", ""},
                            {"maxMessageBytes", 65536},
                            {"valueProfiles", bj::array{}},
                            {"commands", to_json(*commands)}};
    } else {
        co_return MountLookup{};
    }
    co_return MountLookup{.mount = read_mount_descriptor(handed, volume.label, volume.rootPath, platform_name())};
}

}  // namespace mount_sql::native::discovery
