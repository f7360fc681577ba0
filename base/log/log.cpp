/*
 * Turns an event into one line of text and hands it to a spdlog logger, after a filter has decided
 * whether its target may log at that level. The cheap check against most_verbose_level comes
 * first, then enabled_for_target asks the filter, and emit formats and writes without asking
 * again. Filter and logger live in one process-wide Global behind a mutex; readers copy the shared
 * pointer and work outside the lock, so a replaced filter or logger lives on until its last user
 * is done. Logging works before init is called, with level Info and standard error. Capture swaps
 * that shared state and puts it back when it is destroyed.
 */
#include "base/log/log.hpp"

#include "base/error.hpp"
#include "base/log/stderr_out.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <sstream>

namespace base::log {

namespace {

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<Level> parse_level(std::string_view text) {
    const std::string l = lower_ascii(trim(text));
    if (l == "trace") return Level::Trace;
    if (l == "debug") return Level::Debug;
    if (l == "info") return Level::Info;
    if (l == "warn" || l == "warning") return Level::Warn;
    if (l == "error") return Level::Error;
    if (l == "off") return Level::Off;
    return std::nullopt;
}

// Whether `target` is `prefix` or lies below it in the module path.
bool under(std::string_view target, std::string_view prefix) {
    if (!target.starts_with(prefix)) return false;
    // What follows the prefix must be a path separator: "a::b" covers "a::b::c" but not "a::bc".
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace:
            return spdlog::level::trace;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Info:
            return spdlog::level::info;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Error:
            return spdlog::level::err;
        case Level::Off:
            return spdlog::level::off;
    }
    return spdlog::level::info;
}

// Upper-case, right-aligned level names ("%*" in the pattern).
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace:
                name = "TRACE";
                break;
            case spdlog::level::debug:
                name = "DEBUG";
                break;
            case spdlog::level::info:
                name = " INFO";
                break;
            case spdlog::level::warn:
                name = " WARN";
                break;
            // err lands here, as does any level without a name of its own. Names are five
            // characters wide, so the targets after them line up.
            default:
                name = "ERROR";
                break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // spdlog clones a formatter when it gives it to several sinks, and the custom flags are cloned
    // with it.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// The flag must be added before set_pattern, which compiles the pattern and looks custom flags up
// as it goes. The time is UTC because the pattern writes a literal Z. "%^" and "%$" mark the range
// around the level name that StderrSink colours.
std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    f->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
    return f;
}

// Changed by set_filter, set_sinks, init and Capture. The logger stays null until one of them sets
// it or the first event needs it.
struct Global {
    std::mutex mutex;  // guards changes; readers take copies of the shared pointers
    std::shared_ptr<const Filter> filter = std::make_shared<const Filter>(Level::Info);
    std::shared_ptr<spdlog::logger> logger;
};

Global& global() {
    static Global g;
    return g;
}

std::shared_ptr<spdlog::logger> make_logger(std::vector<spdlog::sink_ptr> sinks) {
    auto logger = std::make_shared<spdlog::logger>("qv", sinks.begin(), sinks.end());
    logger->set_formatter(make_formatter());
    logger->set_level(spdlog::level::trace);  // filtering happens before
    // Each line is flushed as it is logged, so a buffering sink passed to set_sinks does not hold
    // lines back.
    logger->flush_on(spdlog::level::trace);
    return logger;
}

// Lines to standard error through write_stderr, which never waits for its
// reader; the level in colour on a terminal.
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit StderrSink(bool colour) : colour_(colour && ::isatty(STDERR_FILENO) == 1) {}

protected:
    // base_sink calls this with its mutex held. Formatting has to come first, because it is what
    // fills in the colour range of msg that is tested below.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        const std::string_view text(formatted.data(), formatted.size());
        if (!colour_ || msg.color_range_end <= msg.color_range_start) {
            write_stderr(text);
            return;
        }
        std::string line;
        // The longest colour code is 9 bytes and the reset is 3, so 16 spare bytes cover both
        // without growing the string.
        line.reserve(text.size() + 16);
        line.append(text.substr(0, msg.color_range_start));
        line.append(colour_of(msg.level));
        line.append(text.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start));
        line.append("\033[m");
        line.append(text.substr(msg.color_range_end));
        write_stderr(line);
    }
    void flush_() override {}

private:
    static std::string_view colour_of(spdlog::level::level_enum level) {
        switch (level) {
            case spdlog::level::trace: return "\033[37m";
            case spdlog::level::debug: return "\033[36m";
            case spdlog::level::info: return "\033[32m";
            case spdlog::level::warn: return "\033[33m\033[1m";
            default: return "\033[31m\033[1m";
        }
    }
    const bool colour_;
};

std::shared_ptr<spdlog::logger> stderr_logger(bool colour) { return make_logger({std::make_shared<StderrSink>(colour)}); }

std::shared_ptr<const Filter> current_filter() {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    return g.filter;
}

std::shared_ptr<spdlog::logger> current_logger() {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    // Built under the lock, so threads logging their first events at the same time share one
    // logger. This also runs after a Capture has put back a null logger.
    if (!g.logger) g.logger = stderr_logger(std::getenv("NO_COLOR") == nullptr);
    return g.logger;
}

bool needs_quotes(std::string_view v) {
    if (v.empty()) return true;
    return std::any_of(v.begin(), v.end(), [](char c) {
        // The cast matters where char is signed: bytes of non-ASCII UTF-8 would be negative,
        // compare below 0x20 and force quotes.
        return c == ' ' || c == '"' || c == '=' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
}

}  // namespace

namespace detail {

// Starts at Info to match the filter Global starts with. The two must change together, or the
// quick check in enabled would turn away events the filter admits.
std::atomic<int> most_verbose_level{static_cast<int>(Level::Info)};

bool enabled_for_target(Level level, std::string_view target) {
    // Off is the highest number, so without this test an event of level Off would pass every
    // filter.
    if (level == Level::Off) return false;
    return static_cast<int>(level) >= static_cast<int>(current_filter()->level_for(target));
}

}  // namespace detail

std::string_view to_string(Level level) {
    switch (level) {
        case Level::Trace:
            return "trace";
        case Level::Debug:
            return "debug";
        case Level::Info:
            return "info";
        case Level::Warn:
            return "warn";
        case Level::Error:
            return "error";
        case Level::Off:
            return "off";
    }
    return "off";
}

// Works through the parts from left to right and gives up at the first bad one, so a caller gets a
// whole filter or an error. For "warn,zezuz::command=debug" the first part has no '=' and sets the
// default to Warn; the second adds a directive for zezuz::command at Debug.
std::expected<Filter, std::string> Filter::parse(std::string_view spec, Level default_level) {
    Filter filter(default_level);
    while (!spec.empty()) {
        const auto comma = spec.find(',');
        std::string_view part = trim(spec.substr(0, comma));
        spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
        if (part.empty()) continue;
        const auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            auto level = parse_level(part);
            if (!level) return std::unexpected("invalid log level \"" + std::string(part) + "\"");
            filter.default_ = *level;
            continue;
        }
        const std::string_view target = trim(part.substr(0, eq));
        auto level = parse_level(part.substr(eq + 1));
        // Both "=debug" and "a=" are refused, since a directive needs a target and a level.
        if (target.empty() || !level) return std::unexpected("invalid log directive \"" + std::string(part) + "\"");
        auto it = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                               [&](const auto& d) { return d.first == target; });
        // A target given twice keeps one entry with the later level, so level_for never meets two
        // equal prefixes.
        if (it != filter.directives_.end()) it->second = *level;
        else filter.directives_.emplace_back(std::string(target), *level);
    }
    return filter;
}

// The longest matching prefix wins, whatever the order of the directives. With a=warn and
// a::b=debug, the target a::b::c gets Debug, a::x gets Warn, and b gets the default.
Level Filter::level_for(std::string_view target) const {
    Level level = default_;
    std::size_t best = 0;
    bool found = false;
    for (const auto& [prefix, l] : directives_) {
        if (under(target, prefix) && (!found || prefix.size() > best)) {
            level = l;
            best = prefix.size();
            found = true;
        }
    }
    return level;
}

Level Filter::most_verbose() const {
    Level most = default_;
    // A lower number is more verbose, so the minimum is the bound enabled can test first. With
    // default Warn and one directive at Debug it is Debug: an Info event for another target passes
    // that test and is then refused by level_for.
    for (const auto& d : directives_) most = std::min(most, d.second);
    return most;
}

void set_filter(Filter filter) {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    // Has to be computed before the filter is moved from below.
    detail::most_verbose_level.store(static_cast<int>(filter.most_verbose()), std::memory_order_relaxed);
    g.filter = std::make_shared<const Filter>(std::move(filter));
}

// A thread already in emit holds its own copy of the old logger, so the old sinks may still
// receive a line after this returns.
void set_sinks(std::vector<spdlog::sink_ptr> sinks) {
    auto logger = make_logger(std::move(sinks));
    auto& g = global();
    std::lock_guard lock(g.mutex);
    g.logger = std::move(logger);
}

// A window opens with an admitted event and is not aligned to the clock. With burst 2 and a period
// of 1 s, events at 0, 0.1, 0.2 and 0.3 s give two admitted and two held back; one at 1.0 s opens
// a new window and is admitted with held_back 2. A burst of 0 admits nothing.
Rate::Admission Rate::admit(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (in_window_ == 0 || now - window_ >= period_) {
        window_ = now;
        in_window_ = 0;
    }
    if (in_window_ >= burst_) {
        ++held_back_;
        return {};
    }
    ++in_window_;
    // Hands the count over and clears it, so held-back events are reported once.
    return Admission{true, std::exchange(held_back_, 0)};
}

void init(std::string_view env_var, Level default_level) {
    const bool colour = std::getenv("NO_COLOR") == nullptr;
    {
        // The logger is installed before the filter is read, so the warning below already goes to
        // standard error.
        auto logger = stderr_logger(colour);
        auto& g = global();
        std::lock_guard lock(g.mutex);
        g.logger = std::move(logger);
    }
    // A string_view need not end in a null byte, which getenv requires, hence the copy.
    const char* spec = std::getenv(std::string(env_var).c_str());
    if (spec == nullptr || *spec == '\0') {
        set_filter(Filter(default_level));
        return;
    }
    auto filter = Filter::parse(spec, default_level);
    if (filter) {
        set_filter(std::move(*filter));
        return;
    }
    set_filter(Filter(default_level));
    // emit does not ask the filter, so this warning appears even when default_level is Error or
    // Off.
    emit(Level::Warn, "base::log", "ignoring the log filter", {{"variable", env_var}, {"error", filter.error()}});
}

std::string format_event(std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    std::string line;
    // The 2 is for ": "; 16 bytes a field is an estimate, and longer fields just grow the string.
    line.reserve(target.size() + message.size() + 16 * fields.size() + 2);
    line.append(target);
    line.append(": ");
    line.append(message);
    for (const auto& f : fields) {
        line.push_back(' ');
        line.append(f.key);
        line.push_back('=');
        if (needs_quotes(f.value)) line.append(debug_quote(f.value));
        else line.append(f.value);
    }
    return line;
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    // The logger's own level is trace, so an Off event would get through and be labelled ERROR.
    if (level == Level::Off) return;
    const std::string line = format_event(target, message, fields);
    // Passed as plain text rather than as a format string, so braces in a message or value come
    // out unchanged.
    current_logger()->log(to_spdlog(level), std::string_view(line));
}

namespace {

// Collects formatted lines; read under the sink's own lock, so a test may
// look at the text while other threads still log.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        text_.append(formatted.data(), formatted.size());
    }
    void flush_() override {}

private:
    std::string text_;
};

}  // namespace

struct Capture::Impl {
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
    // Null when nothing had been logged or set up before the capture.
    std::shared_ptr<spdlog::logger> previous_logger;
    std::shared_ptr<const Filter> previous_filter;
    int previous_level = 0;
};

// The lock is released before set_sinks and set_filter, which take the same non-recursive mutex.
// Captures that overlap must end in reverse order, since each puts back what it found.
Capture::Capture(Filter filter) : impl_(std::make_unique<Impl>()) {
    auto& g = global();
    {
        std::lock_guard lock(g.mutex);
        impl_->previous_logger = g.logger;
        impl_->previous_filter = g.filter;
        impl_->previous_level = detail::most_verbose_level.load();
    }
    // Sinks go first: with the filter opened earlier, verbose events from other threads could
    // still reach the previous logger.
    set_sinks({impl_->sink});
    set_filter(std::move(filter));
}

// Restores logger, filter and level under one lock, which also undoes any set_filter or set_sinks
// made while the capture lived.
Capture::~Capture() {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    g.logger = impl_->previous_logger;
    g.filter = impl_->previous_filter;
    detail::most_verbose_level.store(impl_->previous_level);
}

std::string Capture::text() const { return impl_->sink->text(); }

// Splits a copy of the text taken at the call, so lines logged meanwhile are not included. The
// final newline adds no empty entry, but a message that itself holds a newline gives several.
std::vector<std::string> Capture::lines() const {
    std::vector<std::string> out;
    std::istringstream in(impl_->sink->text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace base::log
