#include "terminal-client/src/editing.hpp"

#include "terminal-client/src/protocol.hpp"

#include <unicode/uchar.h>

#include <algorithm>

namespace brenvik {

namespace {

using Kind = AppKeyCode::Kind;

bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

std::u32string_view trim_end(std::u32string_view s) {
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}
std::u32string_view trim_start(std::u32string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    return s;
}

std::optional<Position> cell_of_index(const FieldRecord& f, std::size_t index) {
    std::size_t before = 0;
    for (const auto& s : field_segments(f)) {
        if (index < before + s.width)
            return Position{static_cast<std::uint16_t>(s.column + (index - before)), s.line};
        before += s.width;
    }
    return std::nullopt;
}

void send(KeyEffects& effects, AppEvent event) { effects.sends.push_back(std::move(event)); }

void next_field(ScreenState& state) {
    const auto at = field_under_cursor(state);
    const FieldRecord* chosen = nullptr;
    if (at) {
        const auto index = state.fields[at->field].index;
        for (const auto& f : state.fields)
            if (f.index > index && !f.bypass()) {
                chosen = &f;
                break;
            }
    }
    if (!chosen)
        for (const auto& f : state.fields)
            if (!f.bypass()) {
                chosen = &f;
                break;
            }
    if (!chosen) return;
    state.cursor_column = chosen->column;
    state.cursor_line = chosen->line;
}

void previous_field(ScreenState& state) {
    const auto at = field_under_cursor(state);
    const FieldRecord* chosen = nullptr;
    if (at) {
        const auto index = state.fields[at->field].index;
        for (auto it = state.fields.rbegin(); it != state.fields.rend(); ++it)
            if (it->index < index && !it->bypass()) {
                chosen = &*it;
                break;
            }
    }
    if (!chosen)
        for (auto it = state.fields.rbegin(); it != state.fields.rend(); ++it)
            if (!it->bypass()) {
                chosen = &*it;
                break;
            }
    if (!chosen) return;
    state.cursor_column = chosen->column;
    state.cursor_line = chosen->line;
}

void edit_field(ScreenState& state, const AppKeyEvent& key, KeyEffects& effects) {
    const auto at = field_under_cursor(state);
    if (!at) return;
    FieldRecord& f = state.fields[at->field];
    const std::size_t p = at->index;
    std::u32string& t = f.text;
    const bool shift_end = key.code.kind == Kind::End && key.modifiers.has(AppKeyModifiers::SHIFT);
    std::int64_t delta = 0;
    if (!f.bypass()) {
        switch (key.code.kind) {
            case Kind::Char:
                if (state.insert_mode) {
                    if (p >= t.size() || t.back() != U' ') return;  // no room: the key is ignored
                    t.insert(t.begin() + static_cast<std::ptrdiff_t>(p), key.code.character);
                    t.pop_back();
                } else if (p < t.size()) {
                    t[p] = key.code.character;
                }
                if (f.monocase()) t = upper_case(t);
                delta = 1;
                break;
            case Kind::Home: delta = -static_cast<std::int64_t>(p); break;
            case Kind::End:
                if (shift_end) {
                    for (std::size_t i = p; i < t.size(); ++i) t[i] = U' ';
                } else {
                    std::u32string_view trimmed = trim_start(trim_end(t));
                    delta = static_cast<std::int64_t>(trimmed.size()) - static_cast<std::int64_t>(p);
                }
                break;
            case Kind::Delete:
                if (p < t.size()) {
                    t.erase(t.begin() + static_cast<std::ptrdiff_t>(p));
                    t.push_back(U' ');
                }
                break;
            case Kind::Backspace:
                if (p > 0 && p < t.size()) {
                    t.erase(t.begin() + static_cast<std::ptrdiff_t>(p - 1));
                    t.push_back(U' ');
                    delta = -1;
                }
                break;
            default: break;
        }
    }
    const std::int64_t n = static_cast<std::int64_t>(p) + delta;
    if (n != f.length && delta != 0)
        if (auto cell = cell_of_index(f, static_cast<std::size_t>(std::max<std::int64_t>(n, 0)))) {
            state.cursor_column = cell->first;
            state.cursor_line = cell->second;
        }
    if (n == f.length || shift_end)
        send(effects, AppEvent{AppEvent::Input{key_press(AppKeyCode::plain(f.auto_enter() ? Kind::Enter : Kind::Tab))}});
}

}  // namespace

std::optional<FieldAt> field_under_cursor(const ScreenState& state) {
    for (std::size_t i = 0; i < state.fields.size(); ++i) {
        std::size_t before = 0;
        for (const auto& s : field_segments(state.fields[i])) {
            if (s.line == state.cursor_line && state.cursor_column >= s.column &&
                state.cursor_column < s.column + s.width)
                return FieldAt{i, before + (state.cursor_column - s.column)};
            before += s.width;
        }
    }
    return std::nullopt;
}

KeyEffects handle_input(ScreenState& state, const AppKeyEvent& key) {
    KeyEffects effects;
    const bool ctrl = key.modifiers.has(AppKeyModifiers::CONTROL);
    const bool has_selection = state.selection_start && state.selection_end;
    switch (key.code.kind) {
        case Kind::Char:
            if (ctrl && key.code.character == U'q') {
                send(effects, AppEvent{AppEvent::Quit{}});
                return effects;
            }
            if (ctrl && key.code.character == U'a') {
                auto w = integer_member(state.screen, "width");
                auto h = integer_member(state.screen, "height");
                if (w && h) {
                    state.selection_start = Position{1, 1};
                    state.selection_end = Position{static_cast<std::uint16_t>(*w), static_cast<std::uint16_t>(*h)};
                }
                return effects;
            }
            if (ctrl && key.code.character == U'c') {
                if (has_selection) state.copy_request = true;
                return effects;
            }
            if (ctrl && key.code.character == U'v') {
                effects.read_clipboard = true;
                return effects;
            }
            // Other Ctrl chords (a terminal's Ctrl+R, Ctrl+S, Ctrl+Z...) are
            // no characters to type: they do nothing.
            if (ctrl) return effects;
            edit_field(state, key, effects);
            return effects;
        case Kind::Esc:
            if (has_selection) {
                state.selection_start.reset();
                state.selection_end.reset();
            } else {
                send(effects, AppEvent{AppEvent::Fetch{key}});
            }
            return effects;
        case Kind::PageUp:
        case Kind::PageDown:
        case Kind::Enter: send(effects, AppEvent{AppEvent::Fetch{key}}); return effects;
        case Kind::F:
            if (key.code.number >= 1 && key.code.number <= 24) send(effects, AppEvent{AppEvent::Fetch{key}});
            else edit_field(state, key, effects);
            return effects;
        case Kind::Left: send(effects, AppEvent{AppEvent::MoveCursor{-1, 0, key}}); return effects;
        case Kind::Right: send(effects, AppEvent{AppEvent::MoveCursor{1, 0, key}}); return effects;
        case Kind::Up: send(effects, AppEvent{AppEvent::MoveCursor{0, -1, key}}); return effects;
        case Kind::Down: send(effects, AppEvent{AppEvent::MoveCursor{0, 1, key}}); return effects;
        case Kind::Tab: next_field(state); return effects;
        case Kind::BackTab: previous_field(state); return effects;
        case Kind::Insert: state.insert_mode = !state.insert_mode; return effects;
        case Kind::Home:
            if (ctrl) {
                state.ruler = !state.ruler;
                return effects;
            }
            edit_field(state, key, effects);
            return effects;
        default: edit_field(state, key, effects); return effects;
    }
}

void move_cursor(ScreenState& state, int dx, int dy, const AppKeyEvent& key) {
    auto w64 = integer_member(state.screen, "width");
    auto h64 = integer_member(state.screen, "height");
    auto e64 = integer_member(state.screen, "errLin");
    if (!w64 || !h64 || !e64) return;
    const std::int64_t W = *w64, H = *h64, E = *e64;
    const auto mods = key.modifiers;
    if (mods.bits == AppKeyModifiers::NONE) {
        // The cursor goes round the lines above the message line (all of
        // them when the screen puts its message line elsewhere).
        const std::int64_t last = E >= 2 && E <= H ? E - 1 : H;
        std::int64_t line = state.cursor_line;
        const std::int64_t r = line + dy;
        if (r >= 1 && r <= last) line = r;
        else if (r > last) line = 1;
        else line = last;
        std::int64_t column = state.cursor_column;
        const std::int64_t c = column + dx;
        if (c >= 1 && c <= W) {
            column = c;
        } else if (c < 1) {
            column = W;
            line = line - 1 < 1 ? last : line - 1;
        } else {
            column = 1;
            line = line + 1 > last ? 1 : line + 1;
        }
        state.cursor_column = static_cast<std::uint16_t>(column);
        state.cursor_line = static_cast<std::uint16_t>(line);
        return;
    }
    auto fits = [&](Position p) {
        const std::int64_t x = std::int64_t(p.first) + dx, y = std::int64_t(p.second) + dy;
        return x >= 1 && x <= W - 1 && y >= 1 && y <= E - 1;
    };
    auto moved = [&](Position p) {
        return Position{static_cast<std::uint16_t>(p.first + dx), static_cast<std::uint16_t>(p.second + dy)};
    };
    const Position cursor{state.cursor_column, state.cursor_line};
    if (mods.has(AppKeyModifiers::CONTROL)) {
        if (!(state.selection_start && state.selection_end)) {
            state.selection_start = state.selection_end = cursor;
            return;
        }
        if (fits(*state.selection_start) && fits(*state.selection_end)) {
            state.selection_start = moved(*state.selection_start);
            state.selection_end = moved(*state.selection_end);
        }
        return;
    }
    if (mods.has(AppKeyModifiers::SHIFT)) {
        if (!state.selection_end || !state.selection_start) {
            state.selection_start = state.selection_end = cursor;
            return;
        }
        if (fits(*state.selection_start) && fits(*state.selection_end)) state.selection_end = moved(*state.selection_end);
    }
}

void handle_mouse(ScreenState& state, const MouseRecord& mouse) {
    // The terminal's cells count from 0, the screen's lines and columns from 1.
    const Position at{static_cast<std::uint16_t>(mouse.column + 1), static_cast<std::uint16_t>(mouse.row + 1)};
    switch (mouse.kind) {
        case MouseRecord::Kind::Down:
            state.cursor_column = at.first;
            state.cursor_line = at.second;
            state.selection_start = state.selection_end = at;
            return;
        case MouseRecord::Kind::Drag: state.selection_end = at; return;
        case MouseRecord::Kind::Up:
            if (!(state.selection_start && state.selection_end)) return;
            if (state.selection_start->first == state.selection_end->first) {
                state.selection_start.reset();
                state.selection_end.reset();
            }
            return;
        default: return;
    }
}

void paste_text(ScreenState& state, std::string_view text) {
    // The pending lines: split at line feeds, a CR before one dropped, no
    // empty last line after a final line feed.
    std::vector<std::u32string> pending;
    {
        std::u32string all = utf32_of(text);
        std::size_t start = 0;
        while (start < all.size()) {
            std::size_t end = all.find(U'\n', start);
            if (end == std::u32string::npos) end = all.size();
            std::u32string line = all.substr(start, end - start);
            if (end < all.size() && !line.empty() && line.back() == U'\r') line.pop_back();
            pending.push_back(std::move(line));
            start = end + 1;
        }
    }
    std::uint32_t last_line = 0;
    for (const auto& f : state.fields)
        for (const auto& s : field_segments(f)) last_line = std::max<std::uint32_t>(last_line, s.line);
    const std::uint32_t column = state.cursor_column;
    std::size_t next = 0;
    for (std::uint32_t k = 0; next < pending.size(); ++k) {
        const std::uint32_t target = state.cursor_line + k;
        if (target > last_line) break;  // no field below: nothing more can be written
        std::u32string rest = std::move(pending[next++]);
        bool last_written = false;
        for (auto& f : state.fields) {
            if (rest.empty()) break;
            // Protected fields take no keyboard input, pasted or typed.
            if (is_non_display(f.atr) || f.bypass()) continue;
            std::size_t before = 0;
            std::optional<std::size_t> start;
            for (const auto& s : field_segments(f)) {
                if (s.line == target) {
                    if (column >= s.column && column < std::uint32_t(s.column) + s.width) start = before + (column - s.column);
                    else if (s.column >= column) start = before;
                    if (start) break;
                }
                before += s.width;
            }
            if (!start) continue;
            const std::size_t s = *start;
            const std::size_t m = std::min<std::size_t>(f.length > s ? f.length - s : 0, rest.size());
            std::u32string_view chunk(rest.data(), m);
            chunk = !chunk.empty() && chunk.back() == U' ' ? trim_end(chunk) : trim_start(trim_end(chunk));
            if (chunk.empty()) {
                last_written = false;
                continue;
            }
            for (std::size_t j = 0; j < chunk.size() && s + j < f.text.size(); ++j) f.text[s + j] = chunk[j];
            std::u32string remaining = rest.substr(m);
            if (!remaining.empty() && remaining.front() == U' ') remaining = std::u32string(trim_start(remaining));
            rest = std::move(remaining);
            last_written = true;
        }
        if (!rest.empty() && last_written) pending.insert(pending.begin() + static_cast<std::ptrdiff_t>(next), std::move(rest));
    }
}

}  // namespace brenvik
