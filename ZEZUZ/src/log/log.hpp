#pragma once
// Structured log events of the host-server client (level, target, message and
// named fields). Request bytes are never logged.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace zezuz::log {

enum class Level { Debug, Info, Warn, Error };

using Field = std::pair<std::string_view, std::string>;

bool enabled(Level level);
void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline constexpr std::string_view kCommandTarget = "zezuz::command";

}  // namespace zezuz::log
