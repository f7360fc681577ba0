#pragma once
// The screen as the session holds it (the last reply, its input fields with
// the user's edits, cursor, selection and marks) and one frame of it drawn
// into a grid of cells: protected texts, fields, key labels, the message
// line and the cursor indicator, coloured by the 5250 attribute tables.
// Pure code: the caller writes the grid to the terminal.

#include "terminal-client/src/text.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvik {

// Field properties decoded from the field format word.
namespace field_property {
inline constexpr std::uint32_t kFormatWord = 0x0001;
inline constexpr std::uint32_t kBypass = 0x0002;
inline constexpr std::uint32_t kAutoEnter = 0x1000;
inline constexpr std::uint32_t kFieldExitRequired = 0x2000;
inline constexpr std::uint32_t kMonocase = 0x4000;
inline constexpr std::uint32_t kMandatoryEnter = 0x8000;
}  // namespace field_property

struct FieldRecord {
    std::string id;
    std::u32string text;
    std::string ffw;
    std::string atr;
    std::uint32_t properties = 0;
    std::uint16_t column = 0;
    std::uint16_t line = 0;
    std::uint16_t length = 0;
    std::int16_t index = 0;
    std::uint16_t width = 0;

    bool bypass() const { return (properties & field_property::kBypass) != 0; }
    bool auto_enter() const { return (properties & field_property::kAutoEnter) != 0; }
    bool monocase() const { return (properties & field_property::kMonocase) != 0; }
};

struct Segment {
    std::uint16_t column;
    std::uint16_t line;
    std::uint16_t width;
    bool operator==(const Segment&) const = default;
};

using Position = std::pair<std::uint16_t, std::uint16_t>;  // column, line

// A PC command the service asked for, waiting for the user's answer.
struct PendingCommand {
    std::string command;
    bool wait = false;
};

// The session's screen state (the record's parts that the drawing, the key
// handling and the requests share; the connections live in the session).
struct ScreenState {
    std::string session_id;
    std::vector<FieldRecord> fields;
    boost::json::value screen = boost::json::object();
    std::optional<Position> selection_start;
    std::optional<Position> selection_end;
    std::uint16_t cursor_column = 0;
    std::uint16_t cursor_line = 0;
    std::uint16_t drawn_column = 0;
    std::uint16_t drawn_line = 0;
    bool insert_mode = false;
    bool ruler = false;
    bool fields_built = false;
    bool copy_request = false;
    // A command that waits for the user's yes or no, and a line of the
    // client's own shown on the message line instead of the host's.
    std::optional<PendingCommand> pending_command;
    std::string notice;
    // The session's own indicators on the message line, before the cursor's
    // position: a long wait for the host, keys waiting for a screen and keys
    // refused since the last request.
    std::string indicator;
    std::size_t keys_waiting = 0;
    std::size_t keys_refused = 0;
};

std::uint32_t decode_field_format_word(std::string_view ffw);
std::vector<Segment> field_segments(const FieldRecord& field);
bool is_non_display(std::string_view atr);

// The integer a reply member holds (a JSON integer, or a number with no
// fraction), none for anything else.
std::optional<std::int64_t> integer_member(const boost::json::value& screen, std::string_view key);

// Field records for the reply's `input` array; elements without a string
// id or integer col/lin/len are left out. Field text is bounded in all.
std::vector<FieldRecord> build_fields(const boost::json::value& screen);

// ---- The grid ----

struct Rgb {
    std::uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

namespace colour {
inline constexpr Rgb kGreen{0, 255, 0}, kWhite{245, 245, 245}, kBlack{0, 0, 0}, kRed{255, 64, 64},
    kTurquoise{70, 220, 255}, kYellow{255, 255, 0}, kPink{255, 0, 255}, kBlue{105, 145, 255},
    kSelectionBlue{30, 80, 200};
}

namespace cell_style {
inline constexpr std::uint8_t kBold = 1, kUnderlined = 2, kSlowBlink = 4;
}

struct Cell {
    char32_t symbol = U' ';
    std::optional<Rgb> fg;  // none: the terminal's default
    std::optional<Rgb> bg;
    std::uint8_t style = 0;
    bool operator==(const Cell&) const = default;
};

class Grid {
public:
    Grid(std::uint16_t columns, std::uint16_t rows) : columns_(columns), rows_(rows), cells_(std::size_t(columns) * rows) {}
    std::uint16_t columns() const { return columns_; }
    std::uint16_t rows() const { return rows_; }
    bool contains(int x, int y) const { return x >= 0 && y >= 0 && x < columns_ && y < rows_; }
    Cell* at(int x, int y) { return contains(x, y) ? &cells_[std::size_t(y) * columns_ + std::size_t(x)] : nullptr; }
    const Cell* at(int x, int y) const {
        return contains(x, y) ? &cells_[std::size_t(y) * columns_ + std::size_t(x)] : nullptr;
    }
    void clear() { std::fill(cells_.begin(), cells_.end(), Cell{}); }
    bool operator==(const Grid&) const = default;

private:
    std::uint16_t columns_;
    std::uint16_t rows_;
    std::vector<Cell> cells_;
};

// Colours and modifiers of an attribute: "–" in the tables is none.
struct Look {
    std::optional<Rgb> fg;
    std::optional<Rgb> bg;
    std::uint8_t style = 0;
};
Look text_look(std::string_view atr);
Look field_look(std::string_view atr, bool bypass);

// Takes a new reply's input fields and puts the cursor on its focused
// field, so that keys typed ahead edit the new screen before it is drawn.
void apply_screen(ScreenState& state);

// Draws one frame of `state` over the whole grid (line 1, column 1 of the
// screen in the grid's first cell); builds the field records when no
// reply's fields are taken yet. Returns the selection's text when a
// copy was asked for (the caller puts it on the clipboard).
std::optional<std::string> draw_screen(ScreenState& state, Grid& grid);

}  // namespace brenvik
