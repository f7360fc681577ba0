// A stand-in for the agent app server that kestrune starts for each agent
// session ("--listen stdio://": JSON-RPC, one JSON message per line on its
// standard input and output, its log on standard error). It knows nothing of
// kestrune's code: it reads what arrives as the app server would, answers as
// a JSON scenario file says, and records what it saw.
//
//   APP_SERVER_SCENARIO=<file>   the scenario (required)
//
// The scenario is a JSON object:
//   "record": <file>     every line read is appended to it as
//                        {"in": <the line as text>}; the start is recorded
//                        first as {"start": {...}} (its arguments, working
//                        folder, CODEX_HOME, the head of PATH, whether
//                        OPENAI_API_KEY is set and equals "expectApiKey",
//                        CLIENT_UUID, QUOVANTA_ARTIFACT_BASE_URL, and the
//                        values of the names in "recordEnv")
//   "expectApiKey": <text>
//   "recordEnv": [<name>, ...]
//   "steps": [...]       done in order, each an object:
//     {"expect": METHOD, "result": R | "error": E | "reply": M}
//                        reads until a message with that method comes (the
//                        others are recorded and otherwise ignored); answers
//                        a request with {"id": its id, "result": R} or
//                        {"id", "error": E}, or writes M with "${id}" in any
//                        text replaced by the request's id (as JSON)
//     {"awaitResponse": ID}  reads until a message with that id and a result
//                        or an error comes
//     {"send": M}        writes the message as one line
//     {"sendText": T}    writes the text and a line feed ("\r" in T makes CRLF)
//     {"sendHex": H}     writes the bytes and a line feed
//     {"sendLarge": N}   writes a notification of N bytes in one line
//     {"stream": {"count": N, "size": S, "method": M}}
//                        writes N notifications of about S bytes at once
//     {"stderr": T}      writes the text and a line feed on standard error
//     {"grandchild": true}  starts a child that sleeps, in this process's
//                        group, and records its pid as {"grandchild": pid}
//     {"startMcpServers": true}  starts every entry of $CODEX_HOME/config.toml's
//                        mcp_servers (command, args, env), asks it for its
//                        tools over MCP and records {"mcp": name, "tools": [...]}
//                        or {"mcp": name, "error": text}
//     {"exit": CODE}     exits now
//     {"closeStdout": true}  closes standard output and waits for the end of input
//     {"hang": true}     stops reading and waits forever
//   "then": "serve" (default) | "exit" | "hang"
//                        after the steps: "serve" answers every request with
//                        {"id", "result": {}} and a turn/start also with
//                        turn/started and turn/completed, until the end of
//                        input; "exit" exits at once
//   "onRequest": {METHOD: [steps]}  while serving, a request with that
//                        method is answered and then the steps are done
//   "ignoreEof": true    the end of input does not end it (it waits forever)

#include <boost/json.hpp>
#include <toml++/toml.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace bj = boost::json;

bj::object scenario;
std::string record_path;
bool ignore_eof = false;
std::string input_buffer;
bool input_ended = false;
int turn_counter = 0;

void record(const bj::value& entry) {
    if (record_path.empty()) return;
    std::ofstream out(record_path, std::ios::app);
    out << bj::serialize(entry) << "\n";
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void send_line(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    write_all(1, line);
}
void send(const bj::value& message) { send_line(bj::serialize(message)); }

[[noreturn]] void wait_forever() {
    for (;;) ::pause();
}

// The next input line without its line feed; none at the end of input.
std::optional<std::string> read_line() {
    for (;;) {
        if (auto nl = input_buffer.find('\n'); nl != std::string::npos) {
            std::string line = input_buffer.substr(0, nl);
            input_buffer.erase(0, nl + 1);
            return line;
        }
        if (input_ended) {
            if (input_buffer.empty()) return std::nullopt;
            std::string line = std::move(input_buffer);
            input_buffer.clear();
            return line;
        }
        char chunk[65536];
        const ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) input_ended = true;
        else input_buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

void end_of_input() {
    if (ignore_eof) wait_forever();
    std::exit(0);
}

// Reads one message (recorded); the end of input ends the program.
std::optional<bj::value> next_message() {
    auto line = read_line();
    if (!line) end_of_input();
    record(bj::object{{"in", *line}});
    bj::error_code ec;
    bj::value v = bj::parse(*line, ec);
    if (ec) return std::nullopt;
    return v;
}

std::string text_member(const bj::value& v, const char* key) {
    if (!v.is_object()) return {};
    const auto* m = v.as_object().if_contains(key);
    return m && m->is_string() ? std::string(m->as_string()) : std::string();
}

// Replaces every text "${id}" in the value by the id.
bj::value with_id(const bj::value& v, const bj::value& id) {
    if (v.is_string() && v.as_string() == "${id}") return id;
    if (v.is_object()) {
        bj::object out;
        for (const auto& [k, m] : v.as_object()) out[k] = with_id(m, id);
        return out;
    }
    if (v.is_array()) {
        bj::array out;
        for (const auto& m : v.as_array()) out.push_back(with_id(m, id));
        return out;
    }
    return v;
}

void answer(const bj::object& step, const bj::value& request) {
    const bj::value id = request.as_object().contains("id") ? request.as_object().at("id") : bj::value(nullptr);
    if (const auto* result = step.if_contains("result")) send(bj::object{{"id", id}, {"result", *result}});
    else if (const auto* error = step.if_contains("error")) send(bj::object{{"id", id}, {"error", *error}});
    else if (const auto* reply = step.if_contains("reply")) send(with_id(*reply, id));
}

void expect(const bj::object& step) {
    const std::string method(step.at("expect").as_string());
    for (;;) {
        auto message = next_message();
        if (message && text_member(*message, "method") == method) {
            answer(step, *message);
            return;
        }
    }
}

void await_response(const bj::value& id) {
    for (;;) {
        auto message = next_message();
        if (!message || !message->is_object()) continue;
        const auto& o = message->as_object();
        const auto* got = o.if_contains("id");
        if (got && *got == id && !o.contains("method") && (o.contains("result") || o.contains("error"))) return;
    }
}

std::vector<unsigned char> from_hex(std::string_view hex) {
    std::vector<unsigned char> out;
    std::string digits;
    for (char c : hex)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string pad_message(const std::string& method, std::size_t size) {
    std::string head = "{\"method\":\"" + method + "\",\"params\":{\"pad\":\"";
    const std::string tail = "\"}}";
    const std::size_t fill = size > head.size() + tail.size() ? size - head.size() - tail.size() : 0;
    head.append(fill, 'x');
    head += tail;
    return head;
}

// One MCP server of the session configuration: initialize, then tools/list.
bj::value probe_mcp_server(const std::string& name, const toml::table& entry) {
    bj::object out{{"mcp", name}};
    const auto command = entry["command"].value<std::string>();
    if (!command) {
        out["error"] = "no command";
        return out;
    }
    int in_pipe[2], out_pipe[2];
    if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) {
        out["error"] = "no pipes";
        return out;
    }
    std::vector<std::string> args{*command};
    if (const auto* list = entry["args"].as_array())
        for (const auto& a : *list)
            if (auto s = a.value<std::string>()) args.push_back(*s);
    std::vector<std::pair<std::string, std::string>> env;
    if (const auto* table = entry["env"].as_table())
        for (const auto& [k, v] : *table)
            if (auto s = v.value<std::string>()) env.emplace_back(std::string(k.str()), *s);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    const std::string requests =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"app-server-stand-in","version":"0"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})"
        "\n";
    write_all(in_pipe[1], requests);
    std::string got;
    bj::array tools;
    bool done = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < until) {
        pollfd p{out_pipe[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char chunk[65536];
        const ssize_t n = ::read(out_pipe[0], chunk, sizeof chunk);
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = got.find('\n')) != std::string::npos) {
            bj::error_code ec;
            bj::value v = bj::parse(got.substr(0, nl), ec);
            got.erase(0, nl + 1);
            if (ec || !v.is_object()) continue;
            const auto* id = v.as_object().if_contains("id");
            if (!id || !id->is_int64() || id->as_int64() != 2) continue;
            if (const auto* list = v.as_object().if_contains("result"); list && list->is_object())
                if (const auto* t = list->as_object().if_contains("tools"); t && t->is_array())
                    for (const auto& tool : t->as_array())
                        if (tool.is_object() && tool.as_object().contains("name")) tools.push_back(tool.as_object().at("name"));
            done = true;
        }
    }
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    if (done) out["tools"] = tools;
    else out["error"] = "no tools/list answer";
    return out;
}

void start_mcp_servers() {
    const char* home = std::getenv("CODEX_HOME");
    if (!home) {
        record(bj::object{{"mcpError", "no CODEX_HOME"}});
        return;
    }
    try {
        const toml::table config = toml::parse_file(std::string(home) + "/config.toml");
        const auto* servers = config["mcp_servers"].as_table();
        if (!servers) return;
        for (const auto& [name, entry] : *servers)
            if (const auto* table = entry.as_table()) record(probe_mcp_server(std::string(name.str()), *table));
    } catch (const std::exception& e) {
        record(bj::object{{"mcpError", e.what()}});
    }
}

void run_step(const bj::object& step) {
    if (step.contains("expect")) return expect(step);
    if (const auto* id = step.if_contains("awaitResponse")) return await_response(*id);
    if (const auto* m = step.if_contains("send")) return send(*m);
    if (const auto* t = step.if_contains("sendText")) return send_line(std::string(t->as_string()));
    if (const auto* h = step.if_contains("sendHex")) {
        auto bytes = from_hex(std::string(h->as_string()));
        bytes.push_back('\n');
        return write_all(1, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    if (const auto* n = step.if_contains("sendLarge")) return send_line(pad_message("stand-in/large", static_cast<std::size_t>(n->to_number<double>())));
    if (const auto* s = step.if_contains("stream")) {
        const auto& o = s->as_object();
        const auto count = static_cast<std::size_t>(o.at("count").to_number<double>());
        const auto size = static_cast<std::size_t>(o.at("size").to_number<double>());
        const std::string method = o.contains("method") ? std::string(o.at("method").as_string()) : "stand-in/stream";
        std::string batch;
        const std::string line = pad_message(method, size) + "\n";
        for (std::size_t i = 0; i < count; ++i) {
            batch += line;
            if (batch.size() > (1 << 20)) {
                write_all(1, batch);
                batch.clear();
            }
        }
        return write_all(1, batch);
    }
    if (const auto* t = step.if_contains("stderr")) {
        std::string text(t->as_string());
        text.push_back('\n');
        return write_all(2, text);
    }
    if (step.contains("grandchild")) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Holds the output pipes open, as an MCP server that lingers would.
            for (;;) ::pause();
        }
        record(bj::object{{"grandchild", pid}});
        return;
    }
    if (step.contains("startMcpServers")) return start_mcp_servers();
    if (const auto* c = step.if_contains("exit")) std::exit(static_cast<int>(c->to_number<double>()));
    if (step.contains("closeStdout")) {
        ::close(1);
        for (;;)
            if (!read_line()) end_of_input();
    }
    if (step.contains("hang")) wait_forever();
}

void serve() {
    for (;;) {
        auto message = next_message();
        if (!message || !message->is_object()) continue;
        const auto& o = message->as_object();
        const auto* id = o.if_contains("id");
        if (!id || !o.contains("method")) continue;
        send(bj::object{{"id", *id}, {"result", bj::object{}}});
        if (const auto* on = scenario.if_contains("onRequest"); on && on->is_object())
            if (const auto* steps = on->as_object().if_contains(text_member(*message, "method")); steps && steps->is_array())
                for (const auto& step : steps->as_array()) run_step(step.as_object());
        if (text_member(*message, "method") == "turn/start") {
            const std::string turn = "turn-" + std::to_string(++turn_counter);
            send(bj::object{{"method", "turn/started"}, {"params", bj::object{{"turn", bj::object{{"id", turn}}}}}});
            send(bj::object{{"method", "turn/completed"}, {"params", bj::object{{"turn", bj::object{{"id", turn}}}}}});
        }
    }
}

std::string env_or_null(const char* name, bj::object& into, const char* key) {
    const char* v = std::getenv(name);
    into[key] = v ? bj::value(v) : bj::value(nullptr);
    return v ? v : "";
}

void record_start(int argc, char** argv) {
    bj::object start;
    bj::array args;
    for (int i = 1; i < argc; ++i) args.push_back(bj::value(argv[i]));
    start["args"] = args;
    char cwd[4096];
    start["cwd"] = ::getcwd(cwd, sizeof cwd) ? bj::value(cwd) : bj::value(nullptr);
    env_or_null("CODEX_HOME", start, "codexHome");
    const std::string path = env_or_null("PATH", start, "path");
    start["pathHead"] = path.substr(0, path.find(':'));
    const char* key = std::getenv("OPENAI_API_KEY");
    start["hasApiKey"] = key != nullptr;
    if (const auto* expected = scenario.if_contains("expectApiKey"))
        start["apiKeyMatches"] = key != nullptr && expected->is_string() && expected->as_string() == key;
    env_or_null("CLIENT_UUID", start, "clientUuid");
    env_or_null("QUOVANTA_ARTIFACT_BASE_URL", start, "artifactBaseUrl");
    bj::object recorded;
    if (const auto* names = scenario.if_contains("recordEnv"))
        for (const auto& n : names->as_array()) {
            const std::string name(n.as_string());
            const char* v = std::getenv(name.c_str());
            recorded[name] = v ? bj::value(v) : bj::value(nullptr);
        }
    start["env"] = recorded;
    start["pgid"] = static_cast<std::int64_t>(::getpgrp());
    start["pid"] = static_cast<std::int64_t>(::getpid());
    record(bj::object{{"start", start}});
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const char* file = std::getenv("APP_SERVER_SCENARIO");
    if (!file) {
        std::fputs("app-server-stand-in: APP_SERVER_SCENARIO is not set\n", stderr);
        return 2;
    }
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    bj::error_code ec;
    bj::value parsed = bj::parse(text.str(), ec);
    if (ec || !parsed.is_object()) {
        std::fputs("app-server-stand-in: the scenario is not a JSON object\n", stderr);
        return 2;
    }
    scenario = parsed.as_object();
    if (const auto* r = scenario.if_contains("record")) record_path = std::string(r->as_string());
    if (const auto* e = scenario.if_contains("ignoreEof")) ignore_eof = e->is_bool() && e->as_bool();
    record_start(argc, argv);
    if (const auto* steps = scenario.if_contains("steps"))
        for (const auto& step : steps->as_array()) run_step(step.as_object());
    const std::string then = scenario.contains("then") ? std::string(scenario.at("then").as_string()) : "serve";
    if (then == "exit") return 0;
    if (then == "hang") wait_forever();
    serve();
}
