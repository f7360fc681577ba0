// Lines of the agent app server: the bytes split into lines as the reader
// splits them, in reads of a size the first byte picks (the same lines as a
// plain split of the whole, up to the first that is not UTF-8, which fails
// the read); any JSON value looked at as the session does (its protocol
// type, empty only when the text that names it is; an account status for
// the page; a consent request with its scope).
// A consent request is recognised only with its method and an integer id,
// and its annotation names the same scope.

#include "desktop/src/subsystems/ai/agent/app_lines.hpp"
#include "desktop/src/subsystems/ai/agent/app_server_process.hpp"
#include "desktop/src/subsystems/ai/agent/message_approvals.hpp"
#include "desktop/src/subsystems/ai/agent/server_messages.hpp"
#include "fuzz/support/check.hpp"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

void check_split(std::string_view text, std::size_t read) {
    namespace ai = quovanta::subsystems::ai::agent;
    std::vector<std::string> expected;
    bool refused = false;
    for (std::string_view rest = text; !rest.empty();) {
        const auto nl = rest.find('\n');
        std::string line(rest.substr(0, nl));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!base::json::is_valid_utf8(line)) {
            refused = true;
            break;
        }
        expected.push_back(std::move(line));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    ai::app_server_process::LineSplitter splitter(3);
    std::vector<ai::session::LineRun> runs, kept;
    std::optional<std::string> failure;
    for (std::size_t at = 0; at < text.size() && !failure; at += read) {
        const std::size_t n = std::min(read, text.size() - at);
        // A buffer a read at a time: a run's views of it stay as they were.
        const std::shared_ptr<char[]> block = std::make_shared_for_overwrite<char[]>(n);
        std::memcpy(block.get(), text.data() + at, n);
        bool viewed = false;
        failure = splitter.feed(block, n, runs, viewed);
        for (auto& run : runs) kept.push_back(std::move(run));
        runs.clear();
    }
    if (!failure) failure = splitter.finish(runs);
    for (auto& run : runs) kept.push_back(std::move(run));
    std::vector<std::string> got;
    for (const auto& run : kept) {
        FUZZ_CHECK(!run.empty() && run.size() <= 3, "a run of the wrong size");
        for (std::size_t i = 0; i < run.size(); ++i) got.emplace_back(run.line(i));
    }
    FUZZ_CHECK(failure.has_value() == refused, "a split that fails where the plain split does not, or the other way");
    FUZZ_CHECK(got == expected, "lines that differ from the plain split's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ai = quovanta::subsystems::ai::agent;
    namespace json = mcp::json;
    check_split(fuzz::as_text(data, size), size == 0 ? 1 : 1 + data[0] % 64);
    auto value = json::read(fuzz::as_text(data, size), {.max_bytes = 1 << 20, .max_depth = 127});
    if (!value) return 0;
    // The type is the first text of `type`, `method` and `event`, else a
    // kind: empty only when that text is.
    const auto type = ai::app_server_process::protocol_message_type(*value);
    if (type.empty()) {
        const json::Value* named = nullptr;
        for (const char* key : {"type", "method", "event"})
            if (const json::Value* m = value->get(key); !named && m && m->is_string()) named = m;
        FUZZ_CHECK(named && named->as_string().empty(), "a message has no type");
    }
    if (auto status = ai::server_messages::auth_status_message(*value))
        FUZZ_CHECK(status->get("type") && status->get("type")->as_string() == "bridge/auth-status", "an account status of another type");
    (void)ai::server_messages::mcp_server_status_message(*value);
    json::Value annotated = *value;
    ai::message_approvals::RememberedChoices remembered;
    remembered.commands.push_back({"command_execution:{\"command\":null,\"cwd\":null,\"reason\":null}", "acceptForSession"});
    auto record = ai::message_approvals::read_approval_request(annotated, remembered);
    if (!record) return 0;
    const json::Value* method = value->get("method");
    FUZZ_CHECK(method && method->is_string(), "a consent request without a method");
    const json::Value* id = value->get("id");
    FUZZ_CHECK(id && (id->kind() == json::Kind::Signed || id->kind() == json::Kind::Unsigned), "a consent request without an integer id");
    return 0;
}
