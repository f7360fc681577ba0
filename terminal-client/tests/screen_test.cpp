// Field format words, segments, the attribute tables, one drawn frame, the
// frame writer's output and screens the service gets wrong.
#include "terminal-client/src/protocol.hpp"
#include "terminal-client/src/screen.hpp"
#include "terminal-client/src/terminal.hpp"

#include "base/json/reader.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace brenvik {
namespace {

namespace fp = field_property;

// Only the screen document is set here, everything else keeps its default, and the fields appear
// once draw_screen has run. The parser throws on bad JSON, so a slip in a literal fails the test
// instead of giving an empty screen.
ScreenState state_of(std::string_view json_text) {
    ScreenState s;
    s.screen = boost::json::parse(json_text);
    return s;
}

// Both ends are included and count from 0, while col and lin in the JSON count from 1: column 10
// is x 9. The range must lie inside the grid, because the result of at() is dereferenced as it
// comes.
std::string row_text(const Grid& g, int y, int x0, int x1) {
    std::u32string t;
    for (int x = x0; x <= x1; ++x) t.push_back(g.at(x, y)->symbol);
    return utf8_of(t);
}

TEST(FieldFormatWord, DecodesToProperties) {
    // Words are hexadecimal with an optional lower-case 0x. An upper-case 0X, no digits, other
    // letters or a value past 32 bits (100000000) give 0, which also lacks kFormatWord. Bypass is
    // expected from 6000 as well as from 4600. The row for -1 takes its expected value from the
    // loop below, not from its second column.
    const struct {
        std::string_view ffw;
        std::uint32_t properties;
    } cases[] = {
        {"0x4000", fp::kFormatWord}, {"6000", fp::kFormatWord | fp::kBypass}, {"0X4000", 0}, {"4600", fp::kFormatWord | fp::kBypass},
        {"4080", fp::kFormatWord | fp::kAutoEnter}, {"4060", fp::kFormatWord | fp::kFieldExitRequired | fp::kMonocase},
        {"4008", fp::kFormatWord | fp::kMandatoryEnter}, {"", 0}, {"0x", 0}, {"zz", 0}, {"100000000", 0}, {"-1", 0xF003},
    };
    for (const auto& c : cases) {
        // 4000 and 6000 start with the bits 01, but -1 starts with 11, so kFormatWord is the one
        // property expected to be absent there.
        const std::uint32_t got = decode_field_format_word(c.ffw);
        // -1 sets every bit: all properties.
        const std::uint32_t want = c.ffw == "-1" ? (fp::kFormatWord | fp::kBypass | fp::kAutoEnter | fp::kFieldExitRequired |
                                                    fp::kMonocase | fp::kMandatoryEnter) & ~fp::kFormatWord
                                                 : c.properties;
        EXPECT_EQ(got, want) << c.ffw;
    }
}

TEST(FieldFormatWord, SegmentsWrapAtTheScreenWidth) {
    FieldRecord f;
    f.column = 75;
    f.line = 3;
    f.length = 10;
    f.width = 80;
    EXPECT_EQ(field_segments(f), (std::vector<Segment>{{75, 3, 6}, {1, 4, 4}}));
    f.width = 0;  // no width: no endless list
    EXPECT_LE(field_segments(f).size(), 2u);
}

TEST(AttributeTables, ColoursAndModifiers) {
    using namespace colour;
    EXPECT_EQ(text_look("22").fg, kWhite);
    EXPECT_EQ(text_look("2B").bg, kRed);
    // Styles are compared whole, so 2B must blink and carry no other modifier.
    EXPECT_EQ(text_look("2B").style, cell_style::kSlowBlink);
    EXPECT_EQ(text_look("31").style, cell_style::kUnderlined);
    // A code outside the table and one that is too short both fall back to green instead of
    // failing.
    EXPECT_EQ(text_look("99").fg, kGreen);
    EXPECT_EQ(text_look("2").fg, kGreen);
    // The second argument picks between two looks for the same code. With true, 24 gets a white
    // background and 2A loses its blink; with false, 24 has no background and 2A blinks.
    EXPECT_EQ(field_look("26", true).fg, kGreen);
    EXPECT_EQ(field_look("26", false).fg, kWhite);
    EXPECT_EQ(field_look("24", true).bg, kWhite);
    EXPECT_FALSE(field_look("24", false).bg);
    EXPECT_EQ(field_look("2A", true).style, 0);
    EXPECT_EQ(field_look("2A", false).style, cell_style::kSlowBlink);
    EXPECT_EQ(field_look("22", true).bg, kBlack);
}

TEST(Drawing, PlacesTextsFieldsLabelsAndTheIndicator) {
    ScreenState s = state_of(R"({"width":80,"height":24,"errLin":24,"csrCol":12,"csrLin":5,
        "output":[{"dta":"Hello","atr":"22","col":10,"lin":2,"off":2},{"dta":"Hidden","atr":"27","col":1,"lin":3}],
        "input":[{"id":"a","dta":"AB","col":10,"lin":5,"len":5,"atr":"24"},
                 {"id":"pw","dta":"xy","col":10,"lin":6,"len":4,"atr":"27"}],
        "keys":[{"id":"F3","text":"Exit","col":2,"lin":23,"len":7}],"settings":{"showOptionSeparator":"="},
        "message":[{"text":"Done."}],"focus":2})");
    // The grid is wider than the 80-column screen on purpose: only then can the test tell the
    // screen's right edge from the grid's.
    Grid g(132, 27);
    (void)draw_screen(s, g);
    // Line 1, column 1 is the grid's first cell: row_text counts from 0.
    EXPECT_EQ(row_text(g, 1, 11, 15), "Hello");
    // The offset adds to the column: col 10 with off 2 starts at x 11, and lin 2 is y 1.
    EXPECT_EQ(g.at(11, 1)->fg, colour::kWhite);
    EXPECT_EQ(row_text(g, 2, 0, 5), "      ");
    ASSERT_EQ(s.fields.size(), 2u);
    // The text is filled with blanks up to the field's length, here from two characters to five.
    EXPECT_EQ(utf8_of(s.fields[0].text), "AB   ");
    EXPECT_EQ(row_text(g, 5, 9, 12), "    ");  // non-display field
    // The label is the key's id, the separator from the settings and the text, starting at x 1 for
    // col 2.
    EXPECT_EQ(row_text(g, 22, 1, 7), "F3=Exit");
    EXPECT_EQ(row_text(g, 23, 0, 4), "Done.");
    // The indicator shows the focused field's position at once, and ends
    // in column `width`.
    EXPECT_EQ(std::make_pair(s.cursor_column, s.cursor_line), std::make_pair(std::uint16_t(10), std::uint16_t(6)));
    // Line comes before column. The four characters take x 76 to 79, and the next cell, outside
    // the screen, must stay blank.
    EXPECT_EQ(row_text(g, 23, 76, 79), "6/10");
    EXPECT_EQ(row_text(g, 23, 80, 80), " ");
    // The session's own indicators stand before it: a long wait, keys
    // waiting, or keys refused.
    s.indicator = "In progress 0:05";
    s.keys_waiting = 2;
    (void)draw_screen(s, g);
    EXPECT_EQ(row_text(g, 23, 41, 79), "In progress 0:05  Keys waiting: 2  6/10");
    // keys_waiting is still 2, yet the refusal takes the place of the waiting count rather than
    // standing beside it.
    s.keys_refused = 1;
    (void)draw_screen(s, g);
    EXPECT_EQ(row_text(g, 23, 30, 79), "In progress 0:05  Type-ahead full: 1 refused  6/10");
}

TEST(Drawing, AScreenFitsATerminalOfItsSizeAndASmallerOneSaysSo) {
    // Two exact fits, then one column too few and one row too few, so each dimension is tried at
    // its limit.
    const struct {
        int width, height;
        std::uint16_t columns, rows;
        bool fits;
    } cases[] = {{80, 24, 80, 24, true}, {132, 27, 132, 27, true}, {80, 24, 79, 24, false}, {80, 24, 80, 23, false}};
    for (const auto& c : cases) {
        // Z sits in the last column of the row above the message line, so a fit that loses the
        // right edge or a bottom row shows up.
        ScreenState s = state_of(fmt::format(R"({{"width":{0},"height":{1},"errLin":{1},
            "output":[{{"dta":"TOP","atr":"22","col":1,"lin":1}},{{"dta":"Z","atr":"22","col":{0},"lin":{2}}}],
            "message":[{{"text":"Password not correct."}}]}})",
                                             c.width, c.height, c.height - 1));
        // The JSON names no cursor and no field, so the position is set by hand; the indicator's
        // 1/1 comes from it.
        s.cursor_column = s.cursor_line = 1;
        Grid g(c.columns, c.rows);
        (void)draw_screen(s, g);
        // The grid's last row serves both outcomes: message and indicator when the screen fits,
        // the size notice when it does not.
        const std::string last = row_text(g, c.rows - 1, 0, c.columns - 1);
        if (c.fits) {
            EXPECT_EQ(row_text(g, 0, 0, 2), "TOP") << c.columns;
            EXPECT_EQ(row_text(g, c.height - 2, c.width - 1, c.width - 1), "Z") << c.columns;
            EXPECT_TRUE(last.starts_with("Password not correct.")) << last;
            EXPECT_TRUE(last.ends_with(" 1/1")) << last;
        } else {
            EXPECT_TRUE(last.starts_with(fmt::format("The screen needs {}x{}; this terminal is {}x{}", c.width, c.height,
                                                     c.columns, c.rows)))
                << last;
        }
    }
}

TEST(Drawing, CopyTakesTheSelectionAndTurnsBarsIntoBlanks) {
    ScreenState s = state_of(R"({"width":80,"height":24,"errLin":24,
        "output":[{"dta":"a|b","atr":"20","col":1,"lin":1},{"dta":"cde","atr":"20","col":1,"lin":2}]})");
    s.selection_start = Position{1, 1};
    s.selection_end = Position{3, 2};
    s.copy_request = true;
    Grid g(80, 25);
    // The draw itself serves the copy request and returns the text. Rows are joined by a line feed
    // with none at the end, and the same call clears the selection's start.
    EXPECT_EQ(draw_screen(s, g), std::optional<std::string>("a b\ncde"));
    EXPECT_FALSE(s.selection_start);
}

TEST(Drawing, MalformedScreensDrawWithoutFailing) {
    // All of these parse as JSON; what is wrong is their shape: mistyped members, numbers out of
    // range, missing members, a root that is no object. The test expects no result, only that
    // nothing throws or crashes.
    const char* screens[] = {
        R"({"width":-5,"height":"x","errLin":2.5,"input":[{"dta":12345,"col":1,"lin":1,"len":3},{"id":7}]})",
        R"({"input":[{"id":"a","col":-3,"lin":99999,"len":70000}],"output":[{"dta":"x"}],"keys":[{"id":"F3"}]})",
        R"({"width":80,"errLin":1e300,"csrCol":-1,"focus":1.5,"message":[3],"keys":[{"id":"F3","text":"x","col":1,"lin":1}]})",
        R"({"width":0,"input":[{"id":"a","col":1,"lin":1,"len":65535,"ffw":"0x"}],"output":{}})",
        R"([1,2,3])",
        R"("text")",
    };
    // The second draw runs on the state the first one left behind, and the reply functions then
    // work on that same state.
    for (const char* text : screens) {
        ScreenState s = state_of(text);
        Grid g(40, 10);
        (void)draw_screen(s, g);
        (void)draw_screen(s, g);
        (void)changed_fields(s);
        (void)masked_reply(s.screen, "sid");
    }
}

TEST(FrameWriter, WritesOnlyWhatChanged) {
    ScreenState s = state_of(R"({"width":80,"height":24,"errLin":24,"output":[{"dta":"Menu","atr":"22","col":3,"lin":1}],
        "input":[{"id":"cmd","col":7,"lin":20,"len":10,"atr":"24"}]})");
    Grid g(132, 27);
    FrameWriter w(ColourDepth::TrueColour);
    (void)draw_screen(s, g);
    const std::string first = w.frame(g);
    EXPECT_NE(first.find("Menu"), std::string::npos);
    EXPECT_NE(first.find("38;2;245;245;245"), std::string::npos);
    (void)draw_screen(s, g);
    // The writer remembers the frame it wrote last, so drawing an unchanged state again must give
    // no bytes at all.
    EXPECT_EQ(w.frame(g), "");
    // The edit goes straight into the field built by the first draw. It reaches the output only
    // because later draws keep that text instead of rebuilding it from the JSON.
    s.fields[0].text[0] = U'x';
    (void)draw_screen(s, g);
    const std::string typed = w.frame(g);
    EXPECT_NE(typed.find('x'), std::string::npos);
    // The bound leaves room for a cursor move, colours and one character, but not for a rewritten
    // row of 80 cells.
    EXPECT_LT(typed.size(), 40u);
    // A new writer has no earlier frame, so it writes the whole grid and its colours with it.
    FrameWriter palette(ColourDepth::Palette256);
    EXPECT_NE(palette.frame(g).find("38;5;"), std::string::npos);
    // Indexes come from the 6x6x6 colour cube, 16 + 36r + 6g + b with levels 0 to 5: full green is
    // 16 + 30 = 46 and black is 16, not one of the first sixteen entries.
    EXPECT_EQ(palette_index(colour::kGreen), 46);
    EXPECT_EQ(palette_index(Rgb{0, 0, 0}), 16);
}

}  // namespace
}  // namespace brenvik
