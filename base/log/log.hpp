#pragma once
// Structured logging: each event has a level, a target (a module path such as
// "zezuz::command"), a message and named fields, written as one line to
// standard error:
//
//   2026-01-02T03:04:05.678901Z  INFO zezuz::command: connecting to sign-on service address=host:8476
//
// Which events are written is decided by a filter read from an environment
// variable the program names ("info", "warn,zezuz::command=debug", "off").
// Use the macros: a disabled event costs one relaxed atomic load, and its
// fields are not evaluated.
//
//   QV_INFO("zezuz::command", "connecting to sign-on service", {"address", address});
//   QV_DEBUG("zezuz::command", "sending command packet", {"packet", label}, {"length", n});

#include <spdlog/common.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

std::string_view to_string(Level level);

// One named field. The value is formatted when the field is built, which the
// macros do only for enabled events.
struct Field {
    template <class T>
    Field(std::string_view k, const T& v) : key(k), value(format_value(v)) {}

    std::string_view key;
    std::string value;

private:
    template <class T>
    static std::string format_value(const T& v) {
        if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else if constexpr (std::is_convertible_v<const T&, std::string_view>) return std::string(std::string_view(v));
        else return fmt::format("{}", v);
    }
};

// Levels per target. A directive "a::b=debug" applies to the target a::b and
// everything below it (a::b::c); the most specific directive wins; a bare level
// sets the default.
class Filter {
public:
    explicit Filter(Level default_level = Level::Info) : default_(default_level) {}

    // Parses "level" and "target=level" directives separated by commas. Levels:
    // trace, debug, info, warn, error, off (any case). Empty parts are skipped.
    static std::expected<Filter, std::string> parse(std::string_view spec, Level default_level = Level::Info);

    Level level_for(std::string_view target) const;
    // The most verbose level any directive allows.
    Level most_verbose() const;

private:
    Level default_;
    std::vector<std::pair<std::string, Level>> directives_;
};

// A bound on how often an event that can come in floods is logged (a
// refused connection in a burst): at most `burst` in each `period`; the
// ones held back are counted, and the next one let through carries the
// count. Any thread.
class Rate {
public:
    Rate(std::uint64_t burst, std::chrono::steady_clock::duration period) : burst_(burst), period_(period) {}
    // Whether to log now, and how many were held back before it.
    struct Admission {
        bool log = false;
        std::uint64_t held_back = 0;
    };
    Admission admit(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

private:
    const std::uint64_t burst_;
    const std::chrono::steady_clock::duration period_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point window_{};
    std::uint64_t in_window_ = 0;
    std::uint64_t held_back_ = 0;
};

// Sets up logging for a program: the filter from the environment variable
// `env_var` (unset or empty: `default_level`; unreadable: `default_level`, with
// a warning), output to standard error, no colour when NO_COLOR is set (or
// when standard error is not a terminal).
void init(std::string_view env_var, Level default_level = Level::Info);

void set_filter(Filter filter);
// Replaces where lines go (tests, log files). The pattern is kept.
void set_sinks(std::vector<spdlog::sink_ptr> sinks);

namespace detail {
extern std::atomic<int> most_verbose_level;
bool enabled_for_target(Level level, std::string_view target);
}  // namespace detail

// Whether an event would be written.
inline bool enabled(Level level, std::string_view target) {
    if (static_cast<int>(level) < detail::most_verbose_level.load(std::memory_order_relaxed)) return false;
    return detail::enabled_for_target(level, target);
}

// Writes an event without checking the filter (the macros check first).
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// The line an event becomes, without time stamp and level:
// "target: message key=value key2=\"quoted value\"".
std::string format_event(std::string_view target, std::string_view message, std::initializer_list<Field> fields);

// Captures every line written while it lives (without colour), for tests.
// Installs a filter that admits everything unless one is given.
class Capture {
public:
    explicit Capture(Filter filter = Filter(Level::Trace));
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::string text() const;
    std::vector<std::string> lines() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace base::log

#define QV_LOG(level, target, message, ...)                                                                          \
    do {                                                                                                             \
        if (::base::log::enabled((level), (target))) ::base::log::emit((level), (target), (message), {__VA_ARGS__}); \
    } while (0)

#define QV_TRACE(target, message, ...) QV_LOG(::base::log::Level::Trace, target, message, __VA_ARGS__)
#define QV_DEBUG(target, message, ...) QV_LOG(::base::log::Level::Debug, target, message, __VA_ARGS__)
#define QV_INFO(target, message, ...) QV_LOG(::base::log::Level::Info, target, message, __VA_ARGS__)
#define QV_WARN(target, message, ...) QV_LOG(::base::log::Level::Warn, target, message, __VA_ARGS__)
#define QV_ERROR(target, message, ...) QV_LOG(::base::log::Level::Error, target, message, __VA_ARGS__)
