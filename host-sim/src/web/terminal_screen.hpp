#pragma once
// The web terminal service's screens: a 5250 screen as protected texts,
// input fields with their field format words, function-key labels and a
// message line, written as the JSON screen reply. Pure: no session, no I/O.

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostsim::web::terminal {

// Screen attributes (two hexadecimal digits).
inline constexpr std::string_view kGreen = "20";
inline constexpr std::string_view kWhite = "22";
inline constexpr std::string_view kGreenUnderline = "24";
inline constexpr std::string_view kNonDisplay = "27";
inline constexpr std::string_view kBlue = "3A";

// Field format word bits the service sets (the top two bits are 01).
inline constexpr std::uint16_t kFfw = 0x4000;
inline constexpr std::uint16_t kBypass = 0x2000;
inline constexpr std::uint16_t kAutoEnter = 0x0080;
inline constexpr std::uint16_t kFieldExitRequired = 0x0040;
inline constexpr std::uint16_t kMonocase = 0x0020;
inline constexpr std::uint16_t kMandatoryEnter = 0x0008;

struct ScreenText {
    std::string text;
    std::string atr;
    int col = 1;
    int lin = 1;
};

struct ScreenField {
    std::string id;
    std::string dta;
    std::uint16_t ffw = kFfw;
    std::string atr;
    int col = 1;
    int lin = 1;
    int len = 1;
    bool non_display() const { return atr == kNonDisplay; }
    bool bypass() const { return (ffw & kBypass) != 0; }
};

struct ScreenKey {
    std::string id;  // "F3"
    std::string text;
    int col = 1;
    int lin = 23;
};

struct Screen {
    int width = 80;
    int height = 24;
    int err_lin = 24;
    std::vector<ScreenText> output;
    std::vector<ScreenField> input;
    std::vector<ScreenKey> keys;
    std::vector<std::string> messages;  // the first is shown
    int csr_col = 1;
    int csr_lin = 1;
    int focus = 0;  // one-based index into input, 0: none
    const ScreenField* field(std::string_view id) const;
};

// The field format word as the service writes it: four hexadecimal digits.
std::string ffw_text(std::uint16_t ffw);

// The screen reply; `in_progress` marks an intermediate screen (status "-1").
boost::json::object screen_reply(const Screen& screen, bool in_progress);

// Malformed values a fault knob puts into a screen reply.
enum class Malformation { None, NegativeCursor, FractionalCursor, FieldWithoutId, NumberForText, MissingWidth };
std::optional<Malformation> malformation_named(std::string_view name);
void malform(boost::json::object& reply, Malformation malformation);

}  // namespace hostsim::web::terminal
