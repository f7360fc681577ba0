#include "mount/src/sql_service/connection.hpp"

#include "mount/src/sql_service/race.hpp"
#include "mount/src/sql_service/records.hpp"

#include "base/async/deadline.hpp"
#include "base/async/task.hpp"
#include "base/log/log.hpp"

namespace voduzo::sql_service {

namespace {

using base::async::Awaitable;
namespace json = boost::json;

base::BoxedError wrapped(std::string text, base::BoxedError source) {
    return base::box<base::IoError>(base::IoErrorKind::Other, std::move(text), std::nullopt, std::move(source));
}

// The first frame within the Hello limit, or nothing (stop, end, error, time).
Awaitable<std::optional<std::string>> first_frame(FrameReader& reader, base::async::Clock& clock,
                                                  base::async::WatchReceiver<bool> shutdown) {
    auto reading = base::async::timeout(clock, kHelloLimit, transport::read_sql_frame(reader, clock));
    auto race = first_of(signal_changed(shutdown), std::move(reading));
    auto outcome = co_await std::move(race);
    if (outcome.index() == 0) co_return std::nullopt;
    auto timed = std::get<1>(std::move(outcome));
    if (!timed) co_return std::nullopt;
    if (auto* frame = std::get_if<std::string>(&*timed)) co_return std::move(*frame);
    co_return std::nullopt;
}

// Mount-stop watcher: records mountStopping when the service stops first.
Awaitable<void> watch_mount_stop(base::async::WatchReceiver<bool> shutdown, base::async::WatchReceiver<bool> input_stop,
                                 SharedSignal session_ended, std::shared_ptr<EditorSession> session) {
    if (!shutdown.borrow()) {
        auto race = first_of(signal_changed(shutdown), signal_changed(input_stop));
        auto which = co_await std::move(race);
        if (which.index() == 1 && !shutdown.borrow()) co_return;
    }
    session_ended->send(true);
    session->take_for_shutdown(DisconnectReason::MountStopping);
}

// Session-end waiter: the session's end stops the input.
Awaitable<SessionEnd> wait_session_end(std::shared_ptr<EditorSession> session, SharedSignal session_ended,
                                       std::shared_ptr<base::async::WatchSender<bool>> input_stop) {
    auto end = co_await session->wait_end();
    session_ended->send(true);
    input_stop->send(true);
    co_return end;
}

}  // namespace

Awaitable<void> transport::run_sql_output(std::shared_ptr<EditorSession> session,
                                          base::async::Receiver<json::value> replies, std::shared_ptr<PipeHandle> pipe,
                                          base::async::Clock& clock, SharedSignal session_ended) {
    bool replies_open = true;
    for (;;) {
        // The response stream first when both have a value.
        std::optional<std::optional<json::value>> response;
        std::optional<std::optional<json::value>> reply;
        if (replies_open) {
            auto race = first_ready(session->next_response(), replies.recv());
            auto next = co_await std::move(race);
            response = std::move(next.first);
            reply = std::move(next.second);
        } else {
            response = co_await session->next_response();
        }
        if (reply && !*reply) replies_open = false;
        std::vector<json::value> values;
        bool stream_ended = response && !*response;
        if (response && *response) values.push_back(std::move(**response));
        if (reply && *reply) values.push_back(std::move(**reply));
        bool failed = false;
        for (const auto& value : values) {
            auto written = co_await write_sql_response(*pipe, clock, value);
            if (!written) {
                QV_DEBUG(kLogTarget, "SQL response not written", {"error", written.error()->display()});
                session_ended->send(true);
                session->take_for_shutdown(DisconnectReason::OutputUnavailable);
                failed = true;
                break;
            }
        }
        if (failed || stream_ended) break;
    }
    session->release_responses();
}

Awaitable<base::Result<void>> transport::serve_sql_connection(ConnectionInput input) {
    auto& env = *input.environment;
    auto& clock = *env.clock;
    auto pipe = std::make_shared<PipeHandle>(std::move(input.socket));
    auto reader = std::make_shared<FrameReader>(pipe);
    struct Closer {
        std::shared_ptr<PipeHandle> pipe;
        ~Closer() { pipe->close(); }
    } closer{pipe};
    if (input.shutdown.borrow()) co_return base::Result<void>();
    auto frame = co_await first_frame(*reader, clock, input.shutdown);
    if (!frame) co_return base::Result<void>();
    auto hello = read_hello(*frame);
    if (!hello || !hello_is_accepted(*hello, input.settings)) co_return base::Result<void>();
    auto owner_id = platform::local_pipe::random_id();
    if (!owner_id) co_return std::unexpected(owner_id.error());
    input.settings.owner_id = *owner_id;
    if (auto greeted = co_await write_sql_response(*pipe, clock, greeting(input.settings, *hello, *owner_id)); !greeted)
        co_return base::Result<void>();
    if (!env.editors) co_return std::unexpected(base::io_error(base::IoErrorKind::Other, "SQL editor sessions are not available"));
    auto started = env.editors->start(input.connection,
                                      EditorRoute{.zizir_ur = input.settings.zizir_ur,
                                                  .instance_id = input.settings.instance_id,
                                                  .owner_id = *owner_id},
                                      hello->idle_timeout_minutes);
    if (!started) co_return std::unexpected(wrapped(started.error()->display(), started.error()));
    std::shared_ptr<EditorSession> session = std::move(*started);

    auto [input_stop_sender, input_stop] = base::async::watch<bool>(false);
    auto input_stop_shared = std::make_shared<base::async::WatchSender<bool>>(std::move(input_stop_sender));
    auto [ended_sender, ended_receiver] = base::async::watch<bool>(false);
    SharedSignal session_ended = std::make_shared<base::async::WatchSender<bool>>(std::move(ended_sender));
    auto [reply_sender, reply_receiver] = base::async::channel<json::value>(kReplyQueueRoom);

    SqlConnectionContext context{.settings = input.settings,
                                 .recent_request_ids = {},
                                 .listener = std::nullopt,
                                 .session = session,
                                 .session_ended = ended_receiver,
                                 .environment = input.environment};
    auto ex = co_await boost::asio::this_coro::executor;
    auto reader_task = base::async::spawn(ex, lsp::run_sql_reader(reader, std::move(context), session, input_stop,
                                                                  std::move(reply_sender), session_ended));
    auto output_task =
        base::async::spawn(ex, run_sql_output(session, std::move(reply_receiver), pipe, clock, session_ended));
    auto watcher = base::async::spawn(ex, watch_mount_stop(input.shutdown, input_stop, session_ended, session));
    auto waiter = base::async::spawn(ex, wait_session_end(session, session_ended, input_stop_shared));

    if (auto r = co_await reader_task.join(); !r) session->take_for_shutdown(DisconnectReason::InputUnavailable);
    if (auto r = co_await output_task.join(); !r) session->take_for_shutdown(DisconnectReason::OutputUnavailable);
    (void)co_await watcher.join();
    auto end = co_await waiter.join();
    if (!end) co_return std::unexpected(wrapped("SQL editor owner failed; cleanup unknown; no replay", nullptr));
    if (*end) {
        retain_cleanup_receipt(*input.receipts, **end);
        if (receipt_is_verified(**end)) co_return base::Result<void>();
        co_return std::unexpected(base::io_error(base::IoErrorKind::Other, "SQL session cleanup could not be verified"));
    }
    if (auto report = session->current_report()) retain_cleanup_receipt(*input.receipts, std::move(*report));
    co_return std::unexpected(wrapped(end->error()->display(), end->error()));
}

}  // namespace voduzo::sql_service
