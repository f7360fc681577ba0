// The elements of an array window written in their final form at once give
// the bytes of the general form (a node per element through write_node),
// for every kind of element, window and name.

#include "host-sim/src/debugger/window_elements.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
using namespace hostsim::debugger;
using hostsim::wire::Bytes;

// A receipt's fields before the elements (the first text and count placed,
// as a window receipt has them) and after them.
void before(PayloadWriter& w) {
    // The reader in the second test takes these three fields back in this same order, so a change
    // here must be made there too.
    w.u32(9);
    w.count(1);
    w.text("ARR");
}
// The marker follows the elements directly, so a writer that leaves its end position wrong shows
// up as a difference here even if the element bytes agree.
void after(PayloadWriter& w) { w.u32(0xA5A5A5A5); }

// Keeps the declaration and the storage together because WindowElements only points into both: the
// Array must outlive any window made from it.
struct Array {
    VariableDecl decl;
    Bytes bytes;
};

// A failed parse reports its error and gives an empty Array, whose null element the caller must
// check before use. Failed initial bytes keep the declaration but leave the storage empty.
Array array_of(const char* json) {
    auto decl = parse_decl(boost::json::parse(json), "array");
    EXPECT_TRUE(decl) << (decl ? "" : decl.error());
    if (!decl) return {};
    // 37 is the ccsid the text is encoded in; the windows set the same number, so the characters
    // decode to what the JSON gave.
    auto bytes = initial_bytes(*decl, 37);
    EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error());
    return {std::move(*decl), bytes ? std::move(*bytes) : Bytes{}};
}

// A structure element's node, as a session makes it: a child per member.
NodeRow structure_node(const WindowElements& e, long long, std::size_t offset, const std::string& name,
                       const std::string& expression) {
    // The parent carries no value of its own; the values are in its children. The index is not
    // needed, since name and expression arrive already formed with it.
    NodeRow n;
    n.descriptor = std::string(e.descriptor);
    n.descriptor_number = e.line;
    n.name = name;
    n.expression = expression;
    n.type = type_code(VarType::Struct, 0);
    for (const auto& f : e.element->fields) {
        NodeRow child;
        child.descriptor = n.descriptor;
        child.descriptor_number = e.line;
        child.name = f.name;
        child.expression = expression + "." + f.name;
        child.type = type_code(f.type, f.float_bytes);
        child.value = format_scalar(f, e.bytes.subspan(offset, f.size()), e.ccsid);
        // Members lie back to back in declaration order, so the running offset finds each one. For
        // the structure below, ID takes 4 bytes and NAME 3, which puts the members at offset,
        // offset + 4 and offset + 7.
        offset += f.size();
        n.children.push_back(std::move(child));
    }
    return n;
}

TEST(WindowElements, WrittenAtOnceTheyAreTheBytesOfTheirNodes) {
    struct Case {
        const char* what;
        const char* array;
        // Counts elements, not the index shown: 0 with a low bound of -12 names the first element
        // -12.
        long long first;  // from the array's low bound
        std::size_t count;
        bool brackets = false;
        const char* descriptor = "NUMS.SRC";
        const char* expression = "ARR";
    };
    const char* shorts =
        R"({"name": "ARR", "type": "ARRAY", "count": 6, "element": {"name": "E", "type": "INT2"}, "values": ["-32768", "-1", "0", "32767", "7"]})";
    // Only the first eight elements have values given. Windows further in are there for their
    // names, whose length changes with the index.
    const char* ints = R"({"name": "ARR", "type": "ARRAY", "count": 10000, "element": {"name": "E", "type": "INT4"},
                           "values": ["-2147483648", "2147483647", "-7", "123456", "0", "10", "-99", "1000000000"]})";
    const char* longs = R"({"name": "ARR", "type": "ARRAY", "count": 4, "element": {"name": "E", "type": "INT8"},
                            "values": ["-9223372036854775808", "9223372036854775807", "-42", "1"]})";
    // Thirty elements from -12 end at index 17, so the names lose their sign and change length
    // twice within one window.
    const char* negative_low = R"({"name": "ARR", "type": "ARRAY", "count": 30, "low": -12, "element": {"name": "E", "type": "INT4"},
                                   "values": ["5", "-5", "55"]})";
    const char* packed = R"({"name": "ARR", "type": "ARRAY", "count": 5, "element": {"name": "E", "type": "PACKED", "digits": 7, "scale": 2},
                             "values": ["-12345.67", "0.01", "99999.99", "-0.5"]})";
    const char* zoned = R"({"name": "ARR", "type": "ARRAY", "count": 3, "element": {"name": "E", "type": "ZONED", "digits": 5, "scale": 0},
                            "values": ["-123", "99999"]})";
    // An accented letter is one byte in the element but two in UTF-8, so the text written can be
    // longer than the four characters declared.
    const char* chars = R"({"name": "ARR", "type": "ARRAY", "count": 5, "element": {"name": "E", "type": "CHAR", "length": 4},
                            "values": ["caf\u00e9", "ab", "\u00e0 la", "ABCD"]})";
    const char* varchars = R"({"name": "ARR", "type": "ARRAY", "count": 3, "element": {"name": "E", "type": "VARCHAR", "length": 8},
                               "values": ["x", "\u00fcber"]})";
    const char* floats = R"({"name": "ARR", "type": "ARRAY", "count": 3, "element": {"name": "E", "type": "FLOAT", "bytes": 8},
                             "values": ["1.5", "-2.25E10"]})";
    const char* structures = R"({"name": "ARR", "type": "ARRAY", "count": 4, "element": {"name": "E", "type": "STRUCT", "fields": [
                                   {"name": "ID", "type": "INT4", "value": "42"},
                                   {"name": "NAME", "type": "CHAR", "length": 3, "value": "\u00e9t\u00e9"},
                                   {"name": "AMOUNT", "type": "PACKED", "digits": 5, "scale": 2, "value": "-1.25"}]}})";
    // The starts are picked so that the digits of the index grow inside the window: ten elements
    // from 95 pass from 99 to 100, and 256 from 745 pass from 999 to 1000. The last window, 9744 +
    // 256, ends exactly at the 10000th element.
    const Case cases[] = {
        {"INT2 at their extremes", shorts, 0, 6},
        {"INT4, a window of one", ints, 0, 1},
        {"INT4 at their extremes", ints, 0, 8},
        {"INT4 names across a carry", ints, 7, 5},
        {"INT4 names across two carries", ints, 95, 10},
        {"INT4 a window of 256 across 999", ints, 745, 256},
        {"INT4 the last window", ints, 9744, 256},
        {"INT4 in C, from index 0", ints, 0, 256, true},
        {"INT4 below and through zero", negative_low, 0, 30},
        {"INT8 at their extremes", longs, 0, 4},
        {"INT4 under a long view id", ints, 3, 40, false, "A_VIEW_ID_LONGER_THAN_THIRTY_TWO_CHARACTERS.SRC"},
        {"INT4 under a long expression", ints, 3, 40, false, "NUMS.SRC", "DS_WITH_A_LONG_NAME.SUB_ARRAY_NAMED_AT_LENGTH"},
        {"INT4 under an expression beyond ASCII", ints, 0, 5, false, "NUMS.SRC", "ARR\u00c9"},
        {"PACKED", packed, 0, 5},
        {"ZONED", zoned, 0, 3},
        {"CHAR beyond ASCII between ASCII", chars, 0, 5},
        {"VARCHAR", varchars, 0, 3},
        {"FLOAT", floats, 0, 3},
        {"structures", structures, 0, 4},
        {"structures in C", structures, 1, 3, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const auto a = array_of(k.array);
        // A failure here ends the whole test, not just this case, since the next line would
        // dereference null.
        ASSERT_TRUE(a.decl.element);
        const auto& element = *a.decl.element;
        WindowElements e;
        e.descriptor = k.descriptor;
        e.line = 17;
        e.expression = k.expression;
        e.element = &element;
        // The view starts at the window, not at the array, so offsets given to the structure
        // callback count from the window's first element. For INT4 from 745, it skips 2980 bytes
        // and spans 1024.
        e.bytes = hostsim::wire::ByteView(a.bytes).subspan(static_cast<std::size_t>(k.first) * element.size(),
                                                          k.count * element.size());
        e.first = a.decl.low + k.first;
        e.count = k.count;
        e.brackets = k.brackets;
        e.ccsid = 37;
        // Holds e by reference and reads its element, bytes and ccsid when called, so e must stay
        // alive and filled in until both writers are done.
        e.structure = [&e](long long index, std::size_t offset, const std::string& name, const std::string& expression) {
            return structure_node(e, index, offset, name, expression);
        };
        PayloadWriter direct, by_node;
        before(direct);
        before(by_node);
        write_window_elements(direct, e);
        write_window_elements_by_node(by_node, e);
        after(direct);
        after(by_node);
        // Compares whole buffers, so the fields before the elements must also come through
        // unchanged.
        EXPECT_EQ(direct.buffer(), by_node.buffer());
        // Without the receipt's first text and count placed (where the
        // knobs look), the general form.
        PayloadWriter bare, bare_by_node;
        // With nothing written beforehand, the first text comes from the elements themselves, so
        // the position recorded for it is compared as well as the bytes.
        write_window_elements(bare, e);
        write_window_elements_by_node(bare_by_node, e);
        EXPECT_EQ(bare.buffer(), bare_by_node.buffer());
        EXPECT_EQ(bare.first_text, bare_by_node.first_text);
    }
}

// The general form's names: "(i)" from the low bound on, as the host names
// elements (a check of the reference itself, independent of both writers).
TEST(WindowElements, ElementsAreNamedByTheirIndex) {
    // One value for three elements: the other two keep their initial zero, and the low bound of -1
    // takes the names through zero.
    const auto a = array_of(R"({"name": "ARR", "type": "ARRAY", "count": 3, "low": -1, "element": {"name": "E", "type": "INT2"}, "values": ["4"]})");
    WindowElements e;
    e.descriptor = "V";
    e.line = 1;
    e.expression = "A";
    e.element = a.decl.element.get();
    e.bytes = a.bytes;
    e.first = -1;
    e.count = 3;
    e.ccsid = 37;
    PayloadWriter w;
    before(w);
    write_window_elements(w, e);
    PayloadReader r(w.buffer());
    ASSERT_TRUE(r.u32());
    ASSERT_TRUE(r.count(1));
    ASSERT_TRUE(r.text());
    const char* names[] = {"(-1)", "(0)", "(1)"};
    const char* values[] = {"4", "0", "0"};
    for (int i = 0; i < 3; ++i) {
        // Each fallback differs from the expected value, so a read that fails is reported as a
        // mismatch rather than passing. That is why the last number of an element, expected to be
        // 0, falls back to 1.
        EXPECT_EQ(r.text().value_or("?"), "V");
        EXPECT_EQ(r.u32().value_or(0), 1u);
        EXPECT_EQ(r.text().value_or("?"), names[i]);
        EXPECT_EQ(r.text().value_or("?"), std::string("A") + names[i]);
        EXPECT_EQ(r.u32().value_or(0), type_code(VarType::Int2, 0));
        EXPECT_EQ(r.text().value_or("?"), values[i]);
        EXPECT_EQ(r.text().value_or("?"), "");
        EXPECT_EQ(r.u32().value_or(1), 0u);
    }
    // Nothing is written after the elements here, so any byte left over would mean an element
    // longer than the eight fields read above.
    EXPECT_TRUE(r.at_end());
}

}  // namespace
