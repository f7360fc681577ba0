// A variable node's text: kept in the object up to 15 bytes and in a block
// of its own past that, it must read, copy, move, compare and be set like a
// string at every length and across that border, and the decoder must give
// the same nodes whichever form each text takes.

#include "zoredidaruv/src/debugger/protocol.hpp"
#include "zoredidaruv/tests/channel/payloads.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace node_text_test {
namespace {

namespace protocol = zoredidaruv::debugger::protocol;
using protocol::NodeText;
using P = channel_test::PayloadBuilder;

// A text of `length` bytes, different at every place and for every length.
std::string text_of(std::size_t length, char first = 'a') {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text.push_back(static_cast<char>(first + (i * 7 + length) % 26));
    return text;
}

void expect_reads_as(const NodeText& text, const std::string& expected) {
    EXPECT_EQ(text.size(), expected.size());
    EXPECT_EQ(text.empty(), expected.empty());
    EXPECT_EQ(text.view(), expected);
    EXPECT_EQ(std::string_view(text), expected);
    EXPECT_EQ(text.str(), expected);
    EXPECT_EQ(std::string(text.begin(), text.end()), expected);
    if (!expected.empty()) {
        EXPECT_EQ(text.front(), expected.front());
        EXPECT_EQ(text.back(), expected.back());
        EXPECT_EQ(text[expected.size() / 2], expected[expected.size() / 2]);
    }
}

constexpr std::size_t kLongest = 40;

TEST(NodeText, HoldsEveryLengthThroughCopiesAndMoves) {
    for (std::size_t length = 0; length <= kLongest; ++length) {
        SCOPED_TRACE("length " + std::to_string(length));
        const auto expected = text_of(length);
        const NodeText made(expected);
        expect_reads_as(made, expected);
        expect_reads_as(NodeText(expected.c_str()), expected);
        expect_reads_as(NodeText(std::string_view(expected)), expected);

        NodeText copied(made);
        expect_reads_as(copied, expected);
        expect_reads_as(made, expected);
        NodeText moved(std::move(copied));
        expect_reads_as(moved, expected);
        expect_reads_as(copied, "");  // NOLINT: a moved-from text is empty

        // Assigned over texts of every length, kept here or in a block.
        for (std::size_t before = 0; before <= kLongest; before += 3) {
            NodeText target(text_of(before, 'A'));
            target = made;
            expect_reads_as(target, expected);
            NodeText source(made);
            NodeText other(text_of(before, 'A'));
            other = std::move(source);
            expect_reads_as(other, expected);
            expect_reads_as(source, "");  // NOLINT
            NodeText from_view(text_of(before, 'A'));
            from_view = std::string_view(expected);
            expect_reads_as(from_view, expected);
            from_view = text_of(before, 'A');
            expect_reads_as(from_view, text_of(before, 'A'));
        }
        NodeText self(expected);
        self = self;  // NOLINT: assigned to itself
        expect_reads_as(self, expected);
        self = std::move(self);  // NOLINT
        expect_reads_as(self, expected);
    }
}

// Made where the memory held anything before (every byte 0xFF, which reads
// as a text in a block): no constructor may take that for a text of its own.
TEST(NodeText, IsMadeInMemoryThatHeldAnything) {
    alignas(NodeText) unsigned char storage[sizeof(NodeText)];
    for (std::size_t length = 0; length <= kLongest; ++length) {
        SCOPED_TRACE("length " + std::to_string(length));
        const auto expected = text_of(length);
        const NodeText source(expected);
        const std::vector<std::function<NodeText*(void*)>> makers = {
            [&](void* at) { return new (at) NodeText(expected); },
            [&](void* at) { return new (at) NodeText(expected.c_str()); },
            [&](void* at) { return new (at) NodeText(std::string_view(expected)); },
            [&](void* at) { return new (at) NodeText(source); },
            [&](void* at) { return new (at) NodeText(NodeText(source)); },
        };
        for (const auto& make : makers) {
            std::memset(storage, 0xFF, sizeof storage);
            NodeText* made = make(storage);
            expect_reads_as(*made, expected);
            made->~NodeText();
        }
        std::memset(storage, 0xFF, sizeof storage);
        auto* empty = new (storage) NodeText();
        expect_reads_as(*empty, "");
        empty->~NodeText();
    }
}

TEST(NodeText, IsSetFromPartsOfItself) {
    for (std::size_t length = 1; length <= kLongest; ++length) {
        for (std::size_t cut = 0; cut <= length; cut += 1) {
            SCOPED_TRACE("length " + std::to_string(length) + " cut " + std::to_string(cut));
            const auto expected = text_of(length);
            NodeText tail(expected);
            tail = tail.view().substr(cut);
            expect_reads_as(tail, expected.substr(cut));
            NodeText head(expected);
            head.assign(head.view().substr(0, cut));
            expect_reads_as(head, expected.substr(0, cut));
        }
    }
}

TEST(NodeText, GrowsClearsAndIsWrittenInPlace) {
    for (std::size_t length = 0; length <= kLongest; ++length) {
        SCOPED_TRACE("length " + std::to_string(length));
        const auto expected = text_of(length);
        NodeText grown(expected);
        grown += "xyz";
        expect_reads_as(grown, expected + "xyz");
        grown.clear();
        expect_reads_as(grown, "");

        // Room for `length` bytes, of which the fill writes all or part.
        for (const std::size_t written : {length, length / 2}) {
            for (const std::size_t before : {std::size_t{3}, std::size_t{30}}) {
                NodeText filled(text_of(before, 'A'));
                filled.overwrite(length, [&](char* out) {
                    std::memcpy(out, expected.data(), written);
                    return written;
                });
                expect_reads_as(filled, expected.substr(0, written));
            }
        }
        if (length <= NodeText::kInline) {
            char sixteen[16];
            std::memset(sixteen, '#', sizeof sixteen);
            std::memcpy(sixteen, expected.data(), length);
            for (const std::size_t before : {std::size_t{3}, std::size_t{30}}) {
                NodeText stored(text_of(before, 'A'));
                stored.set_short(sixteen, length);
                expect_reads_as(stored, expected);
            }
        }
    }
}

// The two-word comparison with a short text: equal exactly when the text
// is the given length's bytes, whatever either side holds past them, for a
// text kept in the object (made either way) or a short one in a block.
TEST(NodeText, ComparesWithShortTextsAsTwoWords) {
    for (std::size_t length = 0; length <= NodeText::kInline; ++length) {
        SCOPED_TRACE("length " + std::to_string(length));
        const auto expected = text_of(length);
        char sixteen[16];
        std::memset(sixteen, '#', sizeof sixteen);
        std::memcpy(sixteen, expected.data(), length);
        char stored_bytes[16];
        std::memset(stored_bytes, '%', sizeof stored_bytes);
        std::memcpy(stored_bytes, expected.data(), length);
        NodeText assigned(expected), stored, in_block;
        stored.set_short(stored_bytes, length);
        in_block.overwrite(NodeText::kInline + 5, [&](char* out) {
            std::memcpy(out, expected.data(), length);
            return length;
        });
        for (const NodeText* text : {&assigned, &stored, &in_block}) {
            EXPECT_TRUE(text->equals_short(sixteen, length));
            if (length > 0) {
                EXPECT_FALSE(text->equals_short(sixteen, length - 1));
            }
            if (length < NodeText::kInline) {
                EXPECT_FALSE(text->equals_short(sixteen, length + 1));
            }
            for (std::size_t at = 0; at < length; ++at) {
                char other[16];
                std::memcpy(other, sixteen, sizeof other);
                other[at] = static_cast<char>(other[at] ^ 0x20);
                EXPECT_FALSE(text->equals_short(other, length)) << "differing at " << at;
            }
        }
    }
    // A longer text never equals a short one.
    const NodeText long_text(text_of(20));
    char sixteen[16];
    std::memcpy(sixteen, text_of(20).data(), sizeof sixteen);
    for (std::size_t length = 0; length <= NodeText::kInline; ++length) EXPECT_FALSE(long_text.equals_short(sixteen, length));
}

TEST(NodeText, ComparesAsItsText) {
    std::vector<std::string> texts;
    for (std::size_t length = 0; length <= 20; ++length) texts.push_back(text_of(length));
    texts.push_back(text_of(15) + "a");
    texts.push_back(text_of(15) + "b");
    texts.push_back(text_of(14) + "z");
    for (const auto& a : texts) {
        for (const auto& b : texts) {
            const NodeText x(a), y(b);
            EXPECT_EQ(x == y, a == b);
            EXPECT_EQ(x == b, a == b);
            EXPECT_EQ(b == x, a == b);
            EXPECT_EQ(x == std::string_view(b), a == b);
            EXPECT_EQ(x == b.c_str(), a == b);
            EXPECT_EQ(x != y, a != b);
            EXPECT_EQ(x < y, a < b);
            EXPECT_EQ(x <=> std::string_view(b), a <=> b);
            EXPECT_EQ(a + y, a + b);
            EXPECT_EQ(x + b, a + b);
        }
    }
    std::ostringstream written;
    written << NodeText("ARR(1)") << '|' << NodeText(text_of(30));
    EXPECT_EQ(written.str(), "ARR(1)|" + text_of(30));
}

// A window of one element whose texts are of the given lengths; `last` (if
// given) replaces the bounds with a text that is not ASCII, so that the
// decoder reads the node again field by field over what it already wrote.
protocol::VariableNode decoded_window(const std::vector<std::size_t>& lengths, bool last_not_ascii) {
    const auto u16 = [](const std::string& text) { return std::u16string(text.begin(), text.end()); };
    P p;
    p.num(1).num(0).num(1);
    const std::u16string bounds = last_not_ascii ? u"1..\u00C42" : u16(text_of(lengths[4]));
    p.str(u16(text_of(lengths[0]))).num(7).str(u16(text_of(lengths[1]))).str(u16(text_of(lengths[2]))).num(14);
    p.str(u16(text_of(lengths[3]))).str(bounds).num(0);
    p.no_message();
    auto event = protocol::decode_event(p.frame(1514), 7.60001);
    EXPECT_TRUE(event);
    if (!event) return {};
    return std::move(std::get<protocol::VariablesEvent>(*event).nodes.at(0));
}

TEST(NodeText, DecodedNodesHoldTheirTextsInEitherForm) {
    const std::vector<std::vector<std::size_t>> table = {
        {0, 0, 0, 0, 0},      {15, 15, 15, 15, 15}, {16, 16, 16, 16, 16}, {40, 3, 16, 15, 2},
        {2, 40, 3, 200, 14},  {15, 16, 14, 17, 1},  {31, 30, 29, 33, 32}, {1000, 4, 5, 6, 7},
    };
    for (const auto& lengths : table) {
        for (const bool last_not_ascii : {false, true}) {
            SCOPED_TRACE(std::to_string(lengths[0]) + "," + std::to_string(lengths[1]) + "," +
                         std::to_string(lengths[2]) + "," + std::to_string(lengths[3]) + "," +
                         std::to_string(lengths[4]) + (last_not_ascii ? " and bounds not ASCII" : ""));
            const auto node = decoded_window(lengths, last_not_ascii);
            EXPECT_EQ(node.descriptor_text, text_of(lengths[0]));
            EXPECT_EQ(node.descriptor_number, 7u);
            EXPECT_EQ(node.name, text_of(lengths[1]));
            EXPECT_EQ(node.expression, text_of(lengths[2]));
            EXPECT_EQ(node.type_code, 14u);
            EXPECT_EQ(node.value, text_of(lengths[3]));
            EXPECT_EQ(node.bounds, last_not_ascii ? std::string("1..\u00C42") : text_of(lengths[4]));
            // A node copied and compared keeps every text.
            const auto copy = node;
            EXPECT_EQ(copy, node);
        }
    }
}

}  // namespace
}  // namespace node_text_test
