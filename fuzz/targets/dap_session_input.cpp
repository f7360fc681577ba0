// A DAP session fed a client's messages: each input line a frame body,
// decoded and offered to the session's input as the debug pipe offers it,
// while a reader takes every outgoing message until the session ends. The
// session has no native owner, so launch and attach are refused; everything
// else runs as it does behind the pipe, on a manual clock that never moves.
// Checked: the session ends once its input is closed; every outgoing
// message is a valid DAP message numbered 1, 2, 3, ...; responses answer
// requests that were offered, one each, in the order they were offered; an
// error's `variables` are all texts.
//
// Input: up to 64 lines of JSON (one frame body each).

#include "zoredidaruv/src/debugger/dap/message/message.hpp"
#include "zoredidaruv/src/debugger/dap/session/halves.hpp"
#include "zoredidaruv/src/debugger/dap/session/task.hpp"
#include "base/async/runtime.hpp"
#include "fuzz/support/check.hpp"

#include <boost/json/object.hpp>

#include <string>
#include <vector>

namespace {

namespace dap = zoredidaruv::debugger::dap;

constexpr std::size_t kMaxLines = 64;

// Every outgoing message until the end, or until the session's output fails.
base::async::Awaitable<std::vector<boost::json::object>> read_all(dap::session::DapSessionOutput& output) {
    std::vector<boost::json::object> seen;
    for (;;) {
        auto taking = output.next_message();
        auto next = co_await std::move(taking);
        if (!next || !*next) co_return seen;
        seen.push_back((*next)->object());
    }
}

base::async::Awaitable<dap::session::OfferOutcome> offer(std::shared_ptr<dap::session::DapSessionInput> input,
                                                         dap::message::DapMessage message,
                                                         base::async::WatchReceiver<bool> cancel) {
    auto offering = dap::session::offer_input(*input, std::move(message), std::move(cancel));
    co_return co_await std::move(offering);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string_view> lines;
    std::string_view text = fuzz::as_text(data, size);
    while (!text.empty() && lines.size() < kMaxLines) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }

    base::async::Runtime runtime({.worker_threads = 1});
    base::async::ManualClock clock;
    zoredidaruv::debugger::DebuggerConnectionSettings settings;
    settings.native_execution = true;
    auto started = dap::session::start_session(std::move(settings), {4 * 1024 * 1024, 8, 8, zoredidaruv::debugger::seconds(30)},
                                               {runtime.executor(), &clock, {}});
    FUZZ_CHECK(started.has_value(), "a session with the pipe's limits did not start");
    auto output = std::move(started->output);
    auto reading = runtime.spawn(read_all(*output));

    std::vector<std::int64_t> offered;
    auto [keep, cancel] = base::async::watch(false);
    for (const auto line : lines) {
        auto decoded = dap::message::decode_body(line);
        if (!decoded) continue;
        const auto seq = decoded->seq;
        const bool request = decoded->kind == dap::message::MessageKind::Request;
        auto outcome = runtime.block_on(offer(started->input, std::move(*decoded), cancel));
        if (outcome.kind != dap::session::OfferOutcome::Kind::Accepted) break;
        if (request) offered.push_back(seq);
    }
    started->input.reset();
    auto seen = runtime.block_on(reading.join());
    FUZZ_CHECK(seen.has_value(), "the output reader did not finish");

    std::size_t next_request = 0;
    for (std::size_t i = 0; i < seen->size(); ++i) {
        const auto& message = (*seen)[i];
        auto checked = dap::message::decode_message(boost::json::value(message));
        FUZZ_CHECK(checked.has_value(), "an outgoing message that is no valid DAP message");
        FUZZ_CHECK(checked->seq == static_cast<std::int32_t>(i + 1), "outgoing seq not 1, 2, 3, ...");
        if (checked->kind != dap::message::MessageKind::Response) continue;
        const auto answered = message.at("request_seq").to_number<std::int64_t>();
        while (next_request < offered.size() && offered[next_request] != answered) ++next_request;
        FUZZ_CHECK(next_request < offered.size(), "a response to no offered request, or out of order");
        ++next_request;
        if (const auto* body = message.if_contains("body"); body && body->is_object())
            if (const auto* error = body->as_object().if_contains("error"); error && error->is_object())
                if (const auto* variables = error->as_object().if_contains("variables")) {
                    FUZZ_CHECK(variables->is_object(), "error variables that are no object");
                    for (const auto& [key, value] : variables->as_object())
                        FUZZ_CHECK(value.is_string(), "an error variable that is not a text");
                }
    }
    return 0;
}
