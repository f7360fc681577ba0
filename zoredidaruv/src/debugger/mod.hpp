#pragma once
// What every hub and channel operation of the debugger shares: the error
// constructors by which the library reports a refusal, a bad input or a broken
// peer; the session's cancellation signal and the bounded operation (a wait
// under a deadline and that signal); and the connection settings with the
// builder steps by which the debug pipe completes them.
//
// Cancellation is a watched boolean (false while the session runs, true once
// it ends, never back). A receiver whose publisher is gone counts as true.
// Cancellation is checked before an operation starts and wins whenever it is
// ready together with the operation, so an operation raced against a signal
// that is already true never starts.

#include "ZEZUZ/src/connection/context.hpp"
#include "ZEZUZ/src/error/error.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/async/deadline.hpp"
#include "base/async/watch.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zoredidaruv::debugger {

using zezuz::ZezuzError;
template <class T>
using Result = zezuz::Result<T>;

// ---- errors ---------------------------------------------------------------

// Category Unsupported: a host answer or profile the debugger does not handle
// and does not try to work around.
ZezuzError unsupported_error(std::string_view message);
// Category InvalidInput: a value the caller supplied that the debugger refuses.
ZezuzError invalid_input_error(std::string_view message);
// Category Protocol: bytes from the host that break the format.
ZezuzError protocol_error(std::string_view message);
// Any other fixed category (Data, Connection, Conflict, ...) the same way:
// an I/O error of kind other carrying the message as source.
ZezuzError category_error(zezuz::ErrorCategory category, std::string_view message);

inline constexpr std::string_view kCancelledText = "debugger operation cancelled";
inline constexpr std::string_view kTimedOutText = "debugger operation timed out";

// Connection, an interrupted I/O error "debugger operation cancelled".
ZezuzError cancellation_error();
// Connection, a timed-out I/O error "debugger operation timed out".
ZezuzError timeout_error();

// ---- cancellation ---------------------------------------------------------

using CancellationSender = base::async::WatchSender<bool>;
using CancellationReceiver = base::async::WatchReceiver<bool>;

// A fresh signal, false.
std::pair<CancellationSender, CancellationReceiver> cancellation_signal();

// True when the signal is set or its publisher is gone.
bool is_cancelled(const CancellationReceiver& receiver);

// Completes (never with an error) once the signal is true or its publisher is gone.
base::async::Awaitable<void> wait_cancellation(CancellationReceiver receiver);

// The race was decided by the cancellation signal.
struct Cancelled {
    friend bool operator==(Cancelled, Cancelled) = default;
};

// Runs `op` against the signal: Cancelled when the signal is set (or its
// publisher goes) before or together with the operation's completion, the
// operation's result otherwise. A signal already set means `op` never starts.
namespace detail {
// How a race of an operation against the signal (and a deadline) ended.
enum class RaceEnd { Cancelled, Finished, TimedOut };
// The races themselves, for an operation that keeps its own result (if any),
// compiled once: a parallel group with a spawned coroutine for every result
// type was a large share of the code generated for the sources that race.
// The signal (and the sleep) are waited for as asynchronous operations on
// the caller's executor: when the operation wins, their waits end with an
// error code, not an exception. An exception of the operation is rethrown;
// when nothing finished, the caller's own cancellation is.
base::async::Awaitable<RaceEnd> race_signal(CancellationReceiver receiver, base::async::Awaitable<void> op);
base::async::Awaitable<RaceEnd> race_signal_and_deadline(CancellationReceiver receiver, base::async::Clock& clock,
                                                         base::async::TimePoint deadline,
                                                         base::async::Awaitable<void> op);
}  // namespace detail

template <class T>
base::async::Awaitable<std::expected<T, Cancelled>> race_cancellation(CancellationReceiver receiver,
                                                                      base::async::Awaitable<T> op) {
    if (is_cancelled(receiver)) co_return std::unexpected(Cancelled{});
    base::async::detail::carried_t<T> value;
    // Built apart from the co_await (GCC 12 mishandles temporaries there).
    auto race = detail::race_signal(std::move(receiver), base::async::detail::keep_result(std::move(op), value));
    if (co_await std::move(race) == detail::RaceEnd::Cancelled) co_return std::unexpected(Cancelled{});
    if constexpr (std::is_void_v<T>) co_return std::expected<void, Cancelled>();
    else co_return std::move(*value);
}

// ---- bounded operations -----------------------------------------------------

// A time budget as the exchanges carry it: whole seconds and nanoseconds.
struct WaitDuration {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    friend bool operator==(const WaitDuration&, const WaitDuration&) = default;
};

inline constexpr WaitDuration seconds(std::uint64_t s) { return WaitDuration{s, 0}; }

// The budget as a clock duration; nothing when it does not fit one (the
// wait then has no deadline; a sum past the clock's end saturates).
std::optional<base::async::Duration> to_duration(WaitDuration budget);
// now + budget; nothing when the sum overflows (the wait then has no deadline).
std::optional<base::async::TimePoint> deadline_after(base::async::TimePoint now, WaitDuration budget);

// Runs `op` under a deadline of now + `budget` (none when that overflows)
// and the cancellation signal. Cancellation wins over everything, the
// operation's own result over an elapsed deadline. Cancelled becomes
// "debugger operation cancelled", elapsed "debugger operation timed out";
// the operation's result is returned unchanged. The operation is destroyed
// on every path before this returns.
namespace detail {
template <class T>
base::async::Awaitable<std::expected<T, base::async::Elapsed>> without_deadline(base::async::Awaitable<T> op) {
    co_return co_await std::move(op);
}
}  // namespace detail

template <class T>
base::async::Awaitable<Result<T>> bounded_operation(base::async::Clock& clock, CancellationReceiver receiver,
                                                    WaitDuration budget, base::async::Awaitable<Result<T>> op) {
    const auto duration = to_duration(budget);
    if (!duration) {
        auto raced = co_await race_cancellation(std::move(receiver), detail::without_deadline(std::move(op)));
        if (!raced) co_return std::unexpected(cancellation_error());
        co_return std::move(**raced);
    }
    if (is_cancelled(receiver)) co_return std::unexpected(cancellation_error());
    const auto deadline = base::async::saturating_add(clock.now(), *duration);
    base::async::detail::carried_t<Result<T>> value;
    // The signal, the operation and the deadline in one race (built apart
    // from the co_await: GCC 12 mishandles temporaries there): the losers'
    // waits end together, one turn of the executor for both.
    auto race = detail::race_signal_and_deadline(std::move(receiver), clock, deadline,
                                                 base::async::detail::keep_result(std::move(op), value));
    switch (co_await std::move(race)) {
        case detail::RaceEnd::Cancelled:
            co_return std::unexpected(cancellation_error());
        case detail::RaceEnd::TimedOut:
            co_return std::unexpected(timeout_error());
        case detail::RaceEnd::Finished:
            break;
    }
    co_return std::move(*value);
}

// ---- connection settings ----------------------------------------------------

namespace metadata {
// The mount's factory of metadata providers (the first provider slot).
class MetadataProviderFactory;
}  // namespace metadata
namespace dap::source_read {
// The mount's reader of source members (the second provider slot).
class SourceProvider;
}  // namespace dap::source_read

inline constexpr std::uint16_t kCommandPort = 8475;
inline constexpr std::uint16_t kCommandPortTls = 9475;
inline constexpr std::uint16_t kHubPort = 4026;
inline constexpr std::uint16_t kHubPortTls = 4027;
inline constexpr std::uint16_t kFileServicePort = 8473;
inline constexpr std::uint16_t kFileServicePortTls = 9473;

inline constexpr std::string_view kProviderUnavailableText = "debugger metadata provider is unavailable";

// How the debugger reaches the host for one debug connection. An ordinary
// value: a copy shares the connection context and the providers and
// duplicates the texts.
struct DebuggerConnectionSettings {
    // The debug environment's current library and user library list.
    std::optional<std::string> current_library;
    std::optional<std::vector<std::string>> library_list;
    // Host name, sign-on (user profile, password) and the optional TLS settings.
    zezuz::SignedOnContext connection;
    std::shared_ptr<metadata::MetadataProviderFactory> metadata_provider;
    std::shared_ptr<dap::source_read::SourceProvider> source_provider;
    std::uint16_t command_port = kCommandPort;
    std::uint16_t hub_port = kHubPort;
    std::uint16_t file_service_port = kFileServicePort;
    // Granted by the debug connection: the session may run programs on the
    // host and keeps a cleanup report of what it leaves there. Launch and
    // attach are refused without it.
    bool native_execution = false;
    // Set by nothing yet: required to launch an OPM CL program from its preview.
    bool trusted_classification = false;
};

// Checks the hub endpoint on the context's host and `hub_port`, then the
// credentials, then the command port; the record with those ports, the
// file-service port by the TLS choice, nothing else set.
Result<DebuggerConnectionSettings> build_settings(zezuz::SignedOnContext connection, std::uint16_t command_port,
                                                  std::uint16_t hub_port);
// build_settings with the default command and hub ports of the TLS choice.
Result<DebuggerConnectionSettings> default_settings(zezuz::SignedOnContext connection);
// The builder steps: each takes the settings and returns the new ones or the
// error (nothing half-built survives).
Result<DebuggerConnectionSettings> settings_with_command_port(DebuggerConnectionSettings settings, std::uint16_t port);
// Stores the port once an endpoint on the context's host and that port validates.
Result<DebuggerConnectionSettings> settings_with_hub_port(DebuggerConnectionSettings settings, std::uint16_t port);
Result<DebuggerConnectionSettings> settings_with_file_service_port(DebuggerConnectionSettings settings,
                                                                   std::uint16_t port);
DebuggerConnectionSettings settings_with_provider_a(DebuggerConnectionSettings settings,
                                                    std::shared_ptr<metadata::MetadataProviderFactory> provider);
DebuggerConnectionSettings settings_with_provider_b(DebuggerConnectionSettings settings,
                                                    std::shared_ptr<dap::source_read::SourceProvider> provider);
// Validates the pair with the library-list rule (at most 250 libraries, no
// repeats, valid names) and stores both.
Result<DebuggerConnectionSettings> finish_settings(DebuggerConnectionSettings settings,
                                                   std::optional<std::string> current_library,
                                                   std::optional<std::vector<std::string>> library_list);

}  // namespace zoredidaruv::debugger
