#include "zoredidaruv/src/debugger/dap/native/runtime/breakpoints/behavior.hpp"

#include "rudiv/src/qsys/object_description.hpp"

namespace zoredidaruv::debugger::dap::native::runtime::breakpoints {

namespace {

using rudiv::qsys::trim_unicode_white;

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return is_letter(c) || c == '#' || c == '$' || c == '@' || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

Result<std::optional<HitCondition>> parse_hit_condition(const boost::json::object& breakpoint) {
    const auto* member = breakpoint.if_contains("hitCondition");
    if (!member) return std::optional<HitCondition>();
    if (!member->is_string() || member->get_string().size() > kMaxHitConditionBytes)
        return std::unexpected(invalid_input_error("invalid or oversized breakpoint hit condition"));
    auto trimmed = trim_unicode_white(member->get_string());
    std::string_view text = trimmed;
    std::string rest;
    if (text.empty()) return std::optional<HitCondition>();
    HitCondition condition;
    if (text.starts_with(">=")) {
        condition.kind = HitConditionKind::AtLeast;
        rest = trim_unicode_white(text.substr(2));
        text = rest;
    } else if (text.starts_with("%")) {
        condition.kind = HitConditionKind::Every;
        rest = trim_unicode_white(text.substr(1));
        text = rest;
    }
    const auto refuse = [] {
        return std::unexpected(invalid_input_error("hit condition must be N, >=N, or %N with positive N"));
    };
    if (text.empty()) return refuse();
    std::uint64_t count = 0;
    for (char c : text) {
        if (!is_digit(c)) return refuse();
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (count > (UINT64_MAX - digit) / 10) return refuse();
        count = count * 10 + digit;
    }
    if (count == 0) return refuse();
    condition.count = count;
    return std::optional<HitCondition>(condition);
}

bool is_log_identifier(std::string_view name) {
    if (!name.empty() && name.front() == '&') name.remove_prefix(1);
    if (name.empty() || name.size() > kMaxLogIdentifierChars || !is_name_start(name.front())) return false;
    for (char c : name)
        if (!is_name_char(c)) return false;
    return true;
}

Result<std::optional<LogTemplate>> parse_log_message(const boost::json::object& breakpoint) {
    const auto* member = breakpoint.if_contains("logMessage");
    if (!member) return std::optional<LogTemplate>();
    if (!member->is_string()) return std::unexpected(invalid_input_error("logpoint message must be a string"));
    const std::string_view text = member->get_string();
    if (text.size() > kMaxLogMessageBytes || text.find('\0') != std::string_view::npos)
        return std::unexpected(invalid_input_error("invalid or oversized logpoint message"));
    const auto interpolations = [] {
        return std::unexpected(invalid_input_error("logpoints support at most eight simple identifier interpolations"));
    };
    LogTemplate segments;
    std::string literal;
    std::size_t identifiers = 0;
    const auto flush = [&] {
        if (!literal.empty()) segments.push_back({false, std::exchange(literal, std::string())});
    };
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const bool doubled = i + 1 < text.size() && text[i + 1] == c;
        if (c == '}') {
            if (!doubled) return std::unexpected(invalid_input_error("unmatched closing brace in logpoint message"));
            literal += '}';
            i += 2;
        } else if (c == '{') {
            if (doubled) {
                literal += '{';
                i += 2;
                continue;
            }
            const auto close = text.find('}', i + 1);
            if (close == std::string_view::npos) return interpolations();
            const auto name = trim_unicode_white(text.substr(i + 1, close - i - 1));
            if (!is_log_identifier(name) || ++identifiers > kMaxLogIdentifiers) return interpolations();
            flush();
            segments.push_back({true, std::string(name)});
            i = close + 1;
        } else {
            literal += c;
            ++i;
        }
    }
    flush();
    return std::optional<LogTemplate>(std::move(segments));
}

}  // namespace

Result<BreakpointBehavior> parse_breakpoint_behavior(const boost::json::object& breakpoint) {
    auto hit = parse_hit_condition(breakpoint);
    if (!hit) return std::unexpected(std::move(hit).error());
    auto log = parse_log_message(breakpoint);
    if (!log) return std::unexpected(std::move(log).error());
    return BreakpointBehavior{*hit, std::move(*log)};
}

void install_behaviors(BehaviorsBySource& behaviors, std::int32_t source,
                       const std::map<std::int32_t, std::int32_t>& line_map,
                       std::map<std::int32_t, BreakpointBehavior> requested, const RegisteredLines* registered) {
    SourceBehaviors old;
    if (auto found = behaviors.find(source); found != behaviors.end()) {
        old = std::move(found->second);
        behaviors.erase(found);
    }
    SourceBehaviors installed;
    for (auto& [line, behavior] : requested) {
        const auto mapped = line_map.find(line);
        const auto native = mapped != line_map.end() ? mapped->second : line;
        if (!registered) continue;
        const auto point = registered->find(native);
        if (point == registered->end() || installed.contains(native)) continue;
        std::uint64_t hits = 0;
        if (auto previous = old.find(native); previous != old.end()) {
            const auto& was = previous->second;
            if (was.id == point->second.id && was.condition == point->second.condition && was.behavior == behavior)
                hits = was.hits;
            old.erase(previous);
        }
        installed.emplace(native, InstalledBehavior{std::move(behavior), point->second.condition, point->second.id, hits});
    }
    if (!installed.empty()) behaviors.emplace(source, std::move(installed));
}

HitOutcome record_hit(InstalledBehavior& installed) {
    if (installed.hits < UINT64_MAX) ++installed.hits;
    const auto& behavior = installed.behavior;
    if (const auto& condition = behavior.hit_condition) {
        bool holds = false;
        switch (condition->kind) {
        case HitConditionKind::Exact: holds = installed.hits == condition->count; break;
        case HitConditionKind::AtLeast: holds = installed.hits >= condition->count; break;
        case HitConditionKind::Every: holds = installed.hits % condition->count == 0; break;
        }
        if (!holds) return HitOutcome::Continue;
    }
    return behavior.log_message ? HitOutcome::Log : HitOutcome::Stop;
}

}  // namespace zoredidaruv::debugger::dap::native::runtime::breakpoints
