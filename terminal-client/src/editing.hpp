#pragma once
// What keys, arrow steps, the mouse and pasted text do to the screen state
// without the host: field editing in overwrite or insert mode, field exit,
// tabbing with automatic advance, cursor wrap, selection, paste across the
// fields of several lines. Keys that need the host come back as events for
// the session to send to itself. Pure code.

#include "terminal-client/src/keys.hpp"
#include "terminal-client/src/screen.hpp"

#include <string_view>
#include <vector>

namespace brenvik {

struct KeyEffects {
    // Events the session sends into its own channel, in order.
    std::vector<AppEvent> sends;
    // Ctrl+V: the session reads the clipboard and pastes what it holds.
    bool read_clipboard = false;
};

KeyEffects handle_input(ScreenState& state, const AppKeyEvent& key);
void move_cursor(ScreenState& state, int dx, int dy, const AppKeyEvent& key);
void handle_mouse(ScreenState& state, const MouseRecord& mouse);
void paste_text(ScreenState& state, std::string_view text);

// The first field with a segment under the cursor, and the cursor's index in it.
struct FieldAt {
    std::size_t field;
    std::size_t index;
};
std::optional<FieldAt> field_under_cursor(const ScreenState& state);

}  // namespace brenvik
