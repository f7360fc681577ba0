/*
 * Builds the debugger's errors, reads and awaits its cancellation signal, races an operation
 * against that signal and optionally a deadline, and assembles the connection settings. The error
 * constructors share one helper, except cancellation and timeout, which carry an I/O error kind of
 * their own. The races report only how they ended; the operation keeps its result elsewhere, and
 * the caller turns the ending into a value or an error. Settings start in build_settings or
 * default_settings and then pass by value through the later steps, so a refused step returns an
 * error and no partly changed record.
 */
#include "zoredidaruv/src/debugger/mod.hpp"

#include "zoredidaruv/src/debugger/dap/native/credentials.hpp"
#include "zoredidaruv/src/debugger/hub.hpp"

#include "rudiv/src/qsys/library_list.hpp"

#include <chrono>
#include <limits>

namespace zoredidaruv::debugger {

namespace {

// The text is copied into the error, so the view need not outlive the call. The kind is Other for
// every message, which leaves the category as the way to tell these errors apart.
ZezuzError with_text(zezuz::ErrorCategory category, std::string_view message) {
    return zezuz::error::with_category(category,
                                       base::box<base::IoError>(base::IoErrorKind::Other, std::string(message)));
}

}  // namespace

ZezuzError unsupported_error(std::string_view message) { return with_text(zezuz::ErrorCategory::Unsupported, message); }

ZezuzError invalid_input_error(std::string_view message) {
    return with_text(zezuz::ErrorCategory::InvalidInput, message);
}

ZezuzError protocol_error(std::string_view message) { return with_text(zezuz::ErrorCategory::Protocol, message); }

ZezuzError category_error(zezuz::ErrorCategory category, std::string_view message) {
    return with_text(category, message);
}

// A timeout has the Connection category too, so the Interrupted kind is what tells the two apart.
ZezuzError cancellation_error() {
    return zezuz::error::with_category(
        zezuz::ErrorCategory::Connection,
        base::box<base::IoError>(base::IoErrorKind::Interrupted, std::string(kCancelledText)));
}

// Unlike the other constructors, this one names no category: from_io_error derives it from the
// TimedOut kind.
ZezuzError timeout_error() {
    return zezuz::error::from_io_error(base::IoError(base::IoErrorKind::TimedOut, std::string(kTimedOutText)));
}

std::pair<CancellationSender, CancellationReceiver> cancellation_signal() { return base::async::watch(false); }

bool is_cancelled(const CancellationReceiver& receiver) {
    const auto [set, closed] = receiver.borrow_and_closed();
    return set || closed;
}

base::async::Awaitable<void> wait_cancellation(CancellationReceiver receiver) {
    // A publisher that goes without setting the value counts as set.
    (void)co_await receiver.wait_for([](bool set) { return set; });
}

std::optional<base::async::Duration> to_duration(WaitDuration budget) {
    using Rep = base::async::Duration::rep;
    constexpr auto kPerSecond = std::chrono::duration_cast<base::async::Duration>(std::chrono::seconds(1)).count();
    // The whole seconds a Duration can hold, less one kept free so that a nanosecond part below
    // one second still fits. If Duration counts 64-bit nanoseconds, the division gives
    // 9,223,372,036 and the largest accepted budget is 9,223,372,035 seconds.
    constexpr auto kMaxSeconds = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max() / kPerSecond) - 1;
    // Compared while still unsigned, before the value becomes a signed chrono count: a huge budget
    // gives nothing here instead of wrapping to a negative duration.
    if (budget.seconds > kMaxSeconds) return std::nullopt;
    return std::chrono::duration_cast<base::async::Duration>(std::chrono::seconds(budget.seconds) +
                                                             std::chrono::nanoseconds(budget.nanoseconds));
}

std::optional<base::async::TimePoint> deadline_after(base::async::TimePoint now, WaitDuration budget) {
    const auto duration = to_duration(budget);
    // Tested by subtraction, because now + budget would itself overflow in the case being looked
    // for. With a maximum of 100 and a budget of 30, a now of 70 gives 100, while 71 gives
    // nothing.
    if (!duration || now > base::async::TimePoint::max() - *duration) return std::nullopt;
    return now + *duration;
}

// ---- settings ----------------------------------------------------------------

Result<DebuggerConnectionSettings> build_settings(zezuz::SignedOnContext connection, std::uint16_t command_port,
                                                  std::uint16_t hub_port) {
    // This view points into connection, so it must not be used once connection is moved into the
    // settings below. A context without a host is checked as an empty name.
    const std::string_view host = connection.host ? std::string_view(*connection.host) : std::string_view();
    // The endpoint and the credentials are built only to see whether they are accepted, then
    // dropped. The order of the checks decides which error is returned when several inputs are
    // bad: refused credentials together with command port 0 give the credentials error.
    if (auto endpoint = hub::new_hub_endpoint(host, hub_port); !endpoint) return std::unexpected(endpoint.error());
    if (auto credentials = dap::native::debugger_credentials(connection); !credentials)
        return std::unexpected(credentials.error());
    if (command_port == 0) return std::unexpected(invalid_input_error("invalid debugger command port"));
    // Read before the move below, which may leave connection without its TLS settings.
    const bool tls = connection.tls != nullptr;
    DebuggerConnectionSettings settings;
    settings.connection = std::move(connection);
    settings.command_port = command_port;
    settings.hub_port = hub_port;
    settings.file_service_port = tls ? kFileServicePortTls : kFileServicePort;
    return settings;
}

Result<DebuggerConnectionSettings> default_settings(zezuz::SignedOnContext connection) {
    // Kept in a local because C++ does not fix the order in which call arguments are evaluated:
    // the context could be moved out before its tls is read, and a TLS connection would then get
    // the plain ports.
    const bool tls = connection.tls != nullptr;
    return build_settings(std::move(connection), tls ? kCommandPortTls : kCommandPort, tls ? kHubPortTls : kHubPort);
}

Result<DebuggerConnectionSettings> settings_with_command_port(DebuggerConnectionSettings settings, std::uint16_t port) {
    if (port == 0) return std::unexpected(invalid_input_error("invalid debugger command port"));
    settings.command_port = port;
    return settings;
}

Result<DebuggerConnectionSettings> settings_with_hub_port(DebuggerConnectionSettings settings, std::uint16_t port) {
    const std::string_view host =
        settings.connection.host ? std::string_view(*settings.connection.host) : std::string_view();
    // There is no test for port 0 here, unlike in the command and file-service steps; the endpoint
    // check alone decides.
    if (auto endpoint = hub::new_hub_endpoint(host, port); !endpoint) return std::unexpected(endpoint.error());
    settings.hub_port = port;
    return settings;
}

namespace detail {

// The group cancels the loser and resumes this coroutine only after both sides have ended, so op
// no longer runs, or writes its result, once this returns or throws.
base::async::Awaitable<RaceEnd> race_signal(CancellationReceiver receiver, base::async::Awaitable<void> op) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    // On this coroutine's executor: an operation of a group that names none
    // would complete on the system executor's threads.
    auto race = asio::experimental::make_parallel_group(
                    asio::bind_executor(ex, receiver.async_wait_until([](bool set) { return set; }, asio::deferred)),
                    asio::co_spawn(ex, std::move(op), asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, cancel_error, op_error] = co_await std::move(race);
    (void)order;
    // The errors decide, not the completion order. If op finished just as the signal was set, both
    // errors are empty and this first test makes the ending Cancelled; an exception from op is
    // dropped in that case too.
    if (!cancel_error) co_return RaceEnd::Cancelled;
    if (!op_error) co_return RaceEnd::Finished;
    if (!base::async::is_cancellation(op_error)) std::rethrow_exception(op_error);
    // Neither finished: the caller itself was cancelled.
    base::async::throw_aborted();
}

base::async::Awaitable<RaceEnd> race_signal_and_deadline(CancellationReceiver receiver, base::async::Clock& clock,
                                                         base::async::TimePoint deadline,
                                                         base::async::Awaitable<void> op) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    auto race = asio::experimental::make_parallel_group(
                    asio::bind_executor(ex, receiver.async_wait_until([](bool set) { return set; }, asio::deferred)),
                    asio::co_spawn(ex, std::move(op), asio::deferred),
                    asio::bind_executor(ex, base::async::detail::deadline_sleep(clock, deadline)))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, cancel_error, op_error, sleep_error] = co_await std::move(race);
    (void)order;
    if (!cancel_error) co_return RaceEnd::Cancelled;
    if (!op_error) co_return RaceEnd::Finished;
    // Tested before the sleep, so an operation that fails by itself as the deadline passes reports
    // its own failure, not TimedOut. An operation stopped because the deadline won ends with a
    // cancellation error and goes on to the next test.
    if (!base::async::is_cancellation(op_error)) std::rethrow_exception(op_error);
    if (!sleep_error) co_return RaceEnd::TimedOut;
    // None finished: the caller itself was cancelled.
    base::async::throw_aborted();
}

}  // namespace detail

Result<DebuggerConnectionSettings> settings_with_file_service_port(DebuggerConnectionSettings settings,
                                                                   std::uint16_t port) {
    if (port == 0) return std::unexpected(invalid_input_error("invalid debugger source file-service port"));
    settings.file_service_port = port;
    return settings;
}

DebuggerConnectionSettings settings_with_provider_a(DebuggerConnectionSettings settings,
                                                    std::shared_ptr<metadata::MetadataProviderFactory> provider) {
    settings.metadata_provider = std::move(provider);
    return settings;
}

DebuggerConnectionSettings settings_with_provider_b(DebuggerConnectionSettings settings,
                                                    std::shared_ptr<dap::source_read::SourceProvider> provider) {
    settings.source_provider = std::move(provider);
    return settings;
}

Result<DebuggerConnectionSettings> finish_settings(DebuggerConnectionSettings settings,
                                                   std::optional<std::string> current_library,
                                                   std::optional<std::vector<std::string>> library_list) {
    // Only the check matters here; the command itself is built again where it runs.
    rudiv::qsys::LibraryEnvironment environment{std::move(current_library), std::move(library_list)};
    if (auto command = rudiv::qsys::library_list_command(environment); !command)
        return std::unexpected(std::move(command).error());
    // During the check the environment holds the only copy of both values, so they are moved back
    // out here, after it has passed. An absent value replaces whatever the settings held before.
    settings.current_library = std::move(environment.current_library);
    settings.library_list = std::move(environment.library_list);
    return settings;
}

}  // namespace zoredidaruv::debugger
