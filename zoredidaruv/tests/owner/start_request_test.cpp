// The start request's body in its launch and attach fillings, and the launch
// state prepared before any host work: the grant, the library list completed
// from the settings and checked, the declared arguments bounded.

#include "zoredidaruv/src/debugger/dap/native/launch_startup.hpp"
#include "zoredidaruv/src/debugger/dap/native/startup.hpp"

#include "base/bytes.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace start_request_test {
namespace {

namespace json = boost::json;
namespace dbg = zoredidaruv::debugger;
namespace startup = dbg::dap::native::startup;
namespace arguments = dbg::dap::arguments;

// The texts and words of a body: library, program, the kind word, six
// texts, the end word (texts as ASCII; the test uses no others).
struct Body {
    // Index 0 is the library, 1 the program, and 2 to 7 are the six texts in order.
    std::vector<std::string> texts;
    // The kind word comes first and the end word second.
    std::vector<std::uint32_t> words;
};

Body read_body(std::span<const std::uint8_t> bytes) {
    Body body;
    base::ByteReader in(bytes);
    const auto text = [&] {
        // The length counts bytes, at two bytes for each character. With the high byte first, 'Q'
        // arrives as 00 51, so taking the odd positions gives the ASCII text back.
        const auto length = in.read_u32().value();
        auto raw = in.read_bytes(length).value();
        std::string out;
        for (std::size_t i = 1; i < raw.size(); i += 2) out.push_back(static_cast<char>(raw[i]));
        return out;
    };
    body.texts.push_back(text());
    body.texts.push_back(text());
    body.words.push_back(in.read_u32().value());
    for (int i = 0; i < 6; ++i) body.texts.push_back(text());
    body.words.push_back(in.read_u32().value());
    // Nothing may follow the end word, so a body with an extra field fails here.
    EXPECT_EQ(in.remaining(), 0u);
    return body;
}

// Both arguments are spliced into the request as raw JSON, so an `environment` has to start with
// its own comma. The library and program names are given in lower case, and the launch test
// expects them folded.
arguments::LaunchArguments launch_with(std::string_view parameters, std::string_view environment = "") {
    const std::string request = R"({"seq":1,"type":"request","command":"launch","arguments":{"zezuz":{)"
                                R"("contractVersion":1,"stopOnEntry":true,"program":{"library":"qgpl","name":"mypgm",)"
                                R"("kind":"PGM"},"parameters":)" +
                                std::string(parameters) + std::string(environment) + "}}}";
    auto launch = arguments::parse_launch_arguments(json::parse(request).as_object());
    EXPECT_TRUE(launch) << launch.error().display();
    return std::move(*launch);
}

TEST(StartRequest, LaunchAndAttachFillings) {
    // The value holds a single quote, which has to be doubled where it stands inside a quoted CL
    // literal. The check for two quotes in a row below looks for that.
    auto launch = launch_with(
        R"({"mode":"manual","definitions":[{"position":1,"passing":"reference","usage":"input","type":"char",)"
        R"("scale":null,"ccsid":37,"byteLength":4}],"values":[{"position":1,"value":"O'K"}]})");
    launch.environment.library_list = std::vector<std::string>{"QGPL"};
    const auto launched = read_body(startup::prepare_discovered_arguments(launch).value().span());
    EXPECT_EQ(launched.texts[0], "QGPL");
    EXPECT_EQ(launched.texts[1], "MYPGM");
    EXPECT_EQ(launched.words, (std::vector<std::uint32_t>{0, 0}));
    EXPECT_EQ(launched.texts[3], "*SUBMIT");
    EXPECT_NE(launched.texts[2].find("''"), std::string::npos) << launched.texts[2];
    EXPECT_EQ(launched.texts[7].rfind("QSYS/CHGLIBL LIBL(QGPL)", 0), 0u) << launched.texts[7];
    for (int slot : {4, 5, 6}) EXPECT_EQ(launched.texts[slot], "");

    launch.environment.library_list.reset();
    EXPECT_EQ(read_body(startup::prepare_discovered_arguments(launch).value().span()).texts[7], "")
        << "no library list: an empty sixth text, not an absent one";

    // An attach fills the same layout: the kind given in the target goes into the first word, and
    // the job stands in the slot where a launch has *SUBMIT.
    const auto attached = read_body(
        startup::attach_start_body({"QGPL", "MYPGM", 1, "123456/QUSER/QPADEV0001"}).value().span());
    EXPECT_EQ(attached.words, (std::vector<std::uint32_t>{1, 0}));
    EXPECT_EQ(attached.texts[3], "123456/QUSER/QPADEV0001");
    for (int slot : {2, 4, 5, 6, 7}) EXPECT_EQ(attached.texts[slot], "");
    // A 20-character job: the six slots take 4 + (4 + 40) + 4 + 4 + 4 + 4 bytes.
    const auto body = startup::attach_start_body({"QGPL", "MYPGM", 0, "123456/QUSER/ABCDEFG"}).value();
    // QGPL takes 4 + 8 bytes and MYPGM 4 + 10, then come the kind word, 64 bytes for the six slots
    // and the end word: 98 in all.
    EXPECT_EQ(body.size(), (4 + 8) + (4 + 10) + 4 + 64 + 4);

    EXPECT_EQ(startup::attach_start_body({"QGPL", "MYPGM", 0, std::string(4097, 'J')}).error().display(),
              "oversized debugger request string");
    // The values are present, but their types have not been fetched, so no start request can be
    // built from them.
    auto discovered = launch_with(R"({"mode":"discovered","values":[{"position":1,"value":"1"}]})");
    EXPECT_EQ(startup::prepare_discovered_arguments(discovered).error().display(),
              "discovered values require fresh backend definitions before native startup");
}

TEST(LaunchPreparation, GrantThenEnvironmentThenArguments) {
    // The grant is left out at first, so that the first call shows it is checked before the
    // libraries and the arguments matter.
    dbg::DebuggerConnectionSettings settings;
    settings.current_library = "SETLIB";
    settings.library_list = std::vector<std::string>{"A", "B"};
    // The settings are captured by reference, so each change below applies to the next call. Every
    // call gets its own channel state and cleanup report, so that no case inherits anything from
    // the one before.
    const auto prepare = [&](arguments::LaunchArguments launch) {
        return startup::prepare_launch_state(settings, std::move(launch), dbg::server::channel::make_channel_state(),
                                             dbg::dap::cleanup::native::new_cleanup_report(), 1024);
    };
    const auto none = R"({"mode":"confirmedNone"})";
    EXPECT_EQ(prepare(launch_with(none)).error().display(), "native entry launch options are unsupported");

    settings.native_execution = true;
    auto inherited = prepare(launch_with(none));
    ASSERT_TRUE(inherited) << inherited.error().display();
    EXPECT_EQ(inherited->launch.environment.current_library, "SETLIB");
    EXPECT_EQ(inherited->launch.environment.library_list, (std::vector<std::string>{"A", "B"}));
    // Preparing the state must not mark the start as begun, since no host work has been done.
    EXPECT_FALSE(inherited->startup_begun);
    EXPECT_EQ(inherited->message_limit, 1024u);

    auto own = launch_with(none);
    own.environment.current_library = "OWNLIB";
    // The launch's own current library wins; the setting only fills a value that is absent.
    EXPECT_EQ(prepare(std::move(own))->launch.environment.current_library, "OWNLIB");

    // An inherited library list the check refuses fails here, not on the host.
    settings.library_list = std::vector<std::string>{"A", "A"};
    EXPECT_EQ(prepare(launch_with(none)).error().display(), "duplicate one-shot library list entry A");

    // With neither source naming libraries the fields stay absent and are not turned into empty
    // values.
    settings.current_library.reset();
    settings.library_list.reset();
    auto bare = prepare(launch_with(none));
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->launch.environment.current_library);
    EXPECT_FALSE(bare->launch.environment.library_list);
}

}  // namespace
}  // namespace start_request_test
