/*
 * Checks the JSON reader and writers by the exact text they produce. Most tests read a text, write
 * the value back and compare the result, or the error message, with a literal. Two tests generate
 * their input: one mixes string pieces at shifting offsets, the other sends doubles through a
 * Python process and compares digits. The remaining tests look at the parsed value itself, for its
 * kind, its repeated names or the depth it may have.
 */
#include "product-mcp/src/json/value.hpp"

#include "base/testing/python.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <unistd.h>

namespace {

using mcp::json::Value;

// Folds both outcomes into one string, so a table row can expect a value or an error in the same
// column.
std::string round_trip(std::string_view text) {
    auto v = mcp::json::read(text);
    if (!v) return "ERROR " + v.error();
    return mcp::json::write_compact(*v);
}

TEST(JsonValue, NumberKindsAndTextForms) {
    // A fraction, an exponent or a size past 64 bits makes a double: 18446744073709551615 is 2^64
    // - 1 and stays an integer, one more prints as 1.8446744073709552e19. "-0" becomes a double
    // because an integer would lose the sign. Doubles keep a ".0" up to 1e15 and switch to an
    // exponent at 1e16, and at 1e-6 on the small side. Error columns count from 1, so "{} {}"
    // fails at its second opening brace, column 4.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"1.0", "1.0"},
        {"1e2", "100.0"},
        {"1E-7", "1e-7"},
        {"-0", "-0.0"},
        {"10000000000000000000000", "1e22"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e19"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"1e15", "1000000000000000.0"},
        {"1e16", "1e16"},
        {"0.001234", "0.001234"},
        {"0.00001", "0.00001"},
        {"0.000001", "1e-6"},
        {"12.34", "12.34"},
        {"1.5e-7", "1.5e-7"},
        {"1.2345e300", "1.2345e300"},
        {"\"\\u001f\\u00e9/\\u007f\"", "\"\\u001fé/\x7f\""},
        {"\"\\b\\t\\n\\f\\r\\\"\\\\\"", "\"\\b\\t\\n\\f\\r\\\"\\\\\""},
        {"{\"z\":1,\"a\":2}", "{\"a\":2,\"z\":1}"},
        {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
        {"\n\n [ ] \r\n", "[]"},
        {"1e400", "ERROR number out of range at line 1 column 5"},
        {"", "ERROR EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF{}", "ERROR expected value at line 1 column 1"},
        {"{} {}", "ERROR trailing characters at line 1 column 4"},
        {"[1,]", "ERROR expected value at line 1 column 4"},
    };
    for (const auto& c : cases) EXPECT_EQ(round_trip(c.in), c.out) << c.in;
}

// Strings of every kind of byte, begun at every place of a sixteen-byte
// block, short and past a kilobyte (plain runs are copied a block at a
// time): each byte written as the escapes below say, a whole UTF-8 sequence
// as it is, any other byte from 0x80 as U+FFFD, and what is written reads
// back as the text (its bytes that are not UTF-8 replaced).
TEST(JsonValue, StringsAreEscapedAtEveryPlaceOfABlock) {
    // Each pair is the raw input and its expected text inside the quotes. The first two entries
    // have to stay the plain ones, because the loop below draws from them two times in three. No
    // piece ends in an unfinished UTF-8 sequence; one that did could join with the next piece and
    // break the simple concatenation of expected texts. The NUL is built by length since a literal
    // "\0" would give an empty string.
    const std::pair<std::string, std::string> pieces[] = {
        {"a", "a"}, {"plain text ", "plain text "}, {"\"", "\\\""}, {"\\", "\\\\"}, {"\b", "\\b"}, {"\t", "\\t"},
        {"\n", "\\n"}, {"\f", "\\f"}, {"\r", "\\r"}, {std::string(1, '\0'), "\\u0000"}, {"\x01", "\\u0001"},
        {"\x1f", "\\u001f"}, {"\x7f", "\x7f"}, {"/", "/"}, {"\xC3\xA9", "\xC3\xA9"}, {"\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, {"\x80", "\xEF\xBF\xBD"}, {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, {"\xFF", "\xEF\xBF\xBD"},
    };
    // A fixed seed repeats the same texts on each run, so the round number printed on failure is
    // enough to find the case again.
    std::mt19937 random(11);
    std::string text, written;
    for (int round = 0; round < 2000; ++round) {
        std::string expected = "\"";
        // Most texts short, some long.
        const std::size_t pad = round % 16 + (round % 50 == 0 ? 1010 : 0);
        // The pad moves the first piece through offsets 0 to 15. Every fiftieth round adds 1010
        // bytes: round 50 pads 50 % 16 + 1010 = 1012, so its pieces can run across the kilobyte
        // mark.
        text.assign(pad, 'p');
        expected.append(pad, 'p');
        bool utf8 = true;
        const std::size_t count = random() % 40;
        for (std::size_t k = 0; k < count; ++k) {
            // Plain text often, so that blocks of every mix come up.
            const auto& [in, out] = pieces[random() % 3 == 0 ? random() % std::size(pieces) : random() % 2];
            text += in;
            expected += out;
            // Turns false for good once a piece is expected to yield U+FFFD. This works because no
            // piece has U+FFFD as its own input.
            utf8 = utf8 && out.find("\xEF\xBF\xBD") == std::string::npos;
        }
        expected += '"';
        // The buffer is shared by all rounds, so the previous round's text has to go before the
        // comparison.
        written.clear();
        mcp::json::append_string(written, text);
        ASSERT_EQ(written, expected) << round;
        auto again = mcp::json::read(written);
        ASSERT_TRUE(again) << again.error();
        ASSERT_TRUE(again->is_string());
        // A text with replaced bytes reads back different from the original, so only texts that
        // were valid UTF-8 are compared.
        if (utf8) {
            EXPECT_EQ(again->as_string(), text);
        }
    }
    // A long plain run with a sequence in it.
    text = std::string(1023, 'q') + "\xE2\x82\xAC" + std::string(20, 'r');
    // The three-byte sequence sits at offsets 1023 to 1025, across the kilobyte mark, and must
    // come out whole.
    written.clear();
    mcp::json::append_string(written, text);
    EXPECT_EQ(written, "\"" + text + "\"");
}

TEST(JsonValue, KindsAreKeptApart) {
    auto a = mcp::json::read("[1, 1.0, -1, \"1\"]");
    ASSERT_TRUE(a.has_value());
    const auto& arr = a->as_array();
    EXPECT_EQ(arr[0].kind(), mcp::json::Kind::Unsigned);
    EXPECT_EQ(arr[1].kind(), mcp::json::Kind::Double);
    EXPECT_EQ(arr[2].kind(), mcp::json::Kind::Signed);
    // Equality looks at the kind as well as the amount: 1 and 1.0 differ.
    EXPECT_NE(arr[0], arr[1]);
    EXPECT_NE(arr[0], arr[3]);
    // Value(1) is built from a signed int yet equals the 1 that was read as Unsigned, so a
    // non-negative integer compares alike whichever way it was made.
    EXPECT_EQ(arr[0], Value(1));
}

TEST(JsonValue, RepeatedNamesKeepTheLastAndAreRemembered) {
    auto v = mcp::json::read(R"({"b":{"x":1,"x":[2],"y":0},"a":1,"b":{"x":3}})");
    ASSERT_TRUE(v.has_value());
    const auto& o = v->as_object();
    EXPECT_TRUE(o.is_repeated("b"));
    EXPECT_FALSE(o.is_repeated("a"));
    // The later "b" replaces the earlier one whole. Nothing is merged, so "y" from the first
    // object is gone.
    EXPECT_EQ(mcp::json::write_compact(*v), R"({"a":1,"b":{"x":3}})");
}

TEST(JsonValue, NestingLimit) {
    // 127 open arrays are the deepest accepted text, and one more is refused.
    std::string ok = std::string(127, '[') + std::string(127, ']');
    std::string deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(mcp::json::read(ok).has_value());
    auto r = mcp::json::read(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("recursion limit exceeded at line 1")) << r.error();
}

TEST(JsonValue, PrettyText) {
    auto v = mcp::json::read(R"({"b":[1,{}],"a":"x","c":[]})");
    ASSERT_TRUE(v.has_value());
    // Empty arrays and objects stay on one line even in the indented form.
    EXPECT_EQ(mcp::json::write_pretty(*v), "{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    {}\n  ],\n  \"c\": []\n}");
    EXPECT_EQ(mcp::json::write_pretty(Value(nullptr)), "null");
}

// The shortest form must hold the same digits Python's repr chooses: both are
// the shortest text that reads back to the same double.
TEST(JsonValue, ShortestFloatsAgreeWithPythonRepr) {
    if (std::system((base::testing::python3() + " -c 1 >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "python3 is not installed";
    std::mt19937_64 rng(20261218);
    std::vector<double> values = {0.1, 1.0 / 3, 5e-324, 1.7976931348623157e308, 123456789012345680.0, 1e-5, 9.999e15};
    for (int i = 0; i < 400; ++i) {
        // Random bit patterns cover the whole exponent range, including infinities and NaNs, which
        // are dropped because they have no decimal digits to compare.
        std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (std::isfinite(d)) values.push_back(d);
        // Adds numbers of everyday size: an integer below a million times a power of two from
        // 2^-40 to 2^39.
        values.push_back(std::ldexp(static_cast<double>(rng() % 1000000), static_cast<int>(rng() % 80) - 40));
    }
    const auto dir = std::filesystem::temp_directory_path() / ("mcp_floats_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        // The inner scope closes the file, so all lines are flushed before Python opens it.
        std::ofstream in(dir / "in.txt");
        in.precision(17);
        // Hexadecimal floats are exact, so Python starts from the same bits and not from a rounded
        // decimal.
        for (double d : values) in << std::hexfloat << d << "\n";
    }
    const std::string cmd = base::testing::python3() +
                            " -c \"import sys\nfor l in open(sys.argv[1]): print(repr(float.fromhex(l.strip())))\" " +
                            (dir / "in.txt").string() + " > " + (dir / "out.txt").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream out(dir / "out.txt");
    // Python writes 1e+16 and 1e-05 where we write 1e16 and 1e-5: compare
    // sign, digits and exponent.
    auto canonical = [](std::string s) {
        bool neg = !s.empty() && s[0] == '-';
        if (neg) s.erase(0, 1);
        std::string mant = s, exp = "0";
        if (auto e = s.find('e'); e != std::string::npos) {
            mant = s.substr(0, e);
            // Going through an integer drops the plus sign and leading zeros: "+16" becomes 16 and
            // "-05" becomes -5.
            exp = std::to_string(std::stoi(s.substr(e + 1)));
        }
        auto dot = mant.find('.');
        std::string intpart = dot == std::string::npos ? mant : mant.substr(0, dot);
        std::string frac = dot == std::string::npos ? "" : mant.substr(dot + 1);
        // Places the decimal point relative to the first digit, as if the number were 0.digits
        // times ten to e10. "0.00001" starts at 1 and loses five leading zeros, giving "1E-4";
        // Python's "1e-05" gives -5 + 1, also "1E-4". Trailing zeros can go without touching e10.
        int e10 = std::stoi(exp) + static_cast<int>(intpart.size());
        std::string digits = intpart + frac;
        while (!digits.empty() && digits[0] == '0') {
            digits.erase(0, 1);
            --e10;
        }
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        return std::string(neg ? "-" : "") + digits + "E" + std::to_string(e10);
    };
    std::string line;
    for (double d : values) {
        ASSERT_TRUE(std::getline(out, line));
        std::string ours;
        mcp::json::append_double(ours, d);
        EXPECT_EQ(canonical(ours), canonical(line)) << ours << " vs " << line;
        // Matching digits alone would not show that the text parses, so it is also read back and
        // must give the identical double.
        EXPECT_EQ(std::strtod(ours.c_str(), nullptr), d);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
