// The capture names and commands of a one-shot capture, and the reading of the
// exit status the wrapper writes.

#include "rudiv/src/capture/capture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace rudiv::capture;

// Copying char by char turns the "\xff" case into the byte 0xFF, which cannot start a UTF-8
// sequence.
std::vector<std::uint8_t> status_bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Capture, NamesAndCommandsCarryTheHexOfTheToken) {
    std::array<std::uint8_t, 16> token{};
    // The bytes run from 0xF0 to 0xFF, so the expected hex holds two lowercase digits for each
    // byte, in token order, with no separator.
    for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(0xF0 + i);
    const auto c = capture_from(token);
    const std::string hex = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
    EXPECT_EQ(c.variable, "ZEZUZ_CMD_" + hex);
    EXPECT_EQ(c.output_path, "/tmp/zezuz-output-" + hex + ".txt");
    EXPECT_EQ(c.status_path, "/tmp/zezuz-status-" + hex + ".txt");
    // CL doubles a quote inside a quoted value, so the two quotes in it''s become four, and the
    // blanks at both ends of the command are kept.
    EXPECT_EQ(
        add_env_var_command(c, " CALL PGM(X) PARM('it''s') "),
        "ADDENVVAR ENVVAR(ZEZUZ_CMD_" + hex + ") VALUE(' CALL PGM(X) PARM(''it''''s'') ') LEVEL(*JOB) REPLACE(*NO)");
    // The wrapper names the variable instead of embedding the command, so its own CL string needs
    // no doubled quotes. umask must precede the redirections that create the files, and rc=$? must
    // directly follow system, before another command replaces the status.
    EXPECT_EQ(qsh_wrapper_command(c), "QSH CMD('umask 077; export -s QIBM_CCSID=1208; system -i \"$ZEZUZ_CMD_" + hex +
                                          "\" > /tmp/zezuz-output-" + hex +
                                          ".txt 2>&1; rc=$?; printf \"%d\\n\" $rc > " + "/tmp/zezuz-status-" + hex +
                                          ".txt')");
    EXPECT_EQ(set_ccsid_command(c), "CHGATR OBJ('/tmp/zezuz-output-" + hex + ".txt') ATR(*CCSID) VALUE(1208)");
    EXPECT_EQ(remove_env_var_command(c), "RMVENVVAR ENVVAR(ZEZUZ_CMD_" + hex + ") LEVEL(*JOB)");

    auto drawn = new_capture();
    ASSERT_TRUE(drawn) << drawn.error();
    EXPECT_NE(drawn->variable, new_capture()->variable);
}

TEST(Capture, StatusIsADecimalNumberUpTo65535BetweenWhiteSpace) {
    struct Case {
        std::string_view text;
        std::expected<std::uint16_t, std::string> status;
    };
    // White space is trimmed first, including the Unicode blanks U+00A0 and U+3000, but the error
    // quotes the untrimmed text. A plus sign needs digits after it, and 65536 is one more than 16
    // bits hold.
    const Case cases[] = {
        {"0\n", 0},
        {"+7", 7},
        {" \t65535\r\n", 65535},
        {"\u00a0"
         "42\u3000",
         42},
        {"", std::unexpected("invalid captured command status \"\": cannot parse integer from empty string")},
        {" \n", std::unexpected("invalid captured command status \" \\n\": cannot parse integer from empty string")},
        {"-1", std::unexpected("invalid captured command status \"-1\": invalid digit found in string")},
        {"+", std::unexpected("invalid captured command status \"+\": invalid digit found in string")},
        {"1 2", std::unexpected("invalid captured command status \"1 2\": invalid digit found in string")},
        {"65536\n",
         std::unexpected("invalid captured command status \"65536\\n\": number too large to fit in target type")},
        {"99999999999999999999",
         std::unexpected(
             "invalid captured command status \"99999999999999999999\": number too large to fit in target type")},
        {"\xff",
         std::unexpected("captured command status is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0")},
    };
    // Comparing two std::expected values checks the number on success and the whole message on
    // failure.
    for (const auto& c : cases) EXPECT_EQ(parse_status(status_bytes(c.text)), c.status) << quoted(c.text);
}

}  // namespace
