// Key names, key words, debug texts and the terminal byte decoder.
#include "terminal-client/src/keys.hpp"
#include "terminal-client/src/protocol.hpp"

#include <gtest/gtest.h>

namespace brenvik {
namespace {

using Kind = AppKeyCode::Kind;
using M = AppKeyModifiers;

TEST(KeyNames, EveryCodeHasTheNameTheHostExpects) {
    const struct {
        AppKeyCode code;
        std::string_view name;
    } cases[] = {
        {AppKeyCode::chr(U' '), "Space"},           {AppKeyCode::chr(U'a'), "a"},
        {AppKeyCode::chr(U'7'), "7"},               {AppKeyCode::chr(U'\u00e9'), "\u00e9"},
        {AppKeyCode::plain(Kind::PageUp), "Page Up"}, {AppKeyCode::plain(Kind::BackTab), "Back Tab"},
        {AppKeyCode::plain(Kind::Delete), "Del"},   {AppKeyCode::plain(Kind::NumpadPlus), "FieldExit"},
        {AppKeyCode{Kind::NumpadDigit, 0, 4}, "Numpad 4"}, {AppKeyCode::plain(Kind::PrintScreen), "Print Screen"},
        {AppKeyCode::function(12), "F12"},          {AppKeyCode::function(24), "F24"},
        {AppKeyCode::plain(Kind::Enter), "Enter"},  {AppKeyCode::plain(Kind::Null), "Null"},
    };
    for (const auto& c : cases) EXPECT_EQ(key_name(c.code), c.name) << debug_text(c.code);
}

TEST(KeyNames, KeyWordsOfTheKeysThatSubmitTheScreen) {
    const struct {
        AppKeyEvent key;
        std::string_view word;
    } cases[] = {
        {key_press(AppKeyCode::plain(Kind::Esc)), "ATTN"},
        {key_press(AppKeyCode::plain(Kind::PageUp)), "ROLLDOWN"},
        {key_press(AppKeyCode::plain(Kind::PageDown)), "ROLLUP"},
        {key_press(AppKeyCode::function(1), M::SHIFT), "F13"},
        {key_press(AppKeyCode::function(12), M::SHIFT | M::CONTROL), "F24"},
        {key_press(AppKeyCode::function(3)), "F3"},
        {key_press(AppKeyCode::plain(Kind::Enter)), "ENTER"},
        {key_press(AppKeyCode::chr(U'a')), "A"},
    };
    for (const auto& c : cases) EXPECT_EQ(key_word(c.key), c.word) << debug_text(c.key);
}

TEST(KeyNames, DebugTextsOfEvents) {
    EXPECT_EQ(debug_text(AppEvent{AppEvent::MoveCursor{-1, 0, key_press(AppKeyCode::plain(Kind::Left))}}),
              "MoveCursor(-1, 0, AppKeyEvent { code: Left, kind: Press, modifiers: AppKeyModifiers(0x0) })");
    EXPECT_EQ(debug_text(AppEvent{AppEvent::Input{key_press(AppKeyCode::chr(U'a'), M::CONTROL)}}),
              "Input(AppKeyEvent { code: Char('a'), kind: Press, modifiers: AppKeyModifiers(CONTROL) })");
    EXPECT_EQ(debug_text(AppEvent{AppEvent::Fetch{key_press(AppKeyCode::function(5), M::SHIFT | M::ALT)}}),
              "Fetch(AppKeyEvent { code: F(5), kind: Press, modifiers: AppKeyModifiers(SHIFT | ALT) })");
    EXPECT_EQ(debug_text(AppEvent{AppEvent::Render{}}), "Render");
}

std::string decoded(std::string_view bytes, bool flush = true) {
    InputDecoder d;
    auto out = d.feed(bytes);
    if (flush)
        for (auto& e : d.flush_pending()) out.push_back(std::move(e));
    std::string text;
    for (const auto& e : out) {
        if (!text.empty()) text += " ";
        if (auto* k = std::get_if<TerminalKey>(&e)) text += debug_text(k->key.code) + "/" + debug_text(k->key.modifiers);
        else if (auto* m = std::get_if<TerminalMouse>(&e))
            text += "mouse" + std::to_string(static_cast<int>(m->mouse.kind)) + "@" + std::to_string(m->mouse.column) + "," +
                    std::to_string(m->mouse.row) + "/" + debug_text(m->mouse.modifiers);
        else text += "paste[" + std::get<TerminalPaste>(e).text + "]";
    }
    return text;
}

TEST(TerminalInput, SequencesDecodeToKeysMouseAndPaste) {
    const struct {
        std::string_view bytes;
        std::string_view events;
    } cases[] = {
        {"a\xc3\xa9", "Char('a')/AppKeyModifiers(0x0) Char('\xc3\xa9')/AppKeyModifiers(0x0)"},
        {"\r", "Enter/AppKeyModifiers(0x0)"},
        {"\x7f", "Backspace/AppKeyModifiers(0x0)"},
        {"\x11", "Char('q')/AppKeyModifiers(CONTROL)"},
        {"\x1b", "Esc/AppKeyModifiers(0x0)"},
        {"\x1b[A\x1b[D", "Up/AppKeyModifiers(0x0) Left/AppKeyModifiers(0x0)"},
        {"\x1b[1;5H", "Home/AppKeyModifiers(CONTROL)"},
        {"\x1b[1;2F", "End/AppKeyModifiers(SHIFT)"},
        {"\x1bOR", "F(3)/AppKeyModifiers(0x0)"},
        {"\x1b[15;2~", "F(5)/AppKeyModifiers(SHIFT)"},
        {"\x1b[24~", "F(12)/AppKeyModifiers(0x0)"},
        // The Linux console's F1 to F5, rxvt's F13 to F20.
        {"\x1b[[A\x1b[[E", "F(1)/AppKeyModifiers(0x0) F(5)/AppKeyModifiers(0x0)"},
        {"\x1b[25~\x1b[26~\x1b[28~\x1b[29~", "F(13)/AppKeyModifiers(0x0) F(14)/AppKeyModifiers(0x0) F(15)/AppKeyModifiers(0x0) F(16)/AppKeyModifiers(0x0)"},
        {"\x1b[31~\x1b[34~", "F(17)/AppKeyModifiers(0x0) F(20)/AppKeyModifiers(0x0)"},
        {"\x1b[5~\x1b[6~", "PageUp/AppKeyModifiers(0x0) PageDown/AppKeyModifiers(0x0)"},
        {"\x1b[2~\x1b[3~", "Insert/AppKeyModifiers(0x0) Delete/AppKeyModifiers(0x0)"},
        {"\x1b[Z", "BackTab/AppKeyModifiers(SHIFT)"},
        {"\x1bx", "Char('x')/AppKeyModifiers(ALT)"},
        {"\x1b[<0;11;6M\x1b[<32;14;7M\x1b[<0;14;7m", "mouse0@10,5/AppKeyModifiers(0x0) mouse2@13,6/AppKeyModifiers(0x0) mouse1@13,6/AppKeyModifiers(0x0)"},
        {"\x1b[<65;3;3M", "mouse4@2,2/AppKeyModifiers(0x0)"},
        {"\x1b[200~ab\r\ncd\x1b[201~x", "paste[ab\r\ncd] Char('x')/AppKeyModifiers(0x0)"},
        {"\x1b[99;99;99;99;99;99;99;99;99;99q", ""},  // unknown: dropped
    };
    for (const auto& c : cases) EXPECT_EQ(decoded(c.bytes), c.events) << c.events;
}

TEST(TerminalInput, ASequenceCutBetweenReadsWaitsForItsRest) {
    InputDecoder d;
    EXPECT_TRUE(d.feed("\x1b[1").empty());
    EXPECT_TRUE(d.waiting());
    auto out = d.feed("5~");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<TerminalKey>(out[0]).key.code, AppKeyCode::function(5));
    // A paste cut anywhere, its end marker too, comes out whole.
    EXPECT_TRUE(d.feed("\x1b[200~one\x1b[2").empty());
    out = d.feed("01~");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<TerminalPaste>(out[0]).text, "one");
}

TEST(TerminalInput, AnEndlessPasteIsBounded) {
    InputDecoder d;
    (void)d.feed("\x1b[200~");
    const std::string block(1 << 16, 'x');
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(d.feed(block).empty());
    auto out = d.feed("\x1b[201~");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<TerminalPaste>(out[0]).text.size(), kMaxPasteBytes);
}

}  // namespace
}  // namespace brenvik
