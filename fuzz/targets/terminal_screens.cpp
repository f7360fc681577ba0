// Screen replies of the web terminal service as the terminal client reads
// them (terminal-client): the reply drawn into a grid twice, its fields
// built, edited by every editing key, tabbed through, pasted into, the
// cursor and the selection moved and the form of a request made; the input
// bytes also go through the terminal input decoder in two halves. Field
// texts keep their lengths through every edit, and a frame drawn again
// from an unchanged state writes nothing.

#include "terminal-client/src/editing.hpp"
#include "terminal-client/src/keys.hpp"
#include "terminal-client/src/protocol.hpp"
#include "terminal-client/src/screen.hpp"
#include "terminal-client/src/terminal.hpp"
#include "base/json/reader.hpp"
#include "fuzz/support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using brenvik::AppKeyCode;
    using Kind = brenvik::AppKeyCode::Kind;
    const std::string_view text = fuzz::as_text(data, size);
    {
        brenvik::InputDecoder decoder;
        (void)decoder.feed(text.substr(0, size / 2));
        (void)decoder.feed(text.substr(size / 2));
        (void)decoder.flush_pending();
    }
    auto reply = base::json::read(text, base::json::ReadOptions{std::size_t(1) << 20, 64,
                                                                base::json::DuplicateKeys::KeepLast});
    if (!reply) return 0;
    brenvik::ScreenState state;
    state.screen = std::move(*reply);
    state.session_id = "S1";
    brenvik::Grid grid(132, 27);
    // The first frame builds the fields and may move the cursor to the
    // focus field; from the second on the state stands still.
    (void)brenvik::draw_screen(state, grid);
    (void)brenvik::draw_screen(state, grid);
    brenvik::FrameWriter writer(brenvik::ColourDepth::Palette256);
    (void)writer.frame(grid);
    (void)brenvik::draw_screen(state, grid);
    FUZZ_CHECK(writer.frame(grid).empty(), "an unchanged frame wrote bytes");
    std::vector<std::size_t> lengths;
    for (const auto& f : state.fields) lengths.push_back(f.text.size());
    const brenvik::AppKeyEvent keys[] = {
        brenvik::key_press(AppKeyCode::chr(U'x')),
        brenvik::key_press(AppKeyCode::plain(Kind::Insert)),
        brenvik::key_press(AppKeyCode::chr(U'\u00df')),
        brenvik::key_press(AppKeyCode::plain(Kind::Backspace)),
        brenvik::key_press(AppKeyCode::plain(Kind::Delete)),
        brenvik::key_press(AppKeyCode::plain(Kind::End)),
        brenvik::key_press(AppKeyCode::plain(Kind::Home)),
        brenvik::key_press(AppKeyCode::plain(Kind::End), brenvik::AppKeyModifiers::SHIFT),
        brenvik::key_press(AppKeyCode::plain(Kind::Tab)),
        brenvik::key_press(AppKeyCode::plain(Kind::BackTab)),
        brenvik::key_press(AppKeyCode::chr(U'a'), brenvik::AppKeyModifiers::CONTROL),
        brenvik::key_press(AppKeyCode::chr(U'c'), brenvik::AppKeyModifiers::CONTROL),
        brenvik::key_press(AppKeyCode::plain(Kind::Home), brenvik::AppKeyModifiers::CONTROL),
    };
    for (int round = 0; round < 3; ++round) {
        for (const auto& key : keys) (void)brenvik::handle_input(state, key);
        for (auto mods : {0, int(brenvik::AppKeyModifiers::CONTROL), int(brenvik::AppKeyModifiers::SHIFT)})
            for (auto [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}})
                brenvik::move_cursor(state, dx, dy, brenvik::key_press(AppKeyCode::plain(Kind::Right), static_cast<std::uint8_t>(mods)));
        brenvik::paste_text(state, "one two three\r\nfour\n\n  five  ");
        (void)brenvik::draw_screen(state, grid);
    }
    FUZZ_CHECK(state.fields.size() == lengths.size(), "the fields changed without a reply");
    for (std::size_t i = 0; i < lengths.size(); ++i)
        FUZZ_CHECK(state.fields[i].text.size() == lengths[i], "an edit changed a field's length");
    (void)brenvik::key_form(state, brenvik::key_press(AppKeyCode::plain(Kind::Enter)));
    (void)brenvik::masked_reply(state.screen, state.session_id);
    return 0;
}
