// Object kinds, object paths and job identities as the debugger reads them,
// and the checks of an array window's reply.

#include "zoredidaruv/tests/interface/fixtures.hpp"

#include "zoredidaruv/src/debugger/dap/native/object_identity.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/window.hpp"

#include <gtest/gtest.h>


namespace identity_test {
namespace {

using namespace zoredidaruv::debugger::dap::native;
namespace locals = zoredidaruv::debugger::dap::native::runtime::locals;
using zoredidaruv::debugger::protocol::VariableNode;

TEST(ObjectIdentity, KindsPathsAndJobs) {
    EXPECT_EQ(parse_object_kind("PGM").value(), NativeObjectKind::Program);
    EXPECT_EQ(parse_object_kind("SRVPGM").value(), NativeObjectKind::ServiceProgram);
    for (auto text : {"pgm", "Pgm", "*PGM", ""}) {
        auto kind = parse_object_kind(text);
        ASSERT_FALSE(kind) << text;
        EXPECT_EQ(kind.error().display(), "unsupported native object kind");
        EXPECT_EQ(kind.error().category(), zezuz::ErrorCategory::Unsupported);
    }
    EXPECT_TRUE(object_path_matches(NativeObjectKind::Program, "/qsys.lib/mylib.lib/payroll.pgm", "MYLIB", "PAYROLL"));
    EXPECT_TRUE(object_path_matches(NativeObjectKind::Program, "payroll", "MYLIB", "PAYROLL"));
    EXPECT_FALSE(object_path_matches(NativeObjectKind::Program, "/QSYS.LIB/MYLIB.LIB/PAYROLL.SRVPGM", "MYLIB", "PAYROLL"));
    EXPECT_TRUE(object_path_matches(NativeObjectKind::ServiceProgram, "/QSYS.LIB/MYLIB.LIB/PAYROLL.SRVPGM", "MYLIB",
                                    "PAYROLL"));
    EXPECT_FALSE(object_path_matches(NativeObjectKind::Program, "/QSYS.LIB/OTHER.LIB/PAYROLL.PGM", "MYLIB", "PAYROLL"));
    // Cut short or running on past the kind, in any piece.
    for (const std::string_view path :
         {"/QSYS.LIB/MYLIB.LIB/PAYROLL.PG", "/QSYS.LIB/MYLIB.LIB/PAYROLL.PGMX", "/QSYS.LIB/MYLIB.LIB/PAYROLL",
          "/QSYS.LIB/MYLIB", "/QSYS.LIB/MYLIBX.LIB/PAYROLL.PGM", "/QSYS.LIB/MYLIB.LIB/PAYROLLX.PGM", "", "/"})
        EXPECT_FALSE(object_path_matches(NativeObjectKind::Program, path, "MYLIB", "PAYROLL")) << path;

    struct Case {
        std::string_view job;
        bool valid;
    };
    const Case cases[] = {
        {"123456/QUSER/QPADEV0001", true}, {"123456/dev_user/J#1", true}, {"123456/ABCDEFGHIJ/ABCDEFGHIJ", true},
        {"12345/QUSER/JOB", false},        {"123456//JOB", false},         {"123456/QUSER/JOB/X", false},
        {"123456/ABCDEFGHIJK/JOB", false}, {"123456/QUSER", false},        {"12345A/QUSER/JOB", false},
        {"123456/Q USER/JOB", false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_owned_job_identity(c.job);
        EXPECT_EQ(parsed.has_value(), c.valid) << c.job;
        if (!parsed) {
            EXPECT_EQ(parsed.error().display(), "unrecognized debugger-owned target job identity");
        }
    }
}

VariableNode element(std::string name) {
    VariableNode n;
    n.name = name;
    n.expression = "ARR(" + name + ")";
    return n;
}

TEST(ArrayWindow, ReplyMustBeTheWindowAskedFor) {
    locals::ArrayWindowRequest request;
    request.node = {.descriptor_text = "VIEW1", .descriptor_number = 7, .name = "ARR", .expression = "ARR",
                    .type_code = 14, .value = "", .bounds = "1..100", .children = {}};
    request.first = 1;
    request.last = 10;
    VariableNode reply = request.node;
    reply.bounds = "1..10";
    for (int i = 1; i <= 10; ++i) reply.children.push_back(element(std::to_string(i)));
    EXPECT_TRUE(locals::window_identity_matches(request, reply));
    EXPECT_TRUE(locals::window_elements_complete(request, reply));
    auto nine = reply;
    nine.children.pop_back();
    EXPECT_FALSE(locals::window_elements_complete(request, nine));
    auto repeated = reply;
    repeated.children[3] = repeated.children[2];
    EXPECT_FALSE(locals::window_elements_complete(request, repeated));
    // One name with two expressions, or two names of one expression, are two
    // elements; in a window of 256 a repeat is found wherever it sits.
    auto renamed = reply;
    renamed.children[3].name = renamed.children[2].name;
    EXPECT_TRUE(locals::window_elements_complete(request, renamed));
    renamed.children[3].expression = renamed.children[2].expression;
    renamed.children[3].name = "other";
    EXPECT_TRUE(locals::window_elements_complete(request, renamed));
    auto wide = request;
    wide.last = 256;
    VariableNode full = reply;
    full.children.clear();
    for (int i = 1; i <= 256; ++i) full.children.push_back(element(std::to_string(i)));
    EXPECT_TRUE(locals::window_elements_complete(wide, full));
    full.children[200] = full.children[7];
    EXPECT_FALSE(locals::window_elements_complete(wide, full));
    // Long names and expressions (hashed a word at a time) that differ only
    // in their last bytes, with and without a repeat.
    for (auto& child : full.children) {
        child.name = "A_LONG_ELEMENT_NAME_" + child.name;
        child.expression = "A_LONG_ARRAY_EXPRESSION" + child.expression;
    }
    EXPECT_FALSE(locals::window_elements_complete(wide, full));
    full.children[200].name += "X";
    EXPECT_TRUE(locals::window_elements_complete(wide, full));
    // Elements named as the host names them, by their indexes in order:
    // distinct whatever their expressions; a name out of its place (or
    // another index) is checked as any other name.
    for (const auto& [open, close] : {std::pair{"(", ")"}, std::pair{"[", "]"}}) {
        auto indexed = full;
        for (int i = 1; i <= 256; ++i) {
            indexed.children[i - 1].name = open + std::to_string(i) + close;
            indexed.children[i - 1].expression = "ARR";
        }
        EXPECT_TRUE(locals::window_elements_complete(wide, indexed)) << open;
        indexed.children[200] = indexed.children[7];
        EXPECT_FALSE(locals::window_elements_complete(wide, indexed)) << open;
        indexed.children[200].name = open + std::string("999") + close;
        EXPECT_TRUE(locals::window_elements_complete(wide, indexed)) << open;
        indexed.children[200].name = indexed.children[7].name;
        indexed.children[200].expression = "ARR(201)";
        EXPECT_TRUE(locals::window_elements_complete(wide, indexed)) << open;
    }
    auto from_zero = wide;
    from_zero.first = 0;
    from_zero.last = 255;
    auto zero_based = full;
    for (int i = 0; i < 256; ++i) zero_based.children[i].name = "[" + std::to_string(i) + "]";
    EXPECT_TRUE(locals::window_elements_complete(from_zero, zero_based));
    zero_based.children[255].name = "[0]";
    zero_based.children[255].expression = zero_based.children[0].expression;
    EXPECT_FALSE(locals::window_elements_complete(from_zero, zero_based));
    // Windows named by their indexes across every carry of a digit, into
    // more digits, through zero from below and up to the largest index: each
    // is whole, and each repeat of the element before it (its name and
    // expression) is found, wherever the name text was last written anew.
    for (const std::int32_t low : {-300, -12, -1, 0, 1, 7, 95, 990, 9990, 2147483647 - 255}) {
        SCOPED_TRACE(low);
        auto from = wide;
        from.first = low;
        from.last = low + 255;
        VariableNode named = full;
        for (int i = 0; i < 256; ++i) {
            named.children[i].name = "(" + std::to_string(std::int64_t{low} + i) + ")";
            named.children[i].expression = "ARR";
        }
        EXPECT_TRUE(locals::window_elements_complete(from, named));
        for (int i = 1; i < 256; ++i) {
            auto repeated_name = named;
            repeated_name.children[i].name = repeated_name.children[i - 1].name;
            EXPECT_FALSE(locals::window_elements_complete(from, repeated_name)) << i;
        }
    }
    auto other_range = reply;
    other_range.bounds = "2..11";
    EXPECT_FALSE(locals::window_identity_matches(request, other_range));
    auto other_variable = reply;
    other_variable.descriptor_number = 8;
    EXPECT_FALSE(locals::window_identity_matches(request, other_variable));
    EXPECT_EQ(locals::parse_index_range("-5..5"), (std::pair{-5, 5}));
    EXPECT_FALSE(locals::parse_index_range("1..x"));
    EXPECT_FALSE(locals::parse_index_range("1.5"));

    namespace bp = zoredidaruv::debugger::dap::native::runtime::breakpoints;
    EXPECT_FALSE(bp::any_breakpoint_has_column(nullptr));
    auto list = interface_fixtures::parse_json(R"([{"line":3},{"line":4,"column":2}])").as_array();
    EXPECT_TRUE(bp::any_breakpoint_has_column(&list));
    list.pop_back();
    EXPECT_FALSE(bp::any_breakpoint_has_column(&list));
}

// The payload as the debug server reads it; the expected bytes are Python's
// UTF-16BE encoding of the texts behind big-endian counts.
TEST(ArrayWindow, RequestPayload) {
    locals::ArrayWindowRequest request;
    request.node = {.descriptor_text = "VIEW1", .descriptor_number = 7, .name = "T\u00C4B", .expression = "DS.T\u00C4B",
                    .type_code = 14, .value = "", .bounds = "-2..99", .children = {}};
    request.first = -2;
    request.last = 10;
    auto payload = locals::encode_window_request(request);
    ASSERT_TRUE(payload);
    EXPECT_EQ(interface_fixtures::hex(payload->span()),
              "0000000100000000000000010000000A005600490045005700310000000700000006005400C400420000000C00440053002E"
              "005400C400420000000E000000000000000C002D0032002E002E0031003000000000");

    auto oversized = request;
    oversized.node.value = std::string(4097, 'X');
    auto refused = locals::encode_window_request(oversized);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "oversized debugger request string");
}

}  // namespace
}  // namespace identity_test
