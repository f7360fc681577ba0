// The configuration record read from JSON and from bin/config.json: a table
// of documents as a hand-written, damaged, extended or older file has them.

#include "desktop-client/src/api/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace quovanta_client {
namespace {

// One row of the table below: `text` goes through read_config, and either the record or the reason
// for refusal is compared. A row with a record in `read` leaves `message` at its default, because
// the reason is looked at only when reading failed.
struct Case {
    std::string name;
    std::string text;
    // The record read, or none when refused (then `message` is in the reason).
    std::optional<Config> read;
    // Searched for inside the displayed reason, not compared with the whole of it, so a row gives
    // just the telling part, such as "duplicate field".
    std::string message = {};
};

// The braces fill Config by position: address, title, version, flag, the same order as the array
// form of the document. The first three are all strings, so swapping two of them would still
// compile and only the comparisons would notice.
Config make(std::string url, std::string title, std::string version, bool maximized) {
    return Config{std::move(url), std::move(title), std::move(version), maximized};
}

TEST(ConfigFile, DocumentsAsTheyComeFromOutside) {
    const std::vector<Case> cases = {
        {"address and flag only: an older file without texts", R"({"url":"http://host:8080","maximized":true})",
         make("http://host:8080", "", "", true)},
        {"all four", R"({"url":"u","title":"T","version":"7","maximized":false})", make("u", "T", "7", false)},
        {"escapes are text", R"({"url":"a\"b\\c\u00e9","maximized":false})", make("a\"b\\c\xc3\xa9", "", "", false)},
        {"unknown members with nested values are skipped",
         R"({"theme":{"a":[1,{"b":[null,true]}]},"url":"u","extra":[[[]]],"maximized":false})",
         make("u", "", "", false)},
        {"the empty address", R"({"url":"","maximized":false})", make("", "", "", false)},
        {"trailing white space and line ends", "{\"url\":\"u\",\"maximized\":true}\r\n \t\n", make("u", "", "", true)},
        {"the array form", R"(["u","T","7",true])", make("u", "T", "7", true)},
        {"no flag", R"({"url":"u"})", std::nullopt, "missing field \"maximized\""},
        {"the flag as a string", R"({"url":"u","maximized":"true"})", std::nullopt, "expected a boolean"},
        {"the flag as a number", R"({"url":"u","maximized":1})", std::nullopt, "expected a boolean"},
        {"no address", R"({"maximized":true})", std::nullopt, "missing field \"url\""},
        {"a missing address is named before a missing flag", R"({})", std::nullopt, "missing field \"url\""},
        {"keys differ by case", R"({"URL":"u","maximized":true})", std::nullopt, "missing field \"url\""},
        {"the address as null", R"({"url":null,"maximized":true})", std::nullopt, "expected a string"},
        {"the address twice", R"({"url":"a","url":"b","maximized":true})", std::nullopt, "duplicate field"},
        {"a title of another type", R"({"url":"u","title":5,"maximized":true})", std::nullopt, "expected a string"},
        {"a second object after the first", R"({"url":"u","maximized":true}{})", std::nullopt, ""},
        {"a stray character after it", R"({"url":"u","maximized":true} x)", std::nullopt, ""},
        {"a byte-order mark", "\xEF\xBB\xBF{\"url\":\"u\",\"maximized\":true}", std::nullopt, ""},
        {"empty", "", std::nullopt, ""},
        {"a string at the top", R"("u")", std::nullopt, "struct Config"},
        {"cut short", R"({"url":"u","maxim)", std::nullopt, ""},
        {"an array of three", R"(["u","T","7"])", std::nullopt, "struct Config with 4 elements"},
        {"an array of one", R"(["u"])", std::nullopt, "struct Config with 4 elements"},
        {"an array of five", R"(["u","T","7",true,1])", std::nullopt, "struct Config with 4 elements"},
        {"a trailing comma", R"(["u","T","7",true,])", std::nullopt, ""},
        {"nesting past the bound", std::string(200, '[') + std::string(200, ']'), std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_config(c.text);
        // Stops the test at the first row with the wrong outcome, since the lines below
        // dereference both optionals. The message shows what was unexpected: the address if the
        // document was accepted, the reason if it was refused.
        ASSERT_EQ(read.has_value(), c.read.has_value()) << (read ? read->url : read.error()->display());
        if (read) {
            EXPECT_EQ(read->url, c.read->url);
            EXPECT_EQ(read->title, c.read->title);
            EXPECT_EQ(read->version, c.read->version);
            EXPECT_EQ(read->maximized, c.read->maximized);
        } else {
            EXPECT_NE(read.error()->display().find(c.message), std::string::npos) << read.error()->display();
        }
    }
}

TEST(ConfigFile, TheFileBesideTheProgramIsReadAfreshAndBounded) {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array, and
    // `folder` may be built only after the call.
    char folder_template[] = "/tmp/qv-client-config-XXXXXX";
    ASSERT_NE(::mkdtemp(folder_template), nullptr);
    const std::filesystem::path folder = folder_template;
    // With no bin folder yet, loading has to report a failure instead of handing back an empty
    // record.
    EXPECT_FALSE(load_config_file(folder));
    std::filesystem::create_directories(folder / "bin");
    // The stream is a temporary: it truncates the old file and is flushed and closed at the end of
    // the statement, so the next load sees the whole text.
    const auto write = [&](const std::string& text) { std::ofstream(folder / "bin/config.json") << text; };
    write(R"({"url":"http://first","maximized":false})");
    auto first = load_config_file(folder);
    ASSERT_TRUE(first) << first.error()->display();
    EXPECT_EQ(first->url, "http://first");
    write(R"({"url":"http://second","maximized":false})");
    auto second = load_config_file(folder);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->url, "http://second");
    // One byte over the bound. Blanks alone are no valid document either, so the check for "larger
    // than" is what shows that the size caused the refusal.
    write(std::string(kMaxConfigBytes + 1, ' '));
    auto large = load_config_file(folder);
    ASSERT_FALSE(large);
    EXPECT_NE(large.error()->display().find("larger than"), std::string::npos);
    // The file has to go first, because a directory cannot be created over it. A directory under
    // the file's name must then fail to load as well.
    std::filesystem::remove(folder / "bin/config.json");
    std::filesystem::create_directory(folder / "bin/config.json");
    EXPECT_FALSE(load_config_file(folder));
    std::filesystem::remove_all(folder);
}

// A SharedConfig nobody has written to must already give a usable copy, with empty texts and the
// flag false.
TEST(ConfigFile, TheSharedRecordStartsEmpty) {
    SharedConfig shared;
    Config config = shared.copy();
    EXPECT_TRUE(config.url.empty() && config.title.empty() && config.version.empty());
    EXPECT_FALSE(config.maximized);
}

}  // namespace
}  // namespace quovanta_client
