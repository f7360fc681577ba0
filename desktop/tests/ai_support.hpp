#pragma once
// What the AI subsystem's tests share: the protocol output caught line by
// line, a session's surroundings (private data and home folders, a project
// folder with templates, the app server's stand-in with a scenario), the
// service run in the test on a clock the test moves, and Python run on a
// script for the independent checks.

#include "support.hpp"

#include "desktop/src/subsystems/ai/agent/app_state.hpp"
#include "desktop/src/subsystems/ai/service.hpp"
#include "desktop/src/subsystems/protocol/line_writer.hpp"

#include "base/async/channel.hpp"
#include "product-mcp/src/json/value.hpp"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quovanta_test {

inline std::string kestrune_binary() { return base::testing::build_path(KESTRUNE_BINARY); }
inline std::string stand_in_binary() { return base::testing::build_path(APP_SERVER_STAND_IN); }
inline std::string ai_resource_dir() { return base::testing::build_path(AI_RESOURCE_DIR); }
inline std::string ai_package_dir() { return ai_resource_dir() + "/resources/subsystems/ai"; }

// Every line the process writes on its protocol output while it lives.
class OutputCapture {
public:
    OutputCapture();
    ~OutputCapture();
    // The next line (in order), waiting at most `limit` of real time.
    std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The next line that is a routed text frame, its text parsed (a text
    // that is no JSON comes as a string); other lines are skipped.
    std::optional<mcp::json::Value> next_frame(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The same frame's text as it came.
    std::optional<std::string> next_frame_text(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The next frame whose JSON `type` is `type`, skipping others.
    std::optional<mcp::json::Value> next_of_type(const std::string& type, std::chrono::milliseconds limit = std::chrono::seconds(30));
    std::vector<std::string> all() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> lines_;
    std::size_t read_ = 0;
    std::unique_ptr<quovanta::subsystems::protocol::LineWriter> writer_;
};

// Control lines fed by the test.
class TestInput final : public quovanta::subsystems::ai::ControlSource {
public:
    TestInput();
    base::async::Awaitable<quovanta::subsystems::ai::ControlInput> next() override;
    // A sender the test keeps (the source belongs to the service).
    struct Feed {
        base::async::Sender<quovanta::subsystems::ai::ControlInput> sender;
        void line(const std::string& text);
        void end();
        void error(const std::string& text);
    };
    Feed feed() { return Feed{sender_}; }

private:
    base::async::Sender<quovanta::subsystems::ai::ControlInput> sender_;
    base::async::Receiver<quovanta::subsystems::ai::ControlInput> receiver_;
};

// The folders of one test's sessions: XDG_DATA_HOME, HOME and the project
// folder (a copy of the package's templates), CODEX_HOME unset, the key
// file under the data folder.
class AiWorld {
public:
    AiWorld();
    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path data() const { return root() / "data"; }
    std::filesystem::path home() const { return root() / "home"; }
    std::filesystem::path project() const { return root() / "project"; }
    std::filesystem::path templates() const { return project() / ".codex"; }
    std::filesystem::path session_dir(const std::string& folder = "default") const { return data() / "Quovanta/ai" / folder; }
    quovanta::subsystems::ai::agent::app_state::AppState state() const;
    // Writes the scenario (its record going to record()) and returns its path.
    std::filesystem::path scenario(mcp::json::Value scenario) const;
    std::filesystem::path record() const { return root() / "record.jsonl"; }
    // The recorded lines: {"in": line} entries' texts.
    std::vector<std::string> recorded_input() const;
    std::optional<mcp::json::Value> recorded_start() const;

private:
    TempDir dir_;
    ScopedEnv data_env_;
    ScopedEnv home_env_;
    ScopedEnv codex_home_env_;
};

mcp::json::Value parse(std::string_view text);

// python3 with `script` and `input` on its standard input; none when there
// is no python3 (the caller skips with the reason).
std::optional<std::string> run_python(const std::string& script, const std::string& input);
// The same with another interpreter (node): run_script (support.hpp).

}  // namespace quovanta_test
