// The tool modes' line plumbing: request lines bounded at 65,536 bytes, the
// rest of an over-long line discarded so that no fragment of it is read as a
// request, the bounded queue to the message loop, and sorted-key messages.

#include "test_files.hpp"

#include "mount/src/tool_lines/request_lines.hpp"

#include "base/async/runtime.hpp"
#include "base/json/reader.hpp"

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace package_test;
namespace lines = voduzo::tool_lines;

// Feeds the input through a real descriptor and puts what both callbacks deliver into one list in
// arrival order, so an expected list also shows where the limit text falls among the lines.
std::vector<std::string> read_all(const TempDir& dir, const std::string& input, lines::AfterLimit after) {
    write_file(dir.path() / "input", input);
    const int fd = ::open((dir.path() / "input").c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<std::string> items;
    lines::read_lines(
        fd, lines::LineRules{.limit_text = "LIMIT", .after_limit = after},
        [&](std::string_view line) {
            // Lines above 40 bytes are noted by length alone, which keeps a failure readable:
            // 65,535 spaces and a line feed become "line of 65536". Shorter ones are copied, so
            // the list owns its text and does not depend on the view after the callback.
            items.push_back(line.size() > 40 ? "line of " + std::to_string(line.size()) : std::string(line));
            return true;
        },
        [&](std::string_view limit) {
            items.emplace_back(limit);
            return true;
        });
    ::close(fd);
    return items;
}

TEST(RequestLines, BoundsLinesAndNeverReadsAFragmentAsARequest) {
    // The line feed is part of the constant because lines are delivered with their terminator, so
    // the same text serves as input and as expected item.
    const std::string cancel = "{\"type\":\"cancel\"}\n";
    using V = std::vector<std::string>;
    struct Case {
        const char* what;
        std::string input;
        lines::AfterLimit after;
        V expected;
    };
    // The limit counts the line feed: 65,535 spaces plus one pass, 65,536 spaces plus one do not.
    // In the third case nothing separates the 65,537 x's from the first cancel, so that cancel
    // belongs to the over-long line and only the second one is delivered. A last line without its
    // line feed gives the limit text too, even at 7 bytes.
    const std::vector<Case> cases = {
        {"line of exactly the limit", std::string(65535, ' ') + "\n" + cancel, lines::AfterLimit::NextLine,
         V{"line of 65536", cancel}},
        {"one byte over, ending in its line feed", std::string(65536, ' ') + "\n" + cancel,
         lines::AfterLimit::NextLine, V{"LIMIT", cancel}},
        {"a long payload ending in a request's text",
         std::string(65537, 'x') + cancel + cancel, lines::AfterLimit::NextLine, V{"LIMIT", cancel}},
        {"a line over several reads", std::string(200000, 'x') + "\n" + cancel, lines::AfterLimit::NextLine,
         V{"LIMIT", cancel}},
        {"over-long without any line feed", std::string(140000, 'x'), lines::AfterLimit::NextLine, V{"LIMIT"}},
        {"import stops after the limit", std::string(70000, 'x') + "\n" + cancel, lines::AfterLimit::Stop, V{"LIMIT"}},
        {"last line without a line feed", cancel + "{\"type\"", lines::AfterLimit::NextLine, V{cancel, "LIMIT"}},
        {"empty line and carriage return", "\n{}\r\n", lines::AfterLimit::NextLine, V{"\n", "{}\r\n"}},
        {"no input", "", lines::AfterLimit::NextLine, V{}},
    };
    TempDir dir;
    for (const auto& c : cases) EXPECT_EQ(read_all(dir, c.input, c.after), c.expected) << c.what;
}

struct Request {
    std::string type;
};

// Bad JSON and a wrong shape both come back as an error value, so a bad line can travel through
// the queue like any other item.
lines::QueuedRequest<Request> parse(std::string_view line) {
    auto value = base::json::read(line, base::json::ReadLimits{.max_bytes = lines::kMaxLineBytes,
                                                               .max_depth = lines::kMaxRequestDepth});
    if (!value) return std::unexpected(value.error().display());
    // The order matters: as_object and at are reached only after the earlier tests have shown that
    // there is an object and that it has the key.
    if (!value->is_object() || !value->as_object().contains("type") || !value->at("type").is_string()) {
        return std::unexpected(std::string("a request names its type"));
    }
    return Request{std::string(value->at("type").as_string())};
}

TEST(RequestLines, TheQueueCarriesEveryLineInOrderToTheLoop) {
    TempDir dir;
    std::string input;
    for (int i = 0; i < 30; ++i) input += "{\"type\":\"r" + std::to_string(i) + "\"}\n";
    input += "not json\n";
    write_file(dir.path() / "input", input);
    const int fd = ::open((dir.path() / "input").c_str(), O_RDONLY | O_CLOEXEC);
    lines::RequestQueue<lines::QueuedRequest<Request>> queue;
    std::function<lines::QueuedRequest<Request>(std::string_view)> parser = parse;
    base::async::Runtime runtime({.worker_threads = 2});
    // The thread borrows the descriptor, the queue and the parser by reference, so it has to be
    // joined before the descriptor is closed or any of them goes out of scope.
    std::thread reader([&] { lines::read_requests<Request>(fd, queue, lines::LineRules{.limit_text = "LIMIT"}, parser); });
    auto received = runtime.block_on([&]() -> base::async::Awaitable<std::vector<std::string>> {
        // An empty item ends the loop, so block_on returns only once the queue reports its end. An
        // item that holds a parse error is still an item and is noted as "error".
        std::vector<std::string> got;
        while (auto item = co_await queue.recv()) got.push_back(*item ? (*item)->type : "error");
        co_return got;
    }());
    reader.join();
    ::close(fd);
    // Stops the test on a wrong count, since the checks below index up to 30: thirty requests and
    // the one bad line.
    ASSERT_EQ(received.size(), 31u);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(received[i], "r" + std::to_string(i));
    EXPECT_EQ(received[30], "error");
}

TEST(RequestLines, AProducerWaitingOnAFullQueueStopsWhenTheConsumerLeaves) {
    lines::RequestQueue<int> queue(2);
    ASSERT_TRUE(queue.push(1));
    ASSERT_TRUE(queue.push(2));
    // Starts as true, so only a push that really returned false can pass the check at the end.
    bool third = true;
    std::thread producer([&] { third = queue.push(3); });
    // The producer may reach its push before or after this call. Both orders must give false, so
    // no sleep is needed; the join also makes the result visible here.
    queue.leave();
    producer.join();
    EXPECT_FALSE(third);
}

TEST(MessageLines, OneSortedCompactObjectPerLine) {
    TempDir dir;
    const auto path = dir.path() / "out";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    lines::MessageWriter writer(fd);
    // The keys go in unsorted, here and in the nested object below, so the expected text shows
    // sorting at both levels.
    boost::json::object first{{"type", "archiveImportError"}, {"error", "x"}, {"category", "Data"}};
    boost::json::object second{{"type", "archiveExportProgress"},
                               {"progress", boost::json::object{{"total", nullptr}, {"bytes", 5}}}};
    ASSERT_TRUE(writer.write(first).has_value());
    ASSERT_TRUE(writer.write(second).has_value());
    ::close(fd);
    EXPECT_EQ(read_file(path),
              "{\"category\":\"Data\",\"error\":\"x\",\"type\":\"archiveImportError\"}\n"
              "{\"progress\":{\"bytes\":5,\"total\":null},\"type\":\"archiveExportProgress\"}\n");
}

}  // namespace
