// The mount program's own inputs (voduzo-mount): its command line, its
// standard-input control lines and the request lines and source mount id of
// its library copy and archive modes. The first byte chooses which; the rest is the
// arguments (separated by NUL bytes) or the lines. Checked: parsing ends
// in arguments, help or an error with its text; every capture the line loop
// queues is a command the capture check accepts, at most the queue's
// capacity are queued, and the JSON reply of any outcome is one line; a copy
// request (and an archive export or import request) decodes only from a JSON
// object with a known type, and a mount id only from hexadecimal digits.

#include "fuzz/support/check.hpp"
#include "mount/src/archive_export/export_mode.hpp"
#include "mount/src/archive_export/mode_start.hpp"
#include "mount/src/archive_import/import_mode.hpp"
#include "mount/src/library_copy/requests.hpp"
#include "mount/src/library_copy/tool.hpp"
#include "mount/src/main/args.hpp"
#include "mount/src/stdin_commands/stdin_commands.hpp"
#include "mount/src/tool_lines/request_lines.hpp"

#include <sstream>
#include <string>
#include <vector>

namespace commands = voduzo::stdin_commands;

namespace {

void check_arguments(std::string_view text) {
    std::vector<std::string> arguments = {"voduzo-mount"};
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find('\0', start);
        arguments.emplace_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    auto parsed = voduzo::main::parse_mount_args(arguments);
    if (!parsed) {
        const auto& exit = parsed.error();
        FUZZ_CHECK(exit.status == 0 || exit.status == 2, "a parse exit with another status");
        FUZZ_CHECK(exit.status == 0 ? !exit.output.empty() : !exit.error.empty(), "a parse exit without its text");
    }
    (void)voduzo::main::parse_mount_id(text);
    (void)voduzo::main::parse_volume_prefix(text);
    (void)voduzo::main::parse_paths_value(text);
    (void)voduzo::main::parse_commands_config_path(text);
}

void check_lines(std::string_view text) {
    std::istringstream input{std::string(text)};
    commands::CaptureQueue queue;
    std::ostringstream diagnostics, out;
    bool stopped = false;
    (void)commands::read_stdin_commands(
        input, queue, [&] { stopped = true; }, diagnostics, out);
    queue.close();
    std::size_t queued = 0;
    while (auto request = queue.pop()) {
        ++queued;
        FUZZ_CHECK(!commands::parse_capture(request->command).has_value(),
                   "a queued capture the capture check refuses: " + request->command);
        std::string reply;
        commands::capture_reply_json(
            commands::CaptureOutcome(commands::CaptureRecord{.messages = {{request->command, request->command}},
                                                             .output = request->command,
                                                             .warnings = {request->command}}),
            reply);
        FUZZ_CHECK(!reply.empty() && reply.back() == '\n' && reply.find('\n') == reply.size() - 1,
                   "a JSON reply that is not one line");
        reply.clear();
        commands::capture_reply_json(commands::CaptureOutcome(std::unexpected(request->command)), reply);
        FUZZ_CHECK(reply.find('\n') == reply.size() - 1, "a JSON failure reply that is not one line");
    }
    FUZZ_CHECK(queued <= commands::kCaptureQueueCapacity, "more captures queued than the queue holds");
    (void)stopped;
}

void check_copy_request(std::string_view text) {
    auto decoded = voduzo::library_copy::parse_input(text);
    if (decoded) {
        const auto first = text.find_first_not_of(" \t\r\n");
        FUZZ_CHECK(first != std::string_view::npos && text[first] == '{', "a request decoded from no object");
    }
    // The archive modes read the same lines with their own records.
    const bool object_line = [&] {
        const auto first = text.find_first_not_of(" \t\r\n");
        return first != std::string_view::npos && text[first] == '{';
    }();
    if (auto exported = voduzo::archive_export::parse_input(text)) {
        FUZZ_CHECK(object_line, "an export request decoded from no object");
        FUZZ_CHECK(exported->type != voduzo::archive_export::Input::Type::Export || text.find("outputPath") != std::string_view::npos,
                   "an export request without its path");
    } else {
        FUZZ_CHECK(!exported.error().empty(), "an export request refused without a text");
    }
    if (auto imported = voduzo::archive_import::parse_input(text)) {
        FUZZ_CHECK(object_line, "an import request decoded from no object");
    } else {
        FUZZ_CHECK(!imported.error().empty(), "an import request refused without a text");
    }
    auto id = voduzo::tool_lines::parse_source_mount_id(text);
    if (id) {
        FUZZ_CHECK(text.find_first_not_of("+0123456789abcdefABCDEF") == std::string_view::npos,
                   "a mount id read from text that is not hexadecimal");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest = fuzz::as_text(data + 1, size - 1);
    if (data[0] % 4 == 3) check_copy_request(rest);
    else if (data[0] % 2 == 0) check_arguments(rest);
    else check_lines(rest);
    return 0;
}
