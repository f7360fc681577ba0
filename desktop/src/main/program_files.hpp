#pragma once
// The desktop's two program files, side by side in one folder (the build's
// desktop folder, <prefix>/lib/quovanta when installed): the command a user
// starts, whose name the menu entry, the handler of quovanta: links and the
// start-up entry use, and the desktop program it becomes for everything but
// a second start's hand-over (see desktop/src/bin/quovanta/main.cpp).

#include <string_view>

namespace quovanta {

inline constexpr std::string_view kCommandFile = "quovanta";
inline constexpr std::string_view kProgramFile = "quovanta-desktop";

}  // namespace quovanta
