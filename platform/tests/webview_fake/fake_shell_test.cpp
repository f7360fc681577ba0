// The fake shell keeps the rules of the real one that the desktop's code
// relies on, so that tests over it mean what they say.

#include "platform/src/webview/fake_shell.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace platform::webview {
namespace {

// A row holds the whole expected answer, so a refusal has to match in its exact text and not only
// by having failed.
struct Call {
    std::string page;
    bool sub_frame;
    Answer expected;
};

TEST(FakeShellTest, BridgeServesTheProgramsTopFramesOnly) {
    FakeShell shell({"quovanta"});
    std::vector<Caller> callers;
    shell.set_command_handler([&](Invocation invocation, Reply reply) {
        // The caller is recorded before the command is looked at, so callers counts the calls that
        // got as far as the handler.
        callers.push_back(invocation.caller);
        if (invocation.command == "drop") {
            return;
        }
        reply.ok(invocation.args_json);
    });
    ASSERT_TRUE(shell.create_window(WindowOptions{.label = "main", .webview_label = "main-view"}));
    // The second row differs from the first only in its frame and the third only in its page, so
    // each refusal has a single cause.
    const std::vector<Call> calls{
        {"quovanta://localhost/index.html", false, Answer("[1]")},
        {"quovanta://localhost/index.html", true,
         std::unexpected(std::string("refused: the call did not come from the page's interface"))},
        {"https://example.test/", false,
         std::unexpected(std::string("refused: commands are served to the program's own pages only"))},
    };
    for (const auto& call : calls) {
        ASSERT_TRUE(shell.navigate("main", call.page));
        // Empty again for each row: a callback that never ran leaves nullopt, which equals no
        // Answer and fails the row.
        std::optional<Answer> answer;
        shell.invoke(
            "main-view", "echo", "[1]", [&](Answer value) { answer = std::move(value); }, call.sub_frame);
        EXPECT_EQ(answer, call.expected) << call.page;
    }
    // Three calls were made and one arrived, so both refusals came before the handler ran.
    ASSERT_EQ(callers.size(), 1u);
    EXPECT_EQ(callers[0].window_label, "main");
    EXPECT_EQ(callers[0].webview_label, "main-view");
    // The last row left the window on an outside page, where "drop" would be refused before it
    // reached the handler.
    ASSERT_TRUE(shell.navigate("main", "quovanta://localhost/index.html"));
    std::optional<Answer> dropped;
    shell.invoke("main-view", "drop", "null", [&](Answer value) { dropped = std::move(value); });
    EXPECT_EQ(dropped, Answer(std::unexpected(std::string("the command gave no answer"))));
}

TEST(FakeShellTest, WindowsCloseEventsAndPostedTasksKeepTheShellsRules) {
    FakeShell shell({"quovanta"});
    ASSERT_TRUE(shell.create_window(WindowOptions{.label = "a", .url = "quovanta://localhost/a"}));
    ASSERT_TRUE(shell.create_window(WindowOptions{.label = "b", .url = "https://example.test/"}));
    EXPECT_FALSE(shell.create_window(WindowOptions{.label = "a"}));
    EXPECT_FALSE(shell.is_visible("a"));
    ASSERT_TRUE(shell.show("a"));
    EXPECT_TRUE(shell.is_visible("a"));

    auto decision = CloseDecision::KeepOpen;
    // Captured by reference, so assigning decision later changes what the next close request gets.
    shell.set_close_handler([&](std::string_view) { return decision; });
    shell.request_close("a");
    EXPECT_TRUE(shell.has_window("a"));
    decision = CloseDecision::Close;
    shell.request_close("b");
    EXPECT_FALSE(shell.has_window("b"));

    ASSERT_TRUE(shell.create_window(WindowOptions{.label = "c", .url = "https://example.test/"}));
    shell.emit(EventTarget::all(), "tick", "1");
    ASSERT_EQ(shell.events().size(), 1u);
    // "b" is closed and "c" shows an outside page, so an event for all targets is recorded for "a"
    // alone.
    EXPECT_EQ(shell.events()[0].webview_label, "a");

    std::vector<int> order;
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i) {
            // i is copied because the task may run after the loop has moved on.
            shell.post([&, i] { order.push_back(i); });
        }
        // Posted last, so run returns only after the three pushes if tasks keep their order.
        shell.post([&] { shell.quit(); });
    });
    shell.run();
    poster.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace platform::webview
