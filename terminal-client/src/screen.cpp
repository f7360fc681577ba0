#include "terminal-client/src/screen.hpp"


#include <boost/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace brenvik {

namespace json = boost::json;

namespace {

// All field records of one screen hold at most this many characters; fields
// beyond are left out (a reply cannot make the client pad gigabytes).
constexpr std::size_t kMaxFieldCharacters = std::size_t(1) << 20;

constexpr char32_t kRule = U'\u2502';

const json::value* member(const json::value& v, std::string_view key) {
    const auto* o = v.if_object();
    if (!o) return nullptr;
    return o->if_contains(key);
}

std::optional<std::string_view> string_member(const json::value& v, std::string_view key) {
    const auto* m = member(v, key);
    if (!m || !m->is_string()) return std::nullopt;
    return std::string_view(m->get_string());
}

struct TextItem {
    std::u32string text;
    std::string atr;
    int x;
    int y;
};

}  // namespace

std::uint32_t decode_field_format_word(std::string_view ffw) {
    if (ffw.size() > 1 && ffw.starts_with("0x")) ffw.remove_prefix(2);
    bool negative = false;
    if (!ffw.empty() && (ffw[0] == '+' || ffw[0] == '-')) {
        negative = ffw[0] == '-';
        ffw.remove_prefix(1);
    }
    if (ffw.empty()) return 0;
    std::uint64_t magnitude = 0;
    for (char c : ffw) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return 0;
        magnitude = magnitude * 16 + static_cast<unsigned>(d);
        if (magnitude > 0x80000000ULL) return 0;
    }
    if (!negative && magnitude > 0x7FFFFFFFULL) return 0;
    const auto w = static_cast<std::uint32_t>(negative ? (0x100000000ULL - magnitude) & 0xFFFFFFFFULL : magnitude);
    std::uint32_t p = 0;
    if ((w & 0xC000) == 0x4000) p |= field_property::kFormatWord;
    if ((w & 0x2000) || (w & 0x0700) == 0x0600) p |= field_property::kBypass;
    if (w & 0x0080) p |= field_property::kAutoEnter;
    if (w & 0x0040) p |= field_property::kFieldExitRequired;
    if (w & 0x0020) p |= field_property::kMonocase;
    if (w & 0x0008) p |= field_property::kMandatoryEnter;
    return p;
}

std::vector<Segment> field_segments(const FieldRecord& field) {
    std::vector<Segment> out;
    std::uint16_t c = field.column;
    std::uint16_t l = field.line;
    std::uint16_t n = field.length;
    while (n > 0) {
        const auto room = static_cast<std::uint16_t>(field.width - c + 1);
        const std::uint16_t segment_width = std::min(room, n);
        if (segment_width == 0 && c == 1) break;  // a screen width of 0: no cell to go to
        out.push_back(Segment{c, l, segment_width});
        n = static_cast<std::uint16_t>(n - segment_width);
        if (n > 0) {
            c = 1;
            l = static_cast<std::uint16_t>(l + 1);
        }
    }
    return out;
}

bool is_non_display(std::string_view atr) { return atr == "27" || atr == "2F" || atr == "37" || atr == "3F"; }

std::optional<std::int64_t> integer_member(const json::value& screen, std::string_view key) {
    const auto* m = member(screen, key);
    if (!m) return std::nullopt;
    if (m->is_int64()) return m->get_int64();
    if (m->is_uint64()) {
        const auto u = m->get_uint64();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (m->is_double()) {
        const double d = m->get_double();
        if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e15) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::vector<FieldRecord> build_fields(const json::value& screen) {
    std::vector<FieldRecord> out;
    const auto* input = member(screen, "input");
    if (!input || !input->is_array()) return out;
    const auto width = integer_member(screen, "width").value_or(0);
    std::size_t characters = 0;
    const auto& array = input->get_array();
    for (std::size_t i = 0; i < array.size() && i <= 0x7FFF; ++i) {
        const json::value& e = array[i];
        auto id = string_member(e, "id");
        auto col = integer_member(e, "col");
        auto lin = integer_member(e, "lin");
        auto len = integer_member(e, "len");
        if (!id || !col || !lin || !len || *len < 0 || *len > 0xFFFF) continue;
        if (characters + static_cast<std::size_t>(*len) > kMaxFieldCharacters) break;
        FieldRecord f;
        f.id = std::string(*id);
        f.text = utf32_of(string_member(e, "dta").value_or(""));
        if (f.text.size() < static_cast<std::size_t>(*len)) f.text.resize(static_cast<std::size_t>(*len), U' ');
        characters += std::max(f.text.size(), static_cast<std::size_t>(*len));
        if (characters > kMaxFieldCharacters) break;
        f.ffw = std::string(string_member(e, "ffw").value_or(""));
        f.atr = std::string(string_member(e, "atr").value_or(""));
        f.properties = decode_field_format_word(f.ffw);
        f.column = static_cast<std::uint16_t>(*col + integer_member(e, "off").value_or(0));
        f.line = static_cast<std::uint16_t>(*lin);
        f.length = static_cast<std::uint16_t>(*len);
        f.index = static_cast<std::int16_t>(i);
        f.width = static_cast<std::uint16_t>(width);
        out.push_back(std::move(f));
    }
    return out;
}

// ---- Attribute tables ----

namespace {

using namespace colour;
using namespace cell_style;

struct TextRow {
    std::string_view atr;
    std::optional<Rgb> fg, bg;
    std::uint8_t style;
};

constexpr std::nullopt_t N = std::nullopt;

const TextRow kTextTable[] = {
    {"20", kGreen, N, 0},          {"21", kBlack, kGreen, 0},        {"22", kWhite, N, 0},
    {"23", kBlack, kWhite, 0},     {"24", kGreen, N, kUnderlined},   {"25", kBlack, kGreen, 0},
    {"26", kWhite, N, kUnderlined}, {"28", kRed, N, 0},              {"29", kBlack, kRed, 0},
    {"2A", kRed, N, kSlowBlink},   {"2B", kWhite, kRed, kSlowBlink}, {"2C", kRed, N, 0},
    {"2D", kWhite, kRed, 0},       {"2E", kRed, N, kSlowBlink},      {"30", kTurquoise, N, kUnderlined},
    {"31", kBlack, kTurquoise, kUnderlined}, {"32", kYellow, N, kUnderlined}, {"33", kBlack, kYellow, kUnderlined},
    {"34", kTurquoise, N, kUnderlined}, {"35", kBlack, kTurquoise, kUnderlined}, {"36", kYellow, N, kUnderlined},
    {"38", kPink, N, 0},           {"39", kBlack, kPink, 0},         {"3A", kBlue, N, 0},
    {"3B", kBlack, kBlue, 0},      {"3C", kPink, N, kUnderlined},    {"3D", kBlack, kPink, 0},
    {"3E", kBlue, N, kUnderlined},
};

// Field colours: a fixed colour, none, or one of the bypass-dependent
// choices P (white for bypass), Q (green for bypass, else white),
// R (black for bypass); style S is slow blink unless bypass.
enum class F : std::uint8_t { None, Green, White, Black, Red, Turquoise, Yellow, Pink, Blue, P, Q, R };
enum class S : std::uint8_t { None, Bold, SlowBlink, SBlink };

struct FieldRow {
    std::string_view atr;
    F fg, bg;
    S style;
};

const FieldRow kFieldTable[] = {
    {"20", F::Green, F::None, S::None},      {"21", F::None, F::Green, S::None},
    {"22", F::Green, F::R, S::Bold},         {"23", F::None, F::White, S::None},
    {"24", F::Green, F::P, S::None},         {"25", F::None, F::Green, S::None},
    {"26", F::Q, F::P, S::Bold},             {"27", F::None, F::None, S::None},
    {"28", F::Red, F::P, S::None},           {"29", F::None, F::Red, S::None},
    {"2A", F::Red, F::P, S::SBlink},         {"2B", F::White, F::Red, S::SBlink},
    {"2C", F::Red, F::P, S::None},           {"2D", F::White, F::Red, S::None},
    {"2E", F::Red, F::None, S::SlowBlink},   {"2F", F::Red, F::P, S::None},
    {"30", F::Turquoise, F::P, S::None},     {"31", F::None, F::Turquoise, S::None},
    {"32", F::Yellow, F::P, S::None},        {"33", F::None, F::Yellow, S::None},
    {"34", F::Turquoise, F::P, S::None},     {"35", F::None, F::Turquoise, S::None},
    {"36", F::Yellow, F::P, S::None},        {"37", F::Turquoise, F::None, S::None},
    {"38", F::Pink, F::P, S::None},          {"39", F::None, F::Pink, S::None},
    {"3A", F::Blue, F::P, S::None},          {"3B", F::Black, F::Blue, S::None},
    {"3C", F::Pink, F::P, S::None},          {"3D", F::None, F::Pink, S::None},
    {"3E", F::Blue, F::P, S::None},          {"3F", F::Blue, F::P, S::None},
};

std::optional<Rgb> field_colour(F f, bool bypass) {
    switch (f) {
        case F::None: return N;
        case F::Green: return kGreen;
        case F::White: return kWhite;
        case F::Black: return kBlack;
        case F::Red: return kRed;
        case F::Turquoise: return kTurquoise;
        case F::Yellow: return kYellow;
        case F::Pink: return kPink;
        case F::Blue: return kBlue;
        case F::P: return bypass ? std::optional<Rgb>(kWhite) : N;
        case F::Q: return bypass ? kGreen : kWhite;
        case F::R: return bypass ? std::optional<Rgb>(kBlack) : N;
    }
    return N;
}

}  // namespace

Look text_look(std::string_view atr) {
    if (atr.size() == 2)
        for (const auto& row : kTextTable)
            if (row.atr == atr) return Look{row.fg, row.bg, row.style};
    return Look{kGreen, N, 0};
}

Look field_look(std::string_view atr, bool bypass) {
    if (atr.size() == 2) {
        for (const auto& row : kFieldTable) {
            if (row.atr != atr) continue;
            std::uint8_t style = row.style == S::Bold ? kBold : row.style == S::SlowBlink ? kSlowBlink
                                 : row.style == S::SBlink && !bypass ? kSlowBlink : 0;
            return Look{field_colour(row.fg, bypass), field_colour(row.bg, bypass), style};
        }
    }
    return Look{kGreen, N, 0};
}

// ---- The frame ----

namespace {

// The cell of a service position: line 1, column 1 is the grid's first cell.
Cell* cell_at(Grid& grid, std::int64_t column, std::int64_t line) {
    if (column < 1 || line < 1 || column > grid.columns() || line > grid.rows()) return nullptr;
    return grid.at(static_cast<int>(column - 1), static_cast<int>(line - 1));
}

void put(Grid& grid, std::int64_t column, std::int64_t line, char32_t symbol, const Look& look) {
    Cell* cell = cell_at(grid, column, line);
    if (!cell) return;
    if (!(symbol == U' ' && cell->symbol == kRule)) cell->symbol = symbol;
    if (look.fg) cell->fg = look.fg;
    if (look.bg) cell->bg = look.bg;
    cell->style |= look.style;
}

void draw_text(Grid& grid, const TextItem& item) {
    if (is_non_display(item.atr)) return;
    const Look look = text_look(item.atr);
    for (std::size_t i = 0; i < item.text.size(); ++i) {
        const std::int64_t x = std::int64_t(item.x) + std::int64_t(i);
        if (x > grid.columns()) break;
        put(grid, x, item.y, item.text[i], look);
    }
}

void draw_field(Grid& grid, const FieldRecord& f) {
    const bool hidden = is_non_display(f.atr);
    Look look = field_look(f.atr, f.bypass());
    if (!f.bypass() && !hidden) look.style |= kUnderlined;
    int c = f.column;
    int l = f.line;
    for (char32_t ch : f.text) {
        if (c > f.width) {
            c = 1;
            ++l;
        }
        if (l > grid.rows()) break;
        put(grid, c, l, hidden ? U' ' : ch, look);
        ++c;
    }
}

std::vector<TextItem> output_items(const json::value& screen) {
    std::vector<TextItem> items;
    const auto* output = member(screen, "output");
    if (!output || !output->is_array()) return items;
    for (const auto& e : output->get_array()) {
        auto dta = string_member(e, "dta");
        auto atr = string_member(e, "atr");
        auto col = integer_member(e, "col");
        auto lin = integer_member(e, "lin");
        if (!dta || !atr || !col || !lin) continue;
        const std::int64_t x = *col + integer_member(e, "off").value_or(0);
        if (x < INT32_MIN / 2 || x > INT32_MAX / 2 || *lin < INT32_MIN / 2 || *lin > INT32_MAX / 2) continue;
        items.push_back(TextItem{utf32_of(*dta), std::string(*atr), static_cast<int>(x), static_cast<int>(*lin)});
    }
    return items;
}

std::vector<TextItem> key_items(const json::value& screen) {
    std::vector<TextItem> items;
    const auto* keys = member(screen, "keys");
    if (!keys || !keys->is_array()) return items;
    std::string separator;
    if (const auto* settings = member(screen, "settings"))
        separator = std::string(string_member(*settings, "showOptionSeparator").value_or(""));
    for (const auto& e : keys->get_array()) {
        auto id = string_member(e, "id");
        auto text = string_member(e, "text");
        auto col = integer_member(e, "col");
        auto lin = integer_member(e, "lin");
        if (!id || !text || !col || !lin) continue;
        if (*col < INT32_MIN / 2 || *col > INT32_MAX / 2 || *lin < INT32_MIN / 2 || *lin > INT32_MAX / 2) continue;
        std::string label = std::string(*id) + (separator.empty() ? std::string(" ") : separator) + std::string(*text);
        items.push_back(TextItem{utf32_of(label), std::string(string_member(e, "atr").value_or("")),
                                 static_cast<int>(*col), static_cast<int>(*lin)});
    }
    return items;
}

bool inside_field_on_line(const std::vector<FieldRecord>& fields, int x, int y) {
    for (const auto& f : fields)
        for (const auto& s : field_segments(f))
            if (s.line == y && x >= s.column && x < s.column + s.width) return true;
    return false;
}

std::string selection_text(const Grid& grid, Position a, Position b) {
    const int x0 = std::min(a.first, b.first), x1 = std::max(a.first, b.first);
    const int y0 = std::min(a.second, b.second), y1 = std::max(a.second, b.second);
    std::u32string text;
    for (int y = y0; y <= y1; ++y) {
        if (y > y0) text.push_back(U'\n');
        for (int x = x0; x <= x1; ++x) {
            const Cell* cell = grid.at(x - 1, y - 1);
            if (!cell) continue;
            text.push_back(cell->symbol == U'|' ? U' ' : cell->symbol);
        }
    }
    return utf8_of(text);
}

}  // namespace

void apply_screen(ScreenState& state) {
    state.fields = build_fields(state.screen);
    const std::int64_t focus = integer_member(state.screen, "focus").value_or(0);
    if (focus > 0 && static_cast<std::uint64_t>(focus) <= state.fields.size()) {
        state.cursor_column = state.fields[static_cast<std::size_t>(focus - 1)].column;
        state.cursor_line = state.fields[static_cast<std::size_t>(focus - 1)].line;
    }
    state.fields_built = true;
}

std::optional<std::string> draw_screen(ScreenState& state, Grid& grid) {
    grid.clear();
    if (!state.fields_built) apply_screen(state);
    const json::value& screen = state.screen;
    std::vector<TextItem> texts = output_items(screen);
    std::vector<TextItem> labels = key_items(screen);
    const auto err_lin = integer_member(screen, "errLin");
    const auto width = integer_member(screen, "width");
    const auto height = integer_member(screen, "height");
    const bool line_ok = err_lin && *err_lin >= INT32_MIN / 2 && *err_lin <= INT32_MAX / 2;
    const bool width_ok = width && *width >= INT32_MIN / 2 && *width <= INT32_MAX / 2;
    std::vector<TextItem> tail;
    if (line_ok) {
        if (!state.notice.empty() || state.pending_command) {
            std::string line = state.notice;
            if (state.pending_command)
                line = "Run the PC command " + state.pending_command->command + " ? Y=Yes, N=No";
            tail.push_back(TextItem{utf32_of(line), "22", 1, static_cast<int>(*err_lin)});
        } else if (const auto* message = member(screen, "message");
                   message && message->is_array() && !message->get_array().empty()) {
            if (auto text = string_member(message->get_array()[0], "text"))
                tail.push_back(TextItem{utf32_of(*text), "22", 1, static_cast<int>(*err_lin)});
        }
        if (width_ok) {
            std::string indicator = std::to_string(state.cursor_line) + "/" + std::to_string(state.cursor_column);
            // The session's own state (keys waiting, a long wait) stands
            // before the cursor's position.
            std::string own = state.indicator;
            auto add = [&own](const std::string& part) { own += (own.empty() ? "" : "  ") + part; };
            if (state.keys_refused > 0) add(fmt::format("Type-ahead full: {} refused", state.keys_refused));
            else if (state.keys_waiting > 0) add(fmt::format("Keys waiting: {}", state.keys_waiting));
            if (!own.empty()) indicator = own + "  " + indicator;
            tail.push_back(TextItem{utf32_of(indicator), "22",
                                    static_cast<int>(*width - static_cast<std::int64_t>(utf32_of(indicator).size()) + 1),
                                    static_cast<int>(*err_lin)});
        }
    }
    state.drawn_column = state.cursor_column;
    state.drawn_line = state.cursor_line;
    if (state.ruler)
        for (int y = 1; y <= grid.rows(); ++y)
            if (Cell* cell = cell_at(grid, state.cursor_column, y)) {
                cell->symbol = kRule;
                cell->fg = kGreen;
            }
    for (const auto& t : texts) draw_text(grid, t);
    for (const auto& f : state.fields) draw_field(grid, f);
    for (const auto& t : labels) draw_text(grid, t);
    for (const auto& t : tail) draw_text(grid, t);
    if (state.ruler) {
        for (int x = 1; x <= grid.columns(); ++x) {
            Cell* cell = cell_at(grid, x, state.drawn_line);
            if (!cell) break;
            cell->style |= kUnderlined;
            if (inside_field_on_line(state.fields, x, state.drawn_line) && cell->fg == kGreen) cell->fg = kWhite;
            else if (cell->symbol == U' ') cell->fg = kGreen;
        }
    }
    std::optional<std::string> copied;
    if (state.copy_request) {
        if (state.selection_start && state.selection_end)
            copied = selection_text(grid, *state.selection_start, *state.selection_end);
        state.copy_request = false;
        state.selection_start.reset();
        state.selection_end.reset();
    }
    if (state.selection_start && state.selection_end) {
        const Position a = *state.selection_start, b = *state.selection_end;
        for (int y = std::min(a.second, b.second); y <= std::max(a.second, b.second); ++y)
            for (int x = std::min(a.first, b.first); x <= std::max(a.first, b.first); ++x)
                if (Cell* cell = cell_at(grid, x, y)) cell->bg = kSelectionBlue;
    }
    if (Cell* cell = cell_at(grid, state.cursor_column, state.cursor_line)) {
        const bool white_text = cell->fg == kWhite;
        if (!state.insert_mode) {
            cell->fg = white_text ? kGreen : kWhite;
            cell->style |= kUnderlined;
        } else {
            cell->bg = kWhite;
            if (white_text) cell->fg = kGreen;
        }
    }
    // A terminal smaller than the screen says so on its last line, where
    // the message line would have been.
    const std::int64_t lines = std::max<std::int64_t>(height.value_or(0), line_ok ? *err_lin : 0);
    if ((width_ok && *width > grid.columns()) || lines > grid.rows()) {
        const std::string note = fmt::format("The screen needs {}x{}; this terminal is {}x{}", width.value_or(0),
                                             lines, grid.columns(), grid.rows());
        const std::u32string text = utf32_of(note);
        for (int x = 1; x <= grid.columns(); ++x)
            if (Cell* cell = cell_at(grid, x, grid.rows()))
                *cell = Cell{x <= static_cast<int>(text.size()) ? text[static_cast<std::size_t>(x - 1)] : U' ', colour::kWhite,
                             colour::kRed, 0};
    }
    return copied;
}

}  // namespace brenvik
