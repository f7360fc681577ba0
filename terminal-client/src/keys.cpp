#include "terminal-client/src/keys.hpp"

#include "base/error.hpp"
#include "terminal-client/src/text.hpp"

#include "base/utf8.hpp"

#include <fmt/format.h>

#include <charconv>

namespace brenvik {

namespace {

using Kind = AppKeyCode::Kind;

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

std::string_view kind_word(Kind kind) {
    switch (kind) {
        case Kind::Char: return "Char";
        case Kind::Esc: return "Esc";
        case Kind::PageUp: return "PageUp";
        case Kind::PageDown: return "PageDown";
        case Kind::Left: return "Left";
        case Kind::Right: return "Right";
        case Kind::Up: return "Up";
        case Kind::Down: return "Down";
        case Kind::Tab: return "Tab";
        case Kind::BackTab: return "BackTab";
        case Kind::Enter: return "Enter";
        case Kind::Home: return "Home";
        case Kind::End: return "End";
        case Kind::Delete: return "Delete";
        case Kind::NumLock: return "NumLock";
        case Kind::CapsLock: return "CapsLock";
        case Kind::ScrollLock: return "ScrollLock";
        case Kind::Insert: return "Insert";
        case Kind::PrintScreen: return "PrintScreen";
        case Kind::Pause: return "Pause";
        case Kind::Backspace: return "Backspace";
        case Kind::Null: return "Null";
        case Kind::NumpadDigit: return "NumpadDigit";
        case Kind::NumpadPlus: return "NumpadPlus";
        case Kind::NumpadMinus: return "NumpadMinus";
        case Kind::NumpadDivide: return "NumpadDivide";
        case Kind::NumpadMultiply: return "NumpadMultiply";
        case Kind::NumpadEnter: return "NumpadEnter";
        case Kind::F: return "F";
    }
    return "Null";
}

std::string utf8_char(char32_t c) {
    std::string out;
    base::append_utf8(out, static_cast<std::uint32_t>(c));
    return out;
}

void push_key(std::vector<TerminalInput>& out, AppKeyCode code, std::uint8_t modifiers = 0) {
    out.push_back(TerminalKey{key_press(code, modifiers)});
}

// xterm's modifier parameter: 1 + a sum of 1 shift, 2 alt, 4 ctrl, 8 super,
// 16 hyper, 32 meta.
std::uint8_t modifiers_of(int parameter) {
    if (parameter <= 1) return 0;
    const int bits = parameter - 1;
    std::uint8_t out = 0;
    if (bits & 1) out |= AppKeyModifiers::SHIFT;
    if (bits & 2) out |= AppKeyModifiers::ALT;
    if (bits & 4) out |= AppKeyModifiers::CONTROL;
    if (bits & 8) out |= AppKeyModifiers::SUPER;
    if (bits & 16) out |= AppKeyModifiers::HYPER;
    if (bits & 32) out |= AppKeyModifiers::META;
    return out;
}

// Numbers of a CSI's parameter text, ';'-separated; empty parts are 0,
// unreadable text gives none.
std::optional<std::vector<int>> numbers_of(std::string_view text) {
    std::vector<int> out;
    if (text.empty()) return out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(';', start), text.size());
        const std::string_view field = text.substr(start, end - start);
        int value = 0;
        if (!field.empty()) {
            auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
            if (ec != std::errc{} || ptr != field.data() + field.size() || value < 0 || value > 9999) return std::nullopt;
        }
        out.push_back(value);
        if (out.size() > 8) return std::nullopt;
        start = end + 1;
    }
    return out;
}

std::optional<AppKeyCode> tilde_key(int number) {
    switch (number) {
        case 1: case 7: return AppKeyCode::plain(Kind::Home);
        case 2: return AppKeyCode::plain(Kind::Insert);
        case 3: return AppKeyCode::plain(Kind::Delete);
        case 4: case 8: return AppKeyCode::plain(Kind::End);
        case 5: return AppKeyCode::plain(Kind::PageUp);
        case 6: return AppKeyCode::plain(Kind::PageDown);
        case 11: case 12: case 13: case 14: case 15: return AppKeyCode::function(static_cast<std::uint8_t>(number - 10));
        case 17: case 18: case 19: case 20: case 21: return AppKeyCode::function(static_cast<std::uint8_t>(number - 11));
        case 23: case 24: return AppKeyCode::function(static_cast<std::uint8_t>(number - 12));
        // rxvt's F13 to F20.
        case 25: case 26: return AppKeyCode::function(static_cast<std::uint8_t>(number - 12));
        case 28: case 29: return AppKeyCode::function(static_cast<std::uint8_t>(number - 13));
        case 31: case 32: case 33: case 34: return AppKeyCode::function(static_cast<std::uint8_t>(number - 14));
        default: return std::nullopt;
    }
}

std::optional<AppKeyCode> final_key(char final) {
    switch (final) {
        case 'A': return AppKeyCode::plain(Kind::Up);
        case 'B': return AppKeyCode::plain(Kind::Down);
        case 'C': return AppKeyCode::plain(Kind::Right);
        case 'D': return AppKeyCode::plain(Kind::Left);
        case 'H': return AppKeyCode::plain(Kind::Home);
        case 'F': return AppKeyCode::plain(Kind::End);
        case 'P': return AppKeyCode::function(1);
        case 'Q': return AppKeyCode::function(2);
        case 'R': return AppKeyCode::function(3);
        case 'S': return AppKeyCode::function(4);
        default: return std::nullopt;
    }
}

// Longest escape sequence kept while it waits for its end.
constexpr std::size_t kMaxSequence = 64;

}  // namespace

std::string key_name(const AppKeyCode& code) {
    switch (code.kind) {
        case Kind::Char: return code.character == U' ' ? "Space" : utf8_char(code.character);
        case Kind::Esc: return "Esc";
        case Kind::PageUp: return "Page Up";
        case Kind::PageDown: return "Page Down";
        case Kind::BackTab: return "Back Tab";
        case Kind::Delete: return "Del";
        case Kind::NumLock: return "Num Lock";
        case Kind::CapsLock: return "Caps Lock";
        case Kind::ScrollLock: return "Scroll Lock";
        case Kind::PrintScreen: return "Print Screen";
        case Kind::NumpadDigit: return "Numpad " + std::to_string(code.number);
        case Kind::NumpadPlus: return "FieldExit";
        case Kind::NumpadMinus: return "Numpad -";
        case Kind::NumpadDivide: return "Numpad /";
        case Kind::NumpadMultiply: return "Numpad *";
        case Kind::NumpadEnter: return "Numpad Enter";
        case Kind::F: return "F" + std::to_string(code.number);
        default: return std::string(kind_word(code.kind));
    }
}

std::string debug_text(const AppKeyCode& code) {
    switch (code.kind) {
        case Kind::Char: {
            std::string quoted = code.character == U'\'' ? "\\'" : code.character == U'\\' ? "\\\\" : utf8_char(code.character);
            if (code.character < 0x20 || code.character == 0x7F) quoted = fmt::format("\\u{{{:x}}}", static_cast<unsigned>(code.character));
            return "Char('" + quoted + "')";
        }
        case Kind::F: return "F(" + std::to_string(code.number) + ")";
        case Kind::NumpadDigit: return "NumpadDigit(" + std::to_string(code.number) + ")";
        default: return std::string(kind_word(code.kind));
    }
}

std::string debug_text(const AppKeyModifiers& modifiers) {
    static constexpr std::pair<std::uint8_t, std::string_view> names[] = {
        {AppKeyModifiers::SHIFT, "SHIFT"}, {AppKeyModifiers::CONTROL, "CONTROL"}, {AppKeyModifiers::ALT, "ALT"},
        {AppKeyModifiers::SUPER, "SUPER"}, {AppKeyModifiers::HYPER, "HYPER"},     {AppKeyModifiers::META, "META"}};
    std::string flags;
    for (const auto& [bit, name] : names) {
        if (!modifiers.has(bit)) continue;
        if (!flags.empty()) flags += " | ";
        flags += name;
    }
    return "AppKeyModifiers(" + (flags.empty() ? std::string("0x0") : flags) + ")";
}

std::string debug_text(const AppKeyEvent& key) {
    const std::string_view kind = key.kind == AppKeyEventKind::Press     ? "Press"
                                  : key.kind == AppKeyEventKind::Release ? "Release"
                                                                         : "Repeate";
    return fmt::format("AppKeyEvent {{ code: {}, kind: {}, modifiers: {} }}", debug_text(key.code), kind,
                       debug_text(key.modifiers));
}

std::string debug_text(const AppEvent& event) {
    struct Visitor {
        std::string operator()(const AppEvent::Input& e) const { return "Input(" + debug_text(e.key) + ")"; }
        std::string operator()(const AppEvent::MoveCursor& e) const {
            return fmt::format("MoveCursor({}, {}, {})", e.dx, e.dy, debug_text(e.key));
        }
        std::string operator()(const AppEvent::MouseEvent& e) const {
            static constexpr std::string_view kinds[] = {"Down", "Up", "Drag", "Moved", "ScrollDown", "ScrollUp",
                                                         "ScrollLeft", "ScrollRight"};
            static constexpr std::string_view buttons[] = {"Left", "Right", "Middle"};
            const auto k = static_cast<std::size_t>(e.mouse.kind);
            std::string kind(kinds[k]);
            if (k <= 2) kind += "(" + std::string(buttons[static_cast<std::size_t>(e.mouse.button)]) + ")";
            return fmt::format("MouseEvent(MouseEvent {{ kind: {}, column: {}, row: {}, modifiers: {} }})", kind,
                               e.mouse.column, e.mouse.row, debug_text(e.mouse.modifiers));
        }
        std::string operator()(const AppEvent::PastEvent& e) const { return "PastEvent(" + base::debug_quote(e.text) + ")"; }
        std::string operator()(const AppEvent::Fetch& e) const { return "Fetch(" + debug_text(e.key) + ")"; }
        std::string operator()(const AppEvent::Pco& e) const {
            return "Pco((" + base::debug_quote(e.command) + ", " + (e.wait ? "true" : "false") + "))";
        }
        std::string operator()(const AppEvent::Ping&) const { return "Ping"; }
        std::string operator()(const AppEvent::Render&) const { return "Render"; }
        std::string operator()(const AppEvent::Resize&) const { return "Resize"; }
        std::string operator()(const AppEvent::Quit&) const { return "Quit"; }
    };
    return std::visit(Visitor{}, event.value);
}

// ---- The decoder ----

std::vector<TerminalInput> InputDecoder::feed(std::string_view bytes) {
    std::vector<TerminalInput> out;
    pending_.append(bytes);
    for (;;) {
        if (in_paste_) {
            feed_paste(out);
            if (in_paste_) break;
            continue;
        }
        if (pending_.empty()) break;
        const std::size_t used = decode_one(pending_, out);
        if (used == 0) {
            // An unfinished sequence waits, within a bound.
            if (pending_.size() > kMaxSequence) pending_.erase(0, 1);
            else break;
            continue;
        }
        pending_.erase(0, used);
    }
    return out;
}

std::vector<TerminalInput> InputDecoder::flush_pending() {
    std::vector<TerminalInput> out;
    if (in_paste_) return out;
    if (pending_ == "\x1b") {
        push_key(out, AppKeyCode::plain(Kind::Esc));
        pending_.clear();
        return out;
    }
    if (pending_.size() == 2 && pending_[0] == '\x1b' && pending_[1] != '[' && pending_[1] != 'O') {
        // Alt with a key whose rest never came: the key with Alt.
        pending_.erase(0, 1);
        std::vector<TerminalInput> keys = feed({});
        for (auto& k : keys) {
            if (auto* key = std::get_if<TerminalKey>(&k)) key->key.modifiers.bits |= AppKeyModifiers::ALT;
            out.push_back(std::move(k));
        }
        return out;
    }
    // "ESC [" or "ESC O" alone: Alt+[ / Alt+O as the terminal sent them.
    if (pending_.size() == 2 && pending_[0] == '\x1b') {
        push_key(out, AppKeyCode::chr(static_cast<unsigned char>(pending_[1])), AppKeyModifiers::ALT);
    }
    pending_.clear();
    return out;
}

void InputDecoder::feed_paste(std::vector<TerminalInput>& out) {
    const std::size_t end = pending_.find(kPasteEnd);
    if (end == std::string::npos) {
        // Keep what may be the start of the end marker; the rest is text.
        const std::size_t keep = std::min(pending_.size(), kPasteEnd.size() - 1);
        const std::size_t take = pending_.size() - keep;
        const std::size_t room = kMaxPasteBytes - std::min(kMaxPasteBytes, paste_.size());
        paste_.append(pending_, 0, std::min(take, room));
        pending_.erase(0, take);
        return;
    }
    const std::size_t room = kMaxPasteBytes - std::min(kMaxPasteBytes, paste_.size());
    paste_.append(pending_, 0, std::min(end, room));
    pending_.erase(0, end + kPasteEnd.size());
    in_paste_ = false;
    out.push_back(TerminalPaste{std::exchange(paste_, {})});
}

std::size_t InputDecoder::decode_one(std::string_view text, std::vector<TerminalInput>& out) {
    const auto c = static_cast<unsigned char>(text[0]);
    if (c == 0x1b) return decode_escape(text, out);
    if (c == '\r' || c == '\n') return push_key(out, AppKeyCode::plain(Kind::Enter)), 1;
    if (c == '\t') return push_key(out, AppKeyCode::plain(Kind::Tab)), 1;
    if (c == 0x7F || c == 0x08) return push_key(out, AppKeyCode::plain(Kind::Backspace)), 1;
    if (c == 0) return push_key(out, AppKeyCode::chr(U' '), AppKeyModifiers::CONTROL), 1;
    if (c >= 0x01 && c <= 0x1A)
        return push_key(out, AppKeyCode::chr(static_cast<char32_t>('a' + c - 1)), AppKeyModifiers::CONTROL), 1;
    if (c >= 0x1C && c <= 0x1F)
        return push_key(out, AppKeyCode::chr(static_cast<char32_t>('4' + c - 0x1C)), AppKeyModifiers::CONTROL), 1;
    const Utf8Step step = decode_utf8_step(text);
    if (step.length == 0) return 0;  // the rest of the character has not come yet
    if (step.valid) push_key(out, AppKeyCode::chr(step.code));
    return step.length;  // a stray byte is dropped
}

std::size_t InputDecoder::decode_escape(std::string_view text, std::vector<TerminalInput>& out) {
    if (text.size() < 2) return 0;
    const char second = text[1];
    if (second == '[') return decode_csi(text, out);
    if (second == 'O') {
        if (text.size() < 3) return 0;
        if (auto key = final_key(text[2])) push_key(out, *key);
        return 3;
    }
    if (second == '\x1b') {
        // ESC ESC: the Esc key, then whatever the second starts.
        push_key(out, AppKeyCode::plain(Kind::Esc));
        return 1;
    }
    // Alt with a key.
    std::vector<TerminalInput> inner;
    const std::size_t used = decode_one(text.substr(1), inner);
    if (used == 0) return 0;
    for (auto& k : inner) {
        if (auto* key = std::get_if<TerminalKey>(&k)) key->key.modifiers.bits |= AppKeyModifiers::ALT;
        out.push_back(std::move(k));
    }
    return used + 1;
}

std::size_t InputDecoder::decode_csi(std::string_view text, std::vector<TerminalInput>& out) {
    // The Linux console's F1 to F5: ESC [ [ A to ESC [ [ E.
    if (text.size() >= 3 && text[2] == '[') {
        if (text.size() < 4) return 0;
        if (text[3] >= 'A' && text[3] <= 'E') push_key(out, AppKeyCode::function(static_cast<std::uint8_t>(text[3] - 'A' + 1)));
        return 4;
    }
    // ESC [ parameters (0x30-0x3F) intermediates (0x20-0x2F) final (0x40-0x7E).
    std::size_t i = 2;
    while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x20 && static_cast<unsigned char>(text[i]) <= 0x3F) ++i;
    if (i >= text.size()) return 0;
    const auto final = static_cast<unsigned char>(text[i]);
    const std::size_t used = i + 1;
    if (final < 0x40 || final > 0x7E) return used;  // not a sequence: dropped
    std::string_view params = text.substr(2, i - 2);
    if (!params.empty() && params[0] == '<' && (final == 'M' || final == 'm')) {
        // SGR mouse report: button;column;row, 1-based cells.
        auto numbers = numbers_of(params.substr(1));
        if (!numbers || numbers->size() != 3 || (*numbers)[1] < 1 || (*numbers)[2] < 1) return used;
        const int b = (*numbers)[0];
        MouseRecord m;
        m.column = static_cast<std::uint16_t>((*numbers)[1] - 1);
        m.row = static_cast<std::uint16_t>((*numbers)[2] - 1);
        if (b & 4) m.modifiers.bits |= AppKeyModifiers::SHIFT;
        if (b & 8) m.modifiers.bits |= AppKeyModifiers::ALT;
        if (b & 16) m.modifiers.bits |= AppKeyModifiers::CONTROL;
        const int button = b & 3;
        m.button = button == 0 ? MouseButton::Left : button == 1 ? MouseButton::Middle : MouseButton::Right;
        if (b & 64) {
            static constexpr MouseRecord::Kind wheel[] = {MouseRecord::Kind::ScrollUp, MouseRecord::Kind::ScrollDown,
                                                          MouseRecord::Kind::ScrollLeft, MouseRecord::Kind::ScrollRight};
            m.kind = wheel[button];
        } else if (b & 32) {
            m.kind = button == 3 ? MouseRecord::Kind::Moved : MouseRecord::Kind::Drag;
        } else if (final == 'm') {
            m.kind = MouseRecord::Kind::Up;
        } else {
            m.kind = button == 3 ? MouseRecord::Kind::Moved : MouseRecord::Kind::Down;
        }
        out.push_back(TerminalMouse{m});
        return used;
    }
    auto numbers = numbers_of(params);
    if (!numbers) return used;
    if (final == '~') {
        if (numbers->empty()) return used;
        if ((*numbers)[0] == 200) {
            in_paste_ = true;
            paste_.clear();
            return used;
        }
        if (auto key = tilde_key((*numbers)[0]))
            push_key(out, *key, numbers->size() > 1 ? modifiers_of((*numbers)[1]) : 0);
        return used;
    }
    if (final == 'Z') {
        push_key(out, AppKeyCode::plain(Kind::BackTab), AppKeyModifiers::SHIFT);
        return used;
    }
    if (auto key = final_key(static_cast<char>(final)))
        push_key(out, *key, numbers->size() > 1 ? modifiers_of((*numbers)[1]) : 0);
    return used;
}

}  // namespace brenvik
