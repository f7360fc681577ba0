#include "ZEZUZ/src/log/log.hpp"

#include <spdlog/spdlog.h>

namespace zezuz::log {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
    }
    return spdlog::level::info;
}

}  // namespace

bool enabled(Level level) { return spdlog::default_logger_raw()->should_log(to_spdlog(level)); }

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    if (!enabled(level)) return;
    std::string line;
    line.append(target).append(": ").append(message);
    for (const auto& [name, value] : fields) line.append(" ").append(name).append("=").append(value);
    spdlog::default_logger_raw()->log(to_spdlog(level), "{}", line);
}

}  // namespace zezuz::log
