// The options of a breakpoint request from an editor of a drive member:
// each rule's refusal text, the two snapshot shapes, and the identity that
// tells one editor from another.
#include "zoredidaruv/src/debugger/dap/native/runtime/breakpoints/mounted.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

namespace mounted_options_test {
namespace {

namespace json = boost::json;
namespace mounted = zoredidaruv::debugger::dap::native::runtime::breakpoints::mounted;

// A text snapshot request with `change` applied to its arguments.
json::object request_with(const std::function<void(json::object& arguments, json::object& snapshot)>& change) {
    // This baseline is itself acceptable: the shapes test parses it with only a sourceReference of
    // 0 added. A refusal in the table below can therefore be put down to the case's own change.
    json::object snapshot{{"contractVersion", 1},
                          {"mountInstance", "0123456789abcdef0123456789ABCDEF"},
                          {"documentUri", "file:///drive/QSYS/LIB/QSRC/A.rpgle"},
                          {"text", "a\nb\n"},
                          {"documentVersion", 3}};
    json::object arguments{{"source", json::object{{"path", "/drive/QSYS/LIB/QSRC/A.rpgle"}}},
                           {"breakpoints", json::array{json::object{{"line", 1}}}}};
    // The change runs before the snapshot is moved into the arguments. Later, edits to `snapshot`
    // would touch a moved-from object and never reach the request.
    change(arguments, snapshot);
    // A change that sets `zezuz` itself keeps what it set, which is how cases send a malformed
    // option. Otherwise the snapshot, edited or not, becomes the only option.
    if (!arguments.contains("zezuz")) arguments["zezuz"] = json::object{{"mountedSnapshot", std::move(snapshot)}};
    return {{"seq", 4}, {"type", "request"}, {"command", "setBreakpoints"}, {"arguments", std::move(arguments)}};
}

// Runs a table of requests, each built afresh by request_with, and compares the whole refusal
// text, so a request refused by a different rule than intended fails too.
TEST(MountedBreakpointOptions, EachRuleRefusedWithItsText) {
    using Change = std::function<void(json::object&, json::object&)>;
    const struct {
        const char* name;
        Change change;
        const char* refusal;
    } cases[] = {
        {"options that are not an object", [](auto& a, auto&) { a["zezuz"] = 1; }, "invalid mounted breakpoint options"},
        {"a second option",
         [](auto& a, auto& s) { a["zezuz"] = json::object{{"mountedSnapshot", s}, {"other", 1}}; },
         "unknown mounted breakpoint option"},
        {"another option", [](auto& a, auto&) { a["zezuz"] = json::object{{"snapshot", 1}}; },
         "mountedSnapshot is required"},
        {"contract 2", [](auto&, auto& s) { s["contractVersion"] = 2; }, "unsupported mounted snapshot contract"},
        {"31 hexadecimal digits", [](auto&, auto& s) { s["mountInstance"] = std::string(31, 'a'); },
         "invalid mounted snapshot instance"},
        {"a non-hexadecimal instance", [](auto&, auto& s) { s["mountInstance"] = std::string(32, 'g'); },
         "invalid mounted snapshot instance"},
        {"not a file URI", [](auto&, auto& s) { s["documentUri"] = "http:///drive/A.rpgle"; },
         "invalid mounted document URI"},
        {"a URI with a query", [](auto&, auto& s) { s["documentUri"] = "file:///drive/A.rpgle?v=2"; },
         "invalid mounted document URI"},
        {"a URI with a fragment", [](auto&, auto& s) { s["documentUri"] = "file:///drive/A.rpgle#L3"; },
         "invalid mounted document URI"},
        {"a URI with a C1 control", [](auto&, auto& s) { s["documentUri"] = "file:///drive/A\xC2\x85.rpgle"; },
         "invalid mounted document URI"},
        {"a URI over 8192 bytes", [](auto&, auto& s) { s["documentUri"] = "file:///" + std::string(8185, 'a'); },
         "invalid mounted document URI"},
        {"no source", [](auto& a, auto&) { a.erase("source"); }, "mounted source is required"},
        {"a source without a path", [](auto& a, auto&) { a["source"] = json::object{{"name", "A"}}; },
         "mounted document path is required"},
        {"a path with a line feed", [](auto& a, auto&) { a["source"] = json::object{{"path", "/a\nb"}}; },
         "mounted document path is required"},
        {"a compiled reference", [](auto& a, auto&) { a["source"].as_object()["sourceReference"] = 5; },
         "mounted source cannot assert a compiled binding"},
        {"a compiled binding", [](auto& a, auto&) { a["source"].as_object()["adapterData"] = json::object{}; },
         "mounted source cannot assert a compiled binding"},
        {"an unknown unavailable reason",
         [](auto&, auto& s) {
             // Text and version have to go, because a leftover text draws the same refusal, as the
             // next case shows, and this one would then pass without the reason being checked.
             s.erase("text");
             s.erase("documentVersion");
             s["unavailable"] = "busy";
         },
         "invalid unavailable mounted snapshot"},
        {"an unavailable snapshot with a text", [](auto&, auto& s) { s["unavailable"] = "dirty"; },
         "invalid unavailable mounted snapshot"},
        {"a text snapshot without its version", [](auto&, auto& s) { s.erase("documentVersion"); },
         "invalid mounted text snapshot"},
        {"a text with NUL", [](auto&, auto& s) { s["text"] = std::string("a\0b", 3); },
         "invalid or oversized mounted source text"},
        {"a text over 262,144 bytes", [](auto&, auto& s) { s["text"] = std::string(262145, 'a'); },
         "invalid or oversized mounted source text"},
        {"version 0", [](auto&, auto& s) { s["documentVersion"] = 0; }, "invalid native DAP reference"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = mounted::parse_mounted_options(request_with(c.change));
        // An assertion, since error() may be read only when parsing failed. A wrong text below is
        // merely recorded, and the remaining cases still run.
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().display(), c.refusal);
    }
}

// The result has two layers: the outer one tells whether the request was acceptable, the inner one
// whether it carried a mounted snapshot. Both are asserted before the snapshot is dereferenced.
TEST(MountedBreakpointOptions, SnapshotShapesAndIdentity) {
    // This request has no source either, which is accepted here but refused once the option is
    // present.
    const auto plain = mounted::parse_mounted_options(
        json::parse(R"({"seq":1,"type":"request","command":"setBreakpoints","arguments":{"breakpoints":[]}})")
            .as_object());
    ASSERT_TRUE(plain);
    EXPECT_FALSE(*plain) << "no options: the compiled tab's request";

    // A sourceReference of 0 means no reference in DAP, so it is accepted where the table's 5 is
    // refused as a compiled binding.
    const auto text = mounted::parse_mounted_options(request_with([](auto& a, auto&) {
        a["source"].as_object()["sourceReference"] = 0;
    }));
    ASSERT_TRUE(text) << text.error().display();
    ASSERT_TRUE(*text);
    EXPECT_EQ((*text)->text, "a\nb\n");
    // The identity consists of the mount instance, the URI and the path, with the instance's mixed
    // case kept as sent.
    EXPECT_EQ((*text)->identity, (mounted::EditorIdentity{"0123456789abcdef0123456789ABCDEF",
                                                          "file:///drive/QSYS/LIB/QSRC/A.rpgle",
                                                          "/drive/QSYS/LIB/QSRC/A.rpgle"}));

    // These four reasons are accepted, while "busy" in the table above is not.
    for (const char* reason : {"dirty", "closed", "oversized", "unavailable"}) {
        const auto unavailable = mounted::parse_mounted_options(request_with([&](auto&, auto& s) {
            s.erase("text");
            s.erase("documentVersion");
            s["unavailable"] = reason;
        }));
        ASSERT_TRUE(unavailable) << reason;
        // An unavailable snapshot is still a snapshot: only its text is empty, which keeps it
        // distinct from a request without options.
        ASSERT_TRUE(*unavailable);
        EXPECT_FALSE((*unavailable)->text) << reason;
    }

    // Both entries are verified and on the same line, so only the id can decide the result.
    json::array breakpoints{json::object{{"verified", true}, {"id", 0}, {"line", 3}},
                            json::object{{"verified", true}, {"line", 3}}};
    EXPECT_FALSE(mounted::any_breakpoint_verified(breakpoints)) << "an id of 0 or none is no placed point";
    // One entry with a nonzero id is enough, even beside two that do not count.
    breakpoints.emplace_back(json::object{{"verified", true}, {"id", 7}, {"line", 3}});
    EXPECT_TRUE(mounted::any_breakpoint_verified(breakpoints));
}

}  // namespace
}  // namespace mounted_options_test
