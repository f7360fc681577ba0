/*
 * Connects tests to the program's input and output without a real console. OutputCapture installs
 * itself as the protocol's standard output, collects the lines and hands them out in order, raw or
 * as the frame data inside them. TestInput passes control items from a test through a channel to
 * whoever awaits next(). AiWorld sets up a home, data and template folder of its own, writes the
 * scenario file and reads back the record that a run leaves. The waiting calls consume what they
 * pass over, so a test has to ask for output in the order it is expected.
 */
#include "ai_support.hpp"

#include "base/testing/python.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace quovanta_test {

namespace json = mcp::json;
namespace protocol = quovanta::subsystems::protocol;
namespace ai = quovanta::subsystems::ai;
namespace fs = std::filesystem;

OutputCapture::OutputCapture() {
    writer_ = std::make_unique<protocol::LineWriter>(
        [this](std::string_view text) -> base::Result<void> {
            std::lock_guard lock(mutex_);
            // One or more whole lines.
            while (!text.empty()) {
                // Without a newline `nl` is npos, and substr then takes the rest as a last line.
                // "a\nb\n" gives "a" and "b"; the closing newline adds no empty line.
                const auto nl = text.find('\n');
                lines_.emplace_back(text.substr(0, nl));
                text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
            }
            arrived_.notify_all();
            return {};
        },
        64);
    protocol::set_standard_output(writer_.get());
}

OutputCapture::~OutputCapture() {
    // The order matters: flushing first brings pending lines into lines_ while the callback's
    // members still exist, and the global pointer is cleared before writer_ is destroyed, so it
    // does not dangle.
    writer_->flush();
    protocol::set_standard_output(nullptr);
}

std::optional<std::string> OutputCapture::next(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The condition is checked before waiting as well, so a line that arrived earlier is returned
    // at once. read_ moves on while lines_ keeps its content, which lets all() show lines already
    // handed out.
    if (!arrived_.wait_for(lock, limit, [&] { return read_ < lines_.size(); })) return std::nullopt;
    return lines_[read_++];
}

std::optional<std::string> OutputCapture::next_frame_text(std::chrono::milliseconds limit) {
    // The deadline is fixed once and the remaining time recomputed per round, so a stream of
    // unrelated lines cannot stretch the wait beyond `limit`.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = next(left);
        if (!line) return std::nullopt;
        auto value = json::read(*line);
        // Lines that are not JSON, or have no string at payload.frame.data, are skipped and will
        // not be returned by a later next().
        if (!value) continue;
        const json::Value* payload = value->get("payload");
        const json::Value* frame = payload ? payload->get("frame") : nullptr;
        const json::Value* data = frame ? frame->get("data") : nullptr;
        if (!data || !data->is_string()) continue;
        return data->as_string();
    }
}

std::optional<json::Value> OutputCapture::next_frame(std::chrono::milliseconds limit) {
    auto text = next_frame_text(limit);
    if (!text) return std::nullopt;
    auto inner = json::read(*text);
    // Frame data that is not JSON comes back as a JSON string holding the raw text, so nullopt
    // means that the time ran out.
    return inner ? std::move(*inner) : json::Value(std::move(*text));
}

std::optional<json::Value> OutputCapture::next_of_type(const std::string& type, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto frame = next_frame(left);
        if (!frame) return std::nullopt;
        // Frames of another type are dropped for good: waiting for a later type first loses the
        // earlier ones.
        const json::Value* t = frame->get("type");
        if (t && t->is_string() && t->as_string() == type) return frame;
    }
}

std::vector<std::string> OutputCapture::all() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

TestInput::TestInput() {
    // The 1024 places let a test queue its lines before anything reads them.
    auto [tx, rx] = base::async::channel<ai::ControlInput>(1024);
    sender_ = std::move(tx);
    receiver_ = std::move(rx);
}

base::async::Awaitable<ai::ControlInput> TestInput::next() {
    auto item = co_await receiver_.recv();
    // A closed channel is reported as End, the same item that Feed::end() sends, so the reader
    // sees one kind of ending.
    if (!item) {
        ai::ControlInput end;
        end.kind = ai::ControlInput::Kind::End;
        co_return end;
    }
    co_return std::move(*item);
}

void TestInput::Feed::line(const std::string& text) {
    ai::ControlInput item;
    item.text = text;
    (void)sender.try_send(std::move(item));
}
void TestInput::Feed::end() {
    ai::ControlInput item;
    item.kind = ai::ControlInput::Kind::End;
    (void)sender.try_send(std::move(item));
}
void TestInput::Feed::error(const std::string& text) {
    ai::ControlInput item;
    item.kind = ai::ControlInput::Kind::ReadError;
    item.text = text;
    (void)sender.try_send(std::move(item));
}

AiWorld::AiWorld()
    : data_env_("XDG_DATA_HOME", (dir_.path() / "data").string()),
      home_env_("HOME", (dir_.path() / "home").string()),
      codex_home_env_("CODEX_HOME", std::nullopt) {
    // The environment guards in the initializer list have already run, so HOME and XDG_DATA_HOME
    // point below the temporary folder before anything is created.
    fs::create_directories(home());
    fs::create_directories(templates());
    fs::copy(fs::path(ai_package_dir()) / ".codex", templates(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

ai::agent::app_state::AppState AiWorld::state() const {
    ai::agent::app_state::ResolveInputs inputs;
    inputs.program = fs::path(ai_package_dir()) / "kestrune";
    inputs.codex_bin = stand_in_binary();
    inputs.mcp_bin = (fs::path(ai_package_dir()) / "mcp/quovanta-mcp").string();
    auto state = ai::agent::app_state::resolve_app_state(project(), inputs);
    // A failed resolution gives a default AppState and no error, so it shows up later as empty
    // fields in the test.
    return state ? *state : ai::agent::app_state::AppState{};
}

fs::path AiWorld::scenario(json::Value scenario) const {
    // A "record" the test has set itself is kept; otherwise the path that recorded_input() and
    // recorded_start() read is filled in. The file has a fixed name, so a second call overwrites
    // the first scenario.
    if (scenario.is_object() && !scenario.as_object().contains("record")) scenario.as_object().set("record", record().string());
    const fs::path file = root() / "scenario.json";
    write_file(file, json::write_compact(scenario));
    return file;
}

std::vector<std::string> AiWorld::recorded_input() const {
    std::vector<std::string> out;
    std::ifstream in(record());
    std::string line;
    // A missing record file makes the first getline fail and gives an empty list. Lines that do
    // not parse are passed over.
    while (std::getline(in, line)) {
        auto v = json::read(line);
        if (!v) continue;
        if (const json::Value* text = v->get("in"); text && text->is_string()) out.push_back(text->as_string());
    }
    return out;
}

std::optional<json::Value> AiWorld::recorded_start() const {
    std::ifstream in(record());
    std::string line;
    while (std::getline(in, line)) {
        auto v = json::read(line);
        // The first line with a "start" wins; later starts are not looked at.
        if (v && v->get("start")) return *v->get("start");
    }
    return std::nullopt;
}

json::Value parse(std::string_view text) {
    auto v = json::read(text);
    return v ? std::move(*v) : json::Value(std::string(text));
}

std::optional<std::string> run_python(const std::string& script, const std::string& input) {
    return run_script(base::testing::python3(), "script.py", script, input);
}

}  // namespace quovanta_test
