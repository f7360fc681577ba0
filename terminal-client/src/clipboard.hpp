#pragma once
// The system clipboard from a terminal program: OSC 52 through the terminal
// (which tmux and most emulators pass on), and wl-copy/wl-paste or xclip
// when the session has a display and the tool is installed.

#include <optional>
#include <string>
#include <string_view>

namespace brenvik {

// The OSC 52 sequence that sets the clipboard to `text`.
std::string osc52_copy(std::string_view text);

// Hands `text` to wl-copy or xclip when one of them can reach a display.
void copy_with_tools(std::string_view text);

// The clipboard's text through wl-paste or xclip, at most `limit` bytes;
// none when no tool can read it.
std::optional<std::string> read_clipboard(std::size_t limit);

}  // namespace brenvik
