// A stand-in subsystem program for the supervisor's tests and the harness:
// it speaks the subsystem protocol on its standard streams and misbehaves on
// request. Every option is a word on its command line:
//
//   --id ID                 the subsystem id in its events ("fake")
//   --instance UUID         the instanceId of its "ready" (a fresh one)
//   --ready-after MS        waits before "ready" (0)
//   --ready MODE            normal, never, split (over two writes), crlf,
//                           stderr (on standard error only), late (after
//                           --ready-after, also for a second "ready"),
//                           bad-instance (an instanceId that is no UUID)
//   --exit-before-ready N   exits with code N instead of "ready"
//   --crash-before-ready    ends by SIGSEGV instead of "ready"
//   --exit-code N           the exit code after a stop (0)
//   --ignore-stop           reads on but never stops (not even at end of input)
//   --grandchild            starts a child that keeps standard output open 5 s
//                           (in a session of its own)
//   --flood N               writes N output lines right after "ready"
//   --long-line N           writes one line of N bytes right after "ready"
//   --echo                  answers every routed message to its source with
//                           the same id and payload
// Every routed line it reads (message, message-error, subsystem-unavailable)
// it reports as {"event":"status","message":"got <line>"}.
//   --send JSON             writes this line after "ready" (repeatable)
//   --send-at-once          writes the --send lines in one write
//   --drain MODE            valid (two receipts, one unverified), empty,
//                           bad-seq, bad-code, replayed, silent, garbage
//   --env NAME              reports the value of a variable as
//                           {"event":"status","message":"NAME=value"}
//   --reready UUID          on its first drain request, writes "ready" with
//                           this instanceId first
//   --stall-input           stops reading its standard input after "ready"
//   --send-many N SIZE TARGET  after "ready", N routed messages to TARGET,
//                           each with a payload text of SIZE bytes
//   --count-messages N      reports routed messages only as
//                           {"event":"status","message":"received N"} once N came
//   --exit-after-messages N exits (code 3) right after the N-th routed message
//   --stderr TEXT           writes this line to standard error before "ready"
//                           (repeatable)
//   --stderr-flood N        after "ready", N lines of 100 bytes on standard
//                           error, then the status "stderr flooded"
//   --report-pid            after "ready", the status "pid <its pid>"
//   --exit-after-ready N    exits with code N right after "ready" (and what
//                           the options above write then)
//   --exit-once FILE N      the same, once: only while FILE does not exist
//                           (which it creates)
//
// Standard error gets one line per control line read.

#include <boost/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace bj = boost::json;

struct Options {
    std::string id = "fake";
    std::string instance = "4f6c1f1a-6d2e-4b9a-8c1d-0a1b2c3d4e5f";
    long ready_after = 0;
    std::string ready = "normal";
    int exit_before_ready = -1;
    bool crash = false;
    int exit_code = 0;
    bool ignore_stop = false;
    bool grandchild = false;
    long flood = 0;
    long long_line = 0;
    bool echo = false;
    std::vector<std::string> sends;
    bool send_at_once = false;
    std::string drain = "valid";
    std::vector<std::string> env;
    std::string reready;
    bool stall_input = false;
    long send_many = 0;
    long send_size = 0;
    std::string send_target;
    long count_messages = 0;
    long exit_after_messages = 0;
    std::vector<std::string> stderr_lines;
    long stderr_flood = 0;
    bool report_pid = false;
    int exit_after_ready = -1;
    std::string exit_once;
};

void out(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Lines of standard input, read in large pieces (a large routed message
// should cost the reader what it costs a real subsystem, not a getc a byte).
bool next_line(std::string& line) {
    static std::string buffer;
    static std::size_t scanned = 0;
    for (;;) {
        if (auto nl = buffer.find('\n', scanned); nl != std::string::npos) {
            line.assign(buffer, 0, nl);
            buffer.erase(0, nl + 1);
            scanned = 0;
            return true;
        }
        scanned = buffer.size();
        char chunk[65536];
        const ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

std::string sorted(const bj::object& o) {
    // The fake writes its keys in byte order, as a real subsystem does.
    std::vector<std::string> keys;
    for (const auto& kv : o) keys.emplace_back(kv.key());
    std::sort(keys.begin(), keys.end());
    std::string text = "{";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i) text += ",";
        text += bj::serialize(bj::value(bj::string(keys[i]))) + ":" + bj::serialize(o.at(keys[i]));
    }
    return text + "}";
}

void ready_line(const Options& o, const std::string& instance) {
    bj::object ready{{"event", "ready"}, {"instanceId", instance}, {"protocolVersion", 1}, {"subsystem", o.id}};
    const std::string line = sorted(ready);
    if (o.ready == "split") {
        const std::string first = line.substr(0, line.size() / 2);
        std::fwrite(first.data(), 1, first.size(), stdout);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        out(line.substr(line.size() / 2));
    } else if (o.ready == "crlf") {
        out(line + "\r");
    } else if (o.ready == "stderr") {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    } else {
        out(line);
    }
}

void answer_drain(const Options& o, const bj::object& request) {
    const std::string id = request.contains("id") && request.at("id").is_string() ? std::string(request.at("id").as_string()) : "";
    const std::string instance = o.instance;
    auto receipt = [&](int seq, const std::string& code, bool verified) {
        out(sorted(bj::object{{"code", code},
                              {"connectionId", "9d1e5c3a-1b2c-4d5e-8f90-123456789abc"},
                              {"event", "drain-receipt"},
                              {"id", id},
                              {"instanceId", instance},
                              {"receiptSeq", seq},
                              {"verified", verified}}));
    };
    auto drained = [&](int count, int unverified, bool verified, bool replayed) {
        bj::object d{{"event", "drained"},       {"id", id},           {"instanceId", instance},
                     {"receiptCount", count},    {"subsystem", o.id}, {"unverifiedCount", unverified},
                     {"verified", verified}};
        if (replayed) d["replayed"] = true;
        out(sorted(d));
    };
    if (!o.reready.empty()) ready_line(o, o.reready);
    if (o.drain == "silent") return;
    if (o.drain == "empty") return drained(0, 0, true, false);
    if (o.drain == "garbage") {
        out("not json");
        return drained(0, 0, true, false);
    }
    if (o.drain == "bad-seq") {
        receipt(1, "closed", true);
        receipt(3, "closed", true);
        return drained(1, 0, true, false);
    }
    if (o.drain == "bad-code") {
        receipt(1, "bad.code", true);
        return drained(0, 0, true, false);
    }
    receipt(1, "closed", true);
    receipt(2, "left-open", false);
    drained(2, 1, true, o.drain == "replayed");
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto next = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
        if (a == "--id") o.id = next();
        else if (a == "--instance") o.instance = next();
        else if (a == "--ready-after") o.ready_after = std::atol(next().c_str());
        else if (a == "--ready") o.ready = next();
        else if (a == "--exit-before-ready") o.exit_before_ready = std::atoi(next().c_str());
        else if (a == "--crash-before-ready") o.crash = true;
        else if (a == "--exit-code") o.exit_code = std::atoi(next().c_str());
        else if (a == "--ignore-stop") o.ignore_stop = true;
        else if (a == "--grandchild") o.grandchild = true;
        else if (a == "--flood") o.flood = std::atol(next().c_str());
        else if (a == "--long-line") o.long_line = std::atol(next().c_str());
        else if (a == "--echo") o.echo = true;
        else if (a == "--send") o.sends.push_back(next());
        else if (a == "--send-at-once") o.send_at_once = true;
        else if (a == "--drain") o.drain = next();
        else if (a == "--env") o.env.push_back(next());
        else if (a == "--reready") o.reready = next();
        else if (a == "--stall-input") o.stall_input = true;
        else if (a == "--send-many") {
            o.send_many = std::atol(next().c_str());
            o.send_size = std::atol(next().c_str());
            o.send_target = next();
        } else if (a == "--count-messages") o.count_messages = std::atol(next().c_str());
        else if (a == "--exit-after-messages") o.exit_after_messages = std::atol(next().c_str());
        else if (a == "--stderr") o.stderr_lines.push_back(next());
        else if (a == "--stderr-flood") o.stderr_flood = std::atol(next().c_str());
        else if (a == "--report-pid") o.report_pid = true;
        else if (a == "--exit-after-ready") o.exit_after_ready = std::atoi(next().c_str());
        else if (a == "--exit-once") {
            o.exit_once = next();
            o.exit_after_ready = std::atoi(next().c_str());
        } else {
            std::fprintf(stderr, "fake-subsystem: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    out(sorted(bj::object{{"event", "starting"}, {"subsystem", o.id}}));
    if (o.grandchild && ::fork() == 0) {
        // Keeps the inherited standard output open after its parent ends, in
        // a session of its own (what stays in the group ends with the child).
        (void)::setsid();
        ::execlp("sleep", "sleep", "5", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (const auto& name : o.env) {
        const char* v = std::getenv(name.c_str());
        out(sorted(bj::object{{"event", "status"}, {"message", name + "=" + (v ? v : "")}}));
    }
    for (const auto& text : o.stderr_lines) std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    if (o.ready_after > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.ready_after));
    if (o.crash) ::raise(SIGSEGV);
    if (o.exit_before_ready >= 0) return o.exit_before_ready;
    if (o.ready == "bad-instance") ready_line(o, "not-a-uuid");
    else if (o.ready != "never") ready_line(o, o.instance);
    if (o.long_line > 0) out(std::string(static_cast<std::size_t>(o.long_line), 'x'));
    for (long i = 0; i < o.flood; ++i) out(sorted(bj::object{{"event", "status"}, {"message", "line " + std::to_string(i)}}));
    if (o.send_at_once) {
        std::string all;
        for (const auto& s : o.sends) all += s + "\n";
        std::fwrite(all.data(), 1, all.size(), stdout);
        std::fflush(stdout);
    } else {
        for (const auto& s : o.sends) out(s);
    }
    if (o.send_many > 0) {
        const std::string payload(static_cast<std::size_t>(o.send_size), 'p');
        for (long i = 0; i < o.send_many; ++i)
            out(R"({"event":"message","id":")" + std::to_string(i) + R"(","payload":")" + payload + R"(","target":")" + o.send_target + "\"}");
    }
    if (o.report_pid) out(sorted(bj::object{{"event", "status"}, {"message", "pid " + std::to_string(::getpid())}}));
    if (o.stderr_flood > 0) {
        const std::string text = std::string(99, 'e') + "\n";
        for (long i = 0; i < o.stderr_flood; ++i) (void)!::write(2, text.data(), text.size());
        out(sorted(bj::object{{"event", "status"}, {"message", "stderr flooded"}}));
    }
    if (o.exit_after_ready >= 0) {
        if (o.exit_once.empty()) return o.exit_after_ready;
        if (FILE* marker = std::fopen(o.exit_once.c_str(), "wx")) {
            std::fclose(marker);
            return o.exit_after_ready;
        }
    }
    long received = 0;
    if (o.stall_input) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    std::string line;
    while (next_line(line)) {
        if (o.count_messages == 0) std::fprintf(stderr, "fake-subsystem %s: read %.200s\n", o.id.c_str(), line.c_str());
        boost::system::error_code ec;
        bj::value v = bj::parse(line, ec);
        if (ec || !v.is_object()) continue;
        const bj::object& obj = v.as_object();
        const auto* event = obj.if_contains("event");
        if (!event || !event->is_string()) continue;
        const std::string e(event->as_string());
        if (e == "stop") {
            if (o.ignore_stop) continue;
            out(sorted(bj::object{{"event", "stopping"}}));
            out(sorted(bj::object{{"code", o.exit_code}, {"event", "stopped"}}));
            return o.exit_code;
        }
        if (e == "drain") answer_drain(o, obj);
        if (o.count_messages > 0) {
            if (e == "message" && ++received == o.count_messages)
                out(sorted(bj::object{{"event", "status"}, {"message", "received " + std::to_string(received)}}));
        } else if (e == "message" || e == "message-error" || e == "subsystem-unavailable") {
            out(sorted(bj::object{{"event", "status"}, {"message", "got " + line}}));
        }
        if (e == "message" && o.exit_after_messages > 0 && --o.exit_after_messages == 0) return 3;
        if (e == "message" && o.echo) {
            bj::object reply{{"event", "message"},
                             {"id", obj.contains("id") ? obj.at("id") : bj::value("")},
                             {"payload", obj.contains("payload") ? obj.at("payload") : bj::value(nullptr)},
                             {"target", obj.contains("source") ? obj.at("source") : bj::value("")}};
            out(sorted(reply));
        }
    }
    if (o.ignore_stop) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    return o.exit_code;
}
