/*
 * Lets a test drive the running client through standard input and watch it through JSON lines on
 * standard output. A reader thread cuts the input into lines and posts each one through the shared
 * link, so that serve runs as a task of the shell and not on the reader. serve asks the shell and
 * reports through Output, whose mutex keeps lines from different threads apart. Without the
 * environment variable no reader starts and events print nothing, while plain lines still go out.
 */
#include "desktop-client/src/main/test_hooks.hpp"

#include "base/json/writer.hpp"

#include <boost/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quovanta_client {

namespace {

// The longest command line the hooks read.
constexpr std::size_t kMaxHookLine = 1u << 20;

// Splits at the first blank only, so a script keeps its own blanks: "main 1 + 2" gives "main" and
// "1 + 2". Without a blank the second part is empty.
std::pair<std::string, std::string> split_word(std::string_view text) {
    auto blank = text.find(' ');
    if (blank == std::string_view::npos) return {std::string(text), {}};
    return {std::string(text.substr(0, blank)), std::string(text.substr(blank + 1))};
}

boost::json::object answer_fields(const platform::webview::Answer& answer) {
    if (answer) return {{"ok", true}, {"value", *answer}};
    return {{"ok", false}, {"error", answer.error()}};
}

}  // namespace

Output::Output() : hooks_(std::getenv("QUOVANTA_CLIENT_TEST_HOOKS") != nullptr) {}

void Output::line(std::string_view text) {
    // Held over all three calls, so that text and newline stay together. The mutex is not
    // recursive: event must call line without holding it.
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void Output::event(std::string_view name, boost::json::object fields) {
    if (!hooks_) return;
    // Set last, so a field named "event" passed by a caller is overwritten.
    fields["event"] = name;
    // Sorted keys give the same fields the same line whatever order they were added in. If writing
    // fails, no line is printed.
    auto text = base::json::write(boost::json::value(std::move(fields)), {.sort_keys = true});
    if (text) line(*text);
}

TestHooks::TestHooks(platform::webview::GtkShell& shell, std::shared_ptr<UiLink> link, Output& output)
    : shell_(shell), link_(std::move(link)), output_(output) {
    if (!output_.hooks_on()) return;
    shell_.when_loaded("splash", [this](base::Result<void> loaded) {
        output_.event("splash-loaded", {{"ok", bool(loaded)}});
    });
    reader_ = std::thread([link = link_, this] {
        std::string pending;
        char chunk[4096];
        for (;;) {
            ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
            // End of input (0) and a read error (-1) both end the thread.
            if (got <= 0) return;
            pending.append(chunk, static_cast<std::size_t>(got));
            // One read may bring several commands or part of one; an unfinished rest stays in
            // pending for the next read.
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                link->post([this, line = std::move(line)] { serve(line); });
            }
            // Complete lines are already cut off here, so this measures the unfinished rest: past
            // 1048576 bytes the reader stops for good.
            if (pending.size() > kMaxHookLine) return;
        }
    });
}

TestHooks::~TestHooks() {
    // The reader blocks on standard input; the process's end takes it.
    if (reader_.joinable()) reader_.detach();
}

void TestHooks::serve(std::string line) {
    auto [command, rest] = split_word(line);
    if (command == "state") {
        boost::json::object fields{{"main", shell_.has_window("main")},
                                   {"main_visible", shell_.is_visible("main")},
                                   {"splash", shell_.has_window("splash")},
                                   {"uri", shell_.page_uri("main").value_or("")}};
        if (auto zoom = shell_.zoom("main")) fields["zoom"] = *zoom;
        if (auto inner = shell_.inner_size("main")) {
            fields["width"] = inner->width;
            fields["height"] = inner->height;
        }
        output_.event("state", std::move(fields));
    } else if (command == "eval" || command == "async") {
        auto [webview, script] = split_word(rest);
        // Shared by both commands; the captured name makes the later answer carry the command that
        // caused it.
        auto done = [this, command](platform::webview::Answer answer) {
            output_.event(command, answer_fields(answer));
        };
        if (command == "eval") {
            shell_.evaluate(webview, script, done);
        } else {
            shell_.call_async(webview, script, done);
        }
    } else if (command == "snapshot") {
        auto [webview, path] = split_word(rest);
        shell_.snapshot_png(webview, path, [this](base::Result<void> written) {
            output_.event("snapshot", {{"ok", bool(written)}});
        });
    } else if (command == "has") {
        boost::json::object fields{
            {"window", rest}, {"exists", shell_.has_window(rest)}, {"visible", shell_.is_visible(rest)}};
        // Width and height are left out when the shell gives no size, so a test must not count on
        // them.
        if (auto inner = shell_.inner_size(rest)) {
            fields["width"] = inner->width;
            fields["height"] = inner->height;
        }
        output_.event("has", std::move(fields));
    } else if (command == "resize") {
        auto [label, size] = split_word(rest);
        auto [width, height] = split_word(size);
        // "main 800 600" gives label "main", then 800 and 600. atoi turns a missing or non-numeric
        // part into 0.
        auto resized = shell_.set_inner_size(label, {std::atoi(width.c_str()), std::atoi(height.c_str())});
        output_.event("resize", {{"ok", bool(resized)}});
    } else if (command == "close") {
        (void)shell_.request_close(rest);
        output_.event("close", {{"ok", true}});
    } else {
        output_.event("unknown", {{"line", line}});
    }
}

}  // namespace quovanta_client
