// Random JSON texts for tests of code that must give what reading and
// writing again give: objects with names out of order and given twice,
// white space between tokens, strings with every kind of escape (those a
// writer writes and those it never does), numbers in the forms a writer
// writes and in others that read as the same value, nested containers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base::testing {

class RandomJson {
public:
    struct Style {
        // White space between tokens, escapes no writer writes (\/ \u0041
        // \u00E9, upper-case hex), numbers in forms no writer writes (1.50,
        // 1E2, -0) or that only the slow way reads (19 digits). Names come
        // in any order and given twice either way.
        bool noisy = true;
        // Names with escapes (which a writer also writes with escapes, a
        // quote or a control byte in them).
        bool escaped_names = true;
        int max_depth = 4;
    };

    explicit RandomJson(std::uint64_t seed) : state_(seed) {}

    std::size_t next(std::size_t bound) {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::size_t>((state_ >> 33) % bound);
    }

    std::string value(const Style& style) { return value_at(style, 0); }

private:
    std::string blank(const Style& style) {
        if (!style.noisy || next(6) != 0) return "";
        static constexpr std::string_view kBlanks[] = {" ", "\n", "\t", "\r\n  "};
        return std::string(kBlanks[next(std::size(kBlanks))]);
    }

    // A string literal body: pieces a writer writes, and with `noisy` the
    // escapes it never writes for the same text.
    std::string body(const Style& style) {
        static constexpr std::string_view kWritten[] = {
            "a", "Zq", "text 1", "/", "caf\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x7F", "\\\"", "\\\\",
            "\\n", "\\r", "\\t", "\\b", "\\f", "\\u0000", "\\u0001", "\\u001f", "\\u000b", "0123456789abcdef0123"};
        static constexpr std::string_view kNoisy[] = {"\\/",     "\\u0041", "\\u00e9", "\\u00E9", "\\u001F",
                                                      "\\u000a", "\\u0022", "\\u005c", "\\ud83d\\ude00", "\\u0009"};
        std::string out;
        const std::size_t pieces = next(5);
        for (std::size_t k = 0; k < pieces; ++k) {
            if (style.noisy && next(4) == 0) out += kNoisy[next(std::size(kNoisy))];
            else out += kWritten[next(std::size(kWritten))];
        }
        return out;
    }

    std::string name(const Style& style) {
        static constexpr std::string_view kPlain[] = {"a", "b", "ab", "B", "z", "id", "caf\xC3\xA9", "", "a b"};
        static constexpr std::string_view kEscaped[] = {"\\u0061", "a\\\"b", "\\n", "\\\\", "\\/"};
        if (style.escaped_names && next(8) == 0) return "\"" + std::string(kEscaped[next(std::size(kEscaped))]) + "\"";
        return "\"" + std::string(kPlain[next(std::size(kPlain))]) + "\"";
    }

    std::string number(const Style& style) {
        static constexpr std::string_view kWritten[] = {"0",    "1",      "-7",     "42",     "123456789012345678",
                                                        "1.5",  "-0.25",  "100.0",  "0.1",    "1e+20",
                                                        "1e20", "0.0",    "-0.0",   "1e-07",  "0.00001",
                                                        "2.5e+300", "2.5e300", "1e-7", "3.0",  "-1.0e-5"};
        static constexpr std::string_view kNoisy[] = {"-0", "1.50", "1E2", "1e2", "1E+20", "0.10", "1.0e1", "12e-1", "-0e0",
                                                      "1234567890123456789"};
        if (style.noisy && next(3) == 0) return std::string(kNoisy[next(std::size(kNoisy))]);
        return std::string(kWritten[next(std::size(kWritten))]);
    }

    std::string value_at(const Style& style, int depth) {
        const std::size_t kinds = depth >= style.max_depth ? 4 : 6;
        switch (next(kinds)) {
            case 0: return "\"" + body(style) + "\"";
            case 1: return number(style);
            case 2: {
                static constexpr std::string_view kWords[] = {"true", "false", "null"};
                return std::string(kWords[next(3)]);
            }
            case 3: return number(style);
            case 4: {
                std::string out = "[" + blank(style);
                const std::size_t n = next(4);
                for (std::size_t k = 0; k < n; ++k) {
                    if (k > 0) out += "," + blank(style);
                    out += value_at(style, depth + 1) + blank(style);
                }
                return out + "]";
            }
            default: {
                std::string out = "{" + blank(style);
                const std::size_t n = next(5);
                for (std::size_t k = 0; k < n; ++k) {
                    if (k > 0) out += "," + blank(style);
                    out += name(style) + blank(style) + ":" + blank(style) + value_at(style, depth + 1) + blank(style);
                }
                return out + "}";
            }
        }
    }

    std::uint64_t state_;
};

}  // namespace base::testing
