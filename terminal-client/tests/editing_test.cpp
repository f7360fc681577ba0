// Field editing, tabbing, cursor wrap, selection and paste on a small screen.
#include "terminal-client/src/editing.hpp"
#include "terminal-client/src/protocol.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace brenvik {
namespace {

using Kind = AppKeyCode::Kind;
using M = AppKeyModifiers;

// Line 5: a (5 chars, col 10), b (3, col 16, bypass), c (3, col 20).
// Line 6: d (5, col 10, monocase), e (2, col 16, auto enter).
// Line 7: p (4, col 10, non-display).
ScreenState fixture(std::string_view a = "", std::string_view d = "") {
    ScreenState s;
    boost::json::object screen{{"width", 80}, {"height", 24}, {"errLin", 24}};
    boost::json::array input;
    auto field = [&](std::string id, std::string_view dta, int col, int lin, int len, std::string ffw, std::string atr) {
        input.push_back(boost::json::object{{"id", id}, {"dta", dta}, {"col", col}, {"lin", lin}, {"len", len},
                                            {"ffw", ffw}, {"atr", atr}});
    };
    field("a", a, 10, 5, 5, "4000", "24");
    field("b", "", 16, 5, 3, "6000", "20");
    field("c", "", 20, 5, 3, "4000", "24");
    field("d", d, 10, 6, 5, "4020", "24");
    field("e", "", 16, 6, 2, "4080", "24");
    field("p", "", 10, 7, 4, "4000", "27");
    screen["input"] = std::move(input);
    s.screen = std::move(screen);
    s.fields = build_fields(s.screen);
    s.fields_built = true;
    s.cursor_column = 10;
    s.cursor_line = 5;
    return s;
}

std::string text_of(const ScreenState& s, std::string_view id) {
    for (const auto& f : s.fields)
        if (f.id == id) return utf8_of(f.text);
    return "?";
}

std::vector<std::string> sent(const KeyEffects& e) {
    std::vector<std::string> out;
    for (const auto& ev : e.sends) out.push_back(debug_text(ev));
    return out;
}

const std::string kTab = "Input(AppKeyEvent { code: Tab, kind: Press, modifiers: AppKeyModifiers(0x0) })";
const std::string kEnter = "Input(AppKeyEvent { code: Enter, kind: Press, modifiers: AppKeyModifiers(0x0) })";

TEST(FieldEditing, KeysChangeTheTextTheCursorAndAdvance) {
    struct Step {
        AppKeyEvent key;
    };
    const struct {
        std::string_view name;
        std::string_view dta;
        std::uint16_t column;  // cursor on line 5
        bool insert;
        AppKeyEvent key;
        std::string_view text;
        std::uint16_t column_after;
        std::vector<std::string> sends;
    } cases[] = {
        {"overwrite", "abcde", 11, false, key_press(AppKeyCode::chr(U'X')), "aXcde", 12, {}},
        {"overwrite the last position advances", "abcde", 14, false, key_press(AppKeyCode::chr(U'X')), "abcdX", 14, {kTab}},
        {"insert shifts right", "abc  ", 10, true, key_press(AppKeyCode::chr(U'X')), "Xabc ", 11, {}},
        {"insert with no blank at the end is ignored", "abcde", 10, true, key_press(AppKeyCode::chr(U'X')), "abcde", 10, {}},
        {"delete pulls left", "abcde", 11, false, key_press(AppKeyCode::plain(Kind::Delete)), "acde ", 11, {}},
        {"delete on the last index blanks it", "abcde", 14, false, key_press(AppKeyCode::plain(Kind::Delete)), "abcd ", 14, {}},
        {"backspace", "abcde", 12, false, key_press(AppKeyCode::plain(Kind::Backspace)), "acde ", 11, {}},
        {"backspace at index 0 changes nothing", "abcde", 10, false, key_press(AppKeyCode::plain(Kind::Backspace)), "abcde", 10, {}},
        {"field exit blanks the rest and advances", "abcde", 12, false,
         key_press(AppKeyCode::plain(Kind::End), M::SHIFT), "ab   ", 12, {kTab}},
        {"end stops after the trimmed length", "  ab ", 10, false, key_press(AppKeyCode::plain(Kind::End)), "  ab ", 12, {}},
        {"home", "abcde", 13, false, key_press(AppKeyCode::plain(Kind::Home)), "abcde", 10, {}},
    };
    for (const auto& c : cases) {
        ScreenState s = fixture(c.dta);
        s.cursor_column = c.column;
        s.insert_mode = c.insert;
        const KeyEffects e = handle_input(s, c.key);
        EXPECT_EQ(text_of(s, "a"), c.text) << c.name;
        EXPECT_EQ(s.cursor_column, c.column_after) << c.name;
        EXPECT_EQ(sent(e), c.sends) << c.name;
    }
}

TEST(FieldEditing, MonocaseAutoEnterAndBypassFields) {
    ScreenState s = fixture("", "ab");
    s.cursor_line = 6;
    s.cursor_column = 12;
    (void)handle_input(s, key_press(AppKeyCode::chr(U'c')));
    EXPECT_EQ(text_of(s, "d"), "ABC  ");
    // The auto-enter field's last position submits the screen.
    s.cursor_column = 17;
    EXPECT_EQ(sent(handle_input(s, key_press(AppKeyCode::chr(U'1')))), std::vector<std::string>{kEnter});
    // Typing into a bypass field changes nothing.
    s.cursor_line = 5;
    s.cursor_column = 16;
    EXPECT_TRUE(handle_input(s, key_press(AppKeyCode::chr(U'z'))).sends.empty());
    EXPECT_EQ(text_of(s, "b"), "   ");
}

TEST(FieldEditing, TabSkipsBypassFieldsAndWraps) {
    ScreenState s = fixture();
    const std::pair<std::uint16_t, std::uint16_t> stops[] = {{20, 5}, {10, 6}, {16, 6}, {10, 7}, {10, 5}};
    for (auto [col, line] : stops) {
        (void)handle_input(s, key_press(AppKeyCode::plain(Kind::Tab)));
        EXPECT_EQ(std::make_pair(s.cursor_column, s.cursor_line), std::make_pair(col, line));
    }
    (void)handle_input(s, key_press(AppKeyCode::plain(Kind::BackTab), M::SHIFT));
    EXPECT_EQ(std::make_pair(s.cursor_column, s.cursor_line), std::make_pair(std::uint16_t(10), std::uint16_t(7)));
}

TEST(FieldEditing, CursorWrapsAtTheScreenEdgesAndTheMessageLine) {
    const struct {
        std::uint16_t col, line;
        int dx, dy;
        std::uint16_t col_after, line_after;
    } cases[] = {
        // The cursor goes round the 23 lines above the message line (24),
        // both ways; from the message line (a click there) it comes back.
        {80, 5, 1, 0, 1, 6}, {1, 5, -1, 0, 80, 4}, {1, 1, -1, 0, 80, 23}, {80, 23, 1, 0, 1, 1}, {80, 24, 1, 0, 1, 2},
        {3, 23, 0, 1, 3, 1}, {3, 1, 0, -1, 3, 23}, {3, 24, 0, 1, 3, 1}, {3, 24, 0, -1, 3, 23},
    };
    for (const auto& c : cases) {
        ScreenState s = fixture();
        s.cursor_column = c.col;
        s.cursor_line = c.line;
        move_cursor(s, c.dx, c.dy, key_press(AppKeyCode::plain(Kind::Right)));
        EXPECT_EQ(std::make_pair(s.cursor_column, s.cursor_line), std::make_pair(c.col_after, c.line_after))
            << c.col << "," << c.line << " by " << c.dx << "," << c.dy;
    }
}

TEST(FieldEditing, AMouseClickInOneColumnLeavesNoSelection) {
    // The terminal's cells count from 0: cell 3 is column 4.
    ScreenState s = fixture();
    handle_mouse(s, MouseRecord{MouseRecord::Kind::Down, MouseButton::Left, 3, 1, {}});
    handle_mouse(s, MouseRecord{MouseRecord::Kind::Drag, MouseButton::Left, 3, 5, {}});
    handle_mouse(s, MouseRecord{MouseRecord::Kind::Up, MouseButton::Left, 3, 5, {}});
    EXPECT_FALSE(s.selection_start);
    EXPECT_EQ(std::make_pair(s.cursor_column, s.cursor_line), std::make_pair(std::uint16_t(4), std::uint16_t(2)));
    handle_mouse(s, MouseRecord{MouseRecord::Kind::Down, MouseButton::Left, 3, 1, {}});
    handle_mouse(s, MouseRecord{MouseRecord::Kind::Drag, MouseButton::Left, 8, 5, {}});
    handle_mouse(s, MouseRecord{MouseRecord::Kind::Up, MouseButton::Left, 8, 5, {}});
    EXPECT_EQ(s.selection_end, (Position{9, 6}));
}

TEST(FieldEditing, CtrlChordsTypeNothingAndFunctionKeysUpToF24SubmitTheScreen) {
    for (char32_t letter : {U'r', U'x', U'k', U'z', U's', U'u', U'b'}) {
        ScreenState s = fixture("abcde");
        const KeyEffects e = handle_input(s, key_press(AppKeyCode::chr(letter), M::CONTROL));
        EXPECT_EQ(text_of(s, "a"), "abcde") << static_cast<char>(letter);
        EXPECT_TRUE(e.sends.empty()) << static_cast<char>(letter);
        EXPECT_EQ(s.cursor_column, 10);
    }
    for (std::uint8_t n : {13, 20, 24}) {
        ScreenState s = fixture();
        const KeyEffects e = handle_input(s, key_press(AppKeyCode::function(n)));
        ASSERT_EQ(e.sends.size(), 1u);
        const auto* fetch = std::get_if<AppEvent::Fetch>(&e.sends[0].value);
        ASSERT_TRUE(fetch);
        EXPECT_EQ(key_word(fetch->key), "F" + std::to_string(n));
    }
}

TEST(Paste, TextFlowsOverTheFieldsOfALineAndOn) {
    const struct {
        std::string_view name;
        std::string_view text;
        std::string_view a, b, c, d, e, p;
    } cases[] = {
        // Eight letters: five into a, the bypass field b is skipped, three into c.
        {"across a line", "ABCDEFGH", "ABCDE", "   ", "FGH", "     ", "  ", "    "},
        {"two lines", "ab\r\ncd\n", "ab   ", "   ", "   ", "cd   ", "  ", "    "},
        {"a long line goes on below", "ABCDEFGHIJKL", "ABCDE", "   ", "FGH", "IJKL ", "  ", "    "},
        // The non-display field on line 7 takes nothing.
        {"past the lines of fields", "a\nb\nsecret", "a    ", "   ", "   ", "b    ", "  ", "    "},
    };
    for (const auto& c : cases) {
        ScreenState s = fixture();
        paste_text(s, c.text);
        EXPECT_EQ(text_of(s, "a"), c.a) << c.name;
        EXPECT_EQ(text_of(s, "b"), c.b) << c.name;
        EXPECT_EQ(text_of(s, "c"), c.c) << c.name;
        EXPECT_EQ(text_of(s, "d"), c.d) << c.name;
        EXPECT_EQ(text_of(s, "e"), c.e) << c.name;
        EXPECT_EQ(text_of(s, "p"), c.p) << c.name;
        EXPECT_EQ(s.cursor_column, 10) << c.name;
    }
}

}  // namespace
}  // namespace brenvik
