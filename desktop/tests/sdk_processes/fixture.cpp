/*
 * Records what the services emit and builds the packages that their programs live in. Payloads are
 * read by plain text search rather than by a JSON parser, which suffices for flat objects. One
 * mutex guards the recorded events and the totals; each emit wakes the waiters, which then test
 * their condition again. In counting mode output events leave only their sizes behind, so output()
 * finds nothing of them. Packages are folders below one temporary folder, and the scripts go to
 * the first package alone.
 */
#include "fixture.hpp"

#include <sys/stat.h>

#include <chrono>

namespace sdk_processes_test {

namespace fs = std::filesystem;

namespace {

// The decoded bytes of the "data" array of a payload.
std::string data_bytes(const std::string& payload) {
    std::string out;
    const auto start = payload.find("\"data\":[");
    if (start == std::string::npos) return out;
    unsigned value = 0;
    bool digit = false;
    // The 8 is the length of the needle `"data":[`. From `[104,105]` the comma pushes 104 and the
    // bracket pushes 105, which gives "hi"; in `[]` no digit was seen, so nothing is pushed.
    for (std::size_t i = start + 8; i < payload.size(); ++i) {
        const char c = payload[i];
        if (c >= '0' && c <= '9') {
            value = value * 10 + unsigned(c - '0');
            digit = true;
            continue;
        }
        if (digit) out.push_back(char(value));
        value = 0;
        digit = false;
        if (c == ']') break;
    }
    return out;
}

// The number of elements of the "data" array.
std::size_t data_count(const std::string& payload) {
    const auto start = payload.find("\"data\":[");
    if (start == std::string::npos) return 0;
    const auto end = payload.find(']', start);
    // An empty array has no comma either, and would otherwise count as one element. `[1,2,3]`
    // gives 1 plus two commas, 3.
    if (end == start + 8) return 0;
    std::size_t n = 1;
    for (std::size_t i = start + 8; i < end; ++i) n += payload[i] == ',';
    return n;
}

bool is_output(const std::string& payload) {
    const auto kind = field(payload, "kind");
    return kind == "data" || kind == "stdout" || kind == "stderr";
}

}  // namespace

bool RecordingSink::emit(std::string_view event, std::string payload_json) {
    std::lock_guard lock(mutex_);
    // Set count_output before events can arrive: emit reads it under the lock, but a test assigns
    // it without one.
    if (count_output && is_output(payload_json)) {
        const std::size_t n = data_count(payload_json);
        output_bytes_ += n;
        largest_ = std::max(largest_, n);
    } else {
        events_.push_back({std::string(event), std::move(payload_json)});
    }
    changed_.notify_all();
    return true;
}

std::vector<Event> RecordingSink::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

bool RecordingSink::wait_for(const std::function<bool(const std::vector<Event>&)>& ready) const {
    std::unique_lock lock(mutex_);
    // The condition runs with the mutex held, so it must not call events() or output(), which lock
    // it again; output_of works on the events it is given.
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return ready(events_); });
}

std::string RecordingSink::output() const {
    std::lock_guard lock(mutex_);
    return output_of(events_);
}

std::string RecordingSink::output_of(const std::vector<Event>& events) {
    std::string out;
    for (const auto& e : events)
        if (is_output(e.payload)) out += data_bytes(e.payload);
    return out;
}

std::size_t RecordingSink::output_bytes() const {
    std::lock_guard lock(mutex_);
    return output_bytes_;
}

std::size_t RecordingSink::largest_output() const {
    std::lock_guard lock(mutex_);
    return largest_;
}

// Takes the first match of the key: in `{"kind":"exit","code":7}`, "kind" gives exit without its
// quotes and "code" gives 7. A missing key gives an empty string.
std::string field(const std::string& payload, std::string_view key) {
    const std::string needle = "\"" + std::string(key) + "\":";
    const auto at = payload.find(needle);
    if (at == std::string::npos) return {};
    std::size_t i = at + needle.size();
    if (payload[i] == '"') {
        const auto end = payload.find('"', i + 1);
        return payload.substr(i + 1, end - i - 1);
    }
    const auto end = payload.find_first_of(",}", i);
    return payload.substr(i, end - i);
}

bool has_kind(const std::vector<Event>& events, std::string_view kind) {
    for (const auto& e : events)
        if (field(e.payload, "kind") == kind) return true;
    return false;
}

Package::Package(std::vector<std::string> permissions) {
    // Canonical, so that a resolved program path can be compared with main() even if the temporary
    // folder is reached through a link.
    root_ = fs::canonical(dir_.path()) / "package";
    main_ = root_ / "dist";
    outside_ = fs::canonical(dir_.path()) / "outside";
    fs::create_directories(main_);
    fs::create_directories(outside_);
    quovanta::application::RegisteredPackages packages;
    packages.emplace(std::string(id), quovanta::application::RegisteredApplicationPackage{"Tools", root_, main_, permissions});
    const fs::path other_root = fs::canonical(dir_.path()) / "other";
    fs::create_directories(other_root / "dist");
    packages.emplace(std::string(other), quovanta::application::RegisteredApplicationPackage{
                                             "Other", other_root, other_root / "dist", permissions});
    (void)registry_.replace_all(std::move(packages));
}

fs::path Package::script(const std::string& name, const std::string& body) {
    const fs::path path = main_ / name;
    // The name may hold a subfolder, as "bin/tool" would.
    fs::create_directories(path.parent_path());
    quovanta_test::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

}  // namespace sdk_processes_test
