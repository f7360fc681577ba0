#pragma once
// The session's own key, mouse and event records, their display names and
// debug texts, and the decoder that turns the bytes a POSIX terminal sends
// (xterm and tmux sequences, SGR mouse reports, bracketed paste) into them.
// Pure code: no I/O, fed by the console reader.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brenvik {

// One key, as the session names it. `character` is set for Char, `number`
// for F and NumpadDigit.
struct AppKeyCode {
    enum class Kind : std::uint8_t {
        Char, Esc, PageUp, PageDown, Left, Right, Up, Down, Tab, BackTab, Enter, Home, End, Delete, NumLock,
        CapsLock, ScrollLock, Insert, PrintScreen, Pause, Backspace, Null, NumpadDigit, NumpadPlus, NumpadMinus,
        NumpadDivide, NumpadMultiply, NumpadEnter, F,
    };
    Kind kind = Kind::Null;
    char32_t character = 0;
    std::uint8_t number = 0;

    static AppKeyCode plain(Kind kind) { return AppKeyCode{kind, 0, 0}; }
    static AppKeyCode chr(char32_t c) { return AppKeyCode{Kind::Char, c, 0}; }
    static AppKeyCode function(std::uint8_t n) { return AppKeyCode{Kind::F, 0, n}; }
    bool operator==(const AppKeyCode&) const = default;
};

// Modifier flags in one byte.
struct AppKeyModifiers {
    static constexpr std::uint8_t NONE = 0x00, SHIFT = 0x01, CONTROL = 0x02, ALT = 0x04, SUPER = 0x08,
                                  HYPER = 0x10, META = 0x20;
    std::uint8_t bits = NONE;
    bool has(std::uint8_t flag) const { return (bits & flag) != 0; }
    bool operator==(const AppKeyModifiers&) const = default;
};

enum class AppKeyEventKind : std::uint8_t { Press, Release, Repeate };

struct AppKeyEvent {
    AppKeyCode code;
    AppKeyModifiers modifiers;
    AppKeyEventKind kind = AppKeyEventKind::Press;
    bool operator==(const AppKeyEvent&) const = default;
};

inline AppKeyEvent key_press(AppKeyCode code, std::uint8_t modifiers = AppKeyModifiers::NONE) {
    return AppKeyEvent{code, AppKeyModifiers{modifiers}, AppKeyEventKind::Press};
}

enum class MouseButton : std::uint8_t { Left, Right, Middle };

// A mouse action at a 0-based cell: the drawing's grid coordinates, which
// are the service's line and column numbers.
struct MouseRecord {
    enum class Kind : std::uint8_t { Down, Up, Drag, Moved, ScrollDown, ScrollUp, ScrollLeft, ScrollRight };
    Kind kind = Kind::Moved;
    MouseButton button = MouseButton::Left;
    std::uint16_t column = 0;
    std::uint16_t row = 0;
    AppKeyModifiers modifiers;
    bool operator==(const MouseRecord&) const = default;
};

// What the session loop serves, one at a time.
struct AppEvent {
    struct Input { AppKeyEvent key; };
    struct MoveCursor { std::int16_t dx; std::int16_t dy; AppKeyEvent key; };
    struct MouseEvent { MouseRecord mouse; };
    struct PastEvent { std::string text; };
    // `fields`: the screen's changed fields go with the key (not when the
    // request only tells the host that a PC command has ended).
    struct Fetch { AppKeyEvent key; bool fields = true; };
    struct Pco { std::string command; bool wait; };
    struct Ping {};
    struct Render {};
    struct Resize {};
    struct Quit {};
    std::variant<Input, MoveCursor, MouseEvent, PastEvent, Fetch, Pco, Ping, Render, Resize, Quit> value;
};

// The key's display name: "Page Up", "F12", "Space", the character itself.
std::string key_name(const AppKeyCode& code);

// Debug texts of the records as the log shows them, e.g.
// MoveCursor(-1, 0, AppKeyEvent { code: Left, kind: Press, modifiers: AppKeyModifiers(0x0) }).
std::string debug_text(const AppKeyCode& code);
std::string debug_text(const AppKeyModifiers& modifiers);
std::string debug_text(const AppKeyEvent& key);
std::string debug_text(const AppEvent& event);

// What the terminal sent, decoded.
struct TerminalKey { AppKeyEvent key; };
struct TerminalMouse { MouseRecord mouse; };
struct TerminalPaste { std::string text; };
using TerminalInput = std::variant<TerminalKey, TerminalMouse, TerminalPaste>;

// Longest pasted text kept; the rest of a longer paste is dropped.
inline constexpr std::size_t kMaxPasteBytes = std::size_t(1) << 20;

// Turns terminal bytes into keys, mouse reports and pastes. Bytes may come
// in any chunks: a sequence cut between two reads waits for its rest.
class InputDecoder {
public:
    std::vector<TerminalInput> feed(std::string_view bytes);
    // The reader found no more bytes after a lone ESC: it was the Esc key.
    std::vector<TerminalInput> flush_pending();
    // A lone ESC (or an unfinished sequence) waits for more bytes.
    bool waiting() const { return !pending_.empty() && !in_paste_; }

private:
    // Decodes one item at the start of pending_; 0 when it needs more bytes.
    std::size_t decode_one(std::string_view text, std::vector<TerminalInput>& out);
    std::size_t decode_escape(std::string_view text, std::vector<TerminalInput>& out);
    std::size_t decode_csi(std::string_view text, std::vector<TerminalInput>& out);
    void feed_paste(std::vector<TerminalInput>& out);

    std::string pending_;
    bool in_paste_ = false;
    std::string paste_;
};

}  // namespace brenvik
