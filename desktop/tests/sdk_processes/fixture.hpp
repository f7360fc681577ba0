#pragma once
// An installed application's package in a private folder (root, its main
// folder "dist" holding the programs), registered under its id, and an
// event sink that records what the SDK services deliver.

#include "../support.hpp"

#include "desktop/src/packages/application/registry.hpp"
#include "desktop/src/sdk/events.hpp"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace sdk_processes_test {

struct Event {
    std::string name;
    std::string payload;
};

// Keeps every event; `count_output` instead counts the bytes of "data",
// "stdout" and "stderr" events and the largest one, and keeps the others.
class RecordingSink final : public quovanta::sdk::EventSink {
public:
    bool emit(std::string_view event, std::string payload_json) override;

    std::vector<Event> events() const;
    // Waits (in real time) until `ready` holds over the events; false after
    // a minute.
    bool wait_for(const std::function<bool(const std::vector<Event>&)>& ready) const;
    // The bytes of the output events so far, concatenated (not when
    // counting).
    std::string output() const;
    // The same over events handed to a wait_for condition.
    static std::string output_of(const std::vector<Event>& events);

    bool count_output = false;
    std::size_t output_bytes() const;
    std::size_t largest_output() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
    std::size_t output_bytes_ = 0;
    std::size_t largest_ = 0;
};

// The value of a key of a flat JSON payload ("kind", "code"), as text.
std::string field(const std::string& payload, std::string_view key);
bool has_kind(const std::vector<Event>& events, std::string_view kind);

class Package {
public:
    // Registers `id` with `permissions`; a second package `other` too.
    explicit Package(std::vector<std::string> permissions = {"process:run", "terminal:open"});
    // A shell script in the main folder, executable.
    std::filesystem::path script(const std::string& name, const std::string& body);
    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& main() const { return main_; }
    const std::filesystem::path& outside() const { return outside_; }
    quovanta::application::ApplicationPackageRegistry& registry() { return registry_; }
    static constexpr std::string_view id = "dev.example.tools";
    static constexpr std::string_view other = "dev.example.other";

private:
    quovanta_test::TempDir dir_;
    std::filesystem::path root_, main_, outside_;
    quovanta::application::ApplicationPackageRegistry registry_;
};

}  // namespace sdk_processes_test
