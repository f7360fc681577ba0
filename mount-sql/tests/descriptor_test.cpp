// broker.json: the one strict reader, the writer's exact text, and the file
// checks (size limit judged before reading, links and directories refused).

#include "mount-sql/src/runtime/lifecycle/descriptor.hpp"
#include "mount-sql/src/tools/json_strict.hpp"
#include "mount-sql/src/uuid/uuid.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace lc = mount_sql::runtime::lifecycle;
namespace fs = std::filesystem;

// The tests of the descriptor and pipe name share this one id. It has the 8-4-4-4-12 layout, and
// its 32 digits are repeated by hand wherever a test needs a form without hyphens or in upper
// case, so a change here must be made there too.
const std::string kId = "00112233-4455-4677-8899-aabbccddeeff";

// Adds only the outer braces. Callers put in the commas themselves, which lets a case reorder,
// drop or repeat members freely.
std::string doc(const std::string& members) { return "{" + members + "}"; }

TEST(Descriptor, WriterAndReaderAgree) {
    lc::Descriptor d{.version = 1, .instanceId = kId, .processId = 4242, .endpoint = "/run/user/1/voduzo/Quovanta.MountSql.x"};
    const std::string text = lc::descriptor_json(d);
    // Compared as whole text, so member order and the absence of spaces are part of what the
    // writer must keep.
    EXPECT_EQ(text, "{\"version\":1,\"instanceId\":\"" + kId +
                        "\",\"processId\":4242,\"endpoint\":\"/run/user/1/voduzo/Quovanta.MountSql.x\"}");
    auto back = lc::read_descriptor(text);
    // Must be fatal: the lines below dereference the result, which holds no descriptor after a
    // failure.
    ASSERT_TRUE(back) << back.error()->display();
    EXPECT_EQ(back->instanceId, kId);
    EXPECT_EQ(back->processId, 4242u);
    EXPECT_EQ(back->endpoint, d.endpoint);
    // The pipe name carries the 32 digits, the descriptor the hyphens.
    const auto id = mount_sql::uuid::parse(kId);
    ASSERT_TRUE(id);
    EXPECT_EQ(lc::broker_pipe_name(*id), "\\\\.\\pipe\\Quovanta.MountSql.00112233445546778899aabbccddeeff");
}

TEST(Descriptor, ReaderRefusesAllButExactlyTheFourMembers) {
    // One valid fragment per member. Most refused rows below swap, add or drop a single fragment,
    // so a row that fails points at one rule.
    const std::string v = "\"version\":1", i = "\"instanceId\":\"" + kId + "\"", p = "\"processId\":7",
                      e = "\"endpoint\":\"x\"";
    // The least obvious rows: 4294967296 is 2^32, one more than 32 unsigned bits can hold. The
    // misplaced hyphen splits the id 7-5-4-4-12, which still has 36 characters and 32 digits, so
    // only a check of hyphen positions catches it.
    const struct {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        {"any order, white space after", doc(e + "," + p + "," + i + "," + v) + " \n\t", true},
        {"version 2 is still read", doc("\"version\":2," + i + "," + p + "," + e), true},
        {"upper-case id in braces", doc(v + ",\"instanceId\":\"{00112233-4455-4677-8899-AABBCCDDEEFF}\"," + p + "," + e), true},
        {"urn form", doc(v + ",\"instanceId\":\"urn:uuid:" + kId + "\"," + p + "," + e), true},
        {"32 digits", doc(v + ",\"instanceId\":\"00112233445546778899aabbccddeeff\"," + p + "," + e), true},
        {"extra member", doc(v + "," + i + "," + p + "," + e + ",\"x\":0"), false},
        {"repeated member", doc(v + "," + i + "," + p + "," + e + "," + p), false},
        {"missing member", doc(v + "," + i + "," + p), false},
        {"version not an integer", doc("\"version\":1.0," + i + "," + p + "," + e), false},
        {"process id beyond 32 bits", doc(v + "," + i + ",\"processId\":4294967296," + e), false},
        {"negative process id", doc(v + "," + i + ",\"processId\":-1," + e), false},
        {"process id as text", doc(v + "," + i + ",\"processId\":\"7\"," + e), false},
        {"endpoint not text", doc(v + "," + i + "," + p + ",\"endpoint\":1"), false},
        {"id with a hyphen misplaced", doc(v + ",\"instanceId\":\"0011223-34455-4677-8899-aabbccddeeff\"," + p + "," + e), false},
        {"second value after it", doc(v + "," + i + "," + p + "," + e) + "{}", false},
        {"not an object", "[1]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only acceptance is compared, so a row would also pass if the text were refused for a
        // different reason than its name gives.
        EXPECT_EQ(lc::read_descriptor(c.text).has_value(), c.ok);
    }
}

class DescriptorFile : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array is required, because mkdtemp replaces the six X characters in place.
        char tmpl[] = "/tmp/mount-sql-descriptor-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // Removes symbolic links themselves without following them, so the link made by a test is
    // deleted along with the directory.
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const char* name) const { return (fs::path(dir_) / name).string(); }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test reads it. Opening also truncates, so a second write to the same path
    // replaces the content.
    static void write(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    std::string dir_;
};

TEST_F(DescriptorFile, SizeLimitIsJudgedBeforeReading) {
    const std::string body = "{\"version\":1,\"instanceId\":\"" + kId + "\",\"processId\":9,\"endpoint\":\"e\"}";
    // Padding with white space keeps the text a valid descriptor.
    const std::string at_limit = body + std::string(lc::MAX_DESCRIPTOR_BYTES - body.size(), ' ');
    write(path("broker.json"), at_limit);
    auto ok = lc::read_descriptor_file(path("broker.json"));
    ASSERT_TRUE(ok) << ok.error()->display();
    EXPECT_EQ(ok->processId, 9u);
    // One more space is still valid JSON, so only the size can cause the refusal.
    write(path("broker.json"), at_limit + " ");
    auto over = lc::read_descriptor_file(path("broker.json"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error()->display(), "Broker descriptor exceeds limit");
}

TEST_F(DescriptorFile, LinksDirectoriesAndSpecialFilesAreRefused) {
    const std::string body = "{\"version\":1,\"instanceId\":\"" + kId + "\",\"processId\":9,\"endpoint\":\"e\"}";
    write(path("real.json"), body);
    // The target is a valid descriptor, so a reader that followed the link would succeed and fail
    // this test.
    fs::create_symlink(path("real.json"), path("link.json"));
    fs::create_directory(path("dir.json"));
    // Opening a FIFO for reading normally blocks until a writer appears. None does here, so a
    // reader that opened it that way before checking its type would hang the test.
    ASSERT_EQ(::mkfifo(path("fifo.json").c_str(), 0600), 0);
    for (const char* name : {"link.json", "dir.json", "fifo.json"}) {
        SCOPED_TRACE(name);
        auto r = lc::read_descriptor_file(path(name));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error()->display(), "Expected a regular local file");
    }
    // Shows that the refusals above come from the kind of file, not from the content.
    EXPECT_TRUE(lc::read_descriptor_file(path("real.json")));
    auto missing = lc::read_descriptor_file(path("none.json"));
    ASSERT_FALSE(missing);
    // A missing file must report the system's error instead of the message for a wrong file type.
    EXPECT_NE(missing.error()->display().find("os error"), std::string::npos);
}

TEST(StrictJson, RefusesRepeatsDepthAndTrailingText) {
    // Builds n arrays inside one another: nested(2) gives [[]].
    const auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    const struct {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        {"repeat in an inner object", R"({"a":1,"b":{"c":1,"c":2}})", false},
        {"same name in two objects", R"({"a":{"c":1},"b":{"c":2}})", true},
        {"repeat once escapes are decoded", R"({"c":1,"\u0063":2})", false},
        {"repeat inside an array", R"([{"k":1,"k":1}])", false},
        {"127 levels", nested(127), true},
        {"128 levels", nested(128), false},
        {"white space after", "{} \t\r\n", true},
        {"a second value", "{} {}", false},
        {"empty text", "", false},
        {"not UTF-8", "\"\xC0\xAF\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mount_sql::tools::parse_json_strict(c.text).has_value(), c.ok);
    }
    auto repeated = mount_sql::tools::parse_json_strict("{\n\"a\":1,\n\"a\":2}");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error()->display().rfind("Duplicate JSON key at line 3", 0), 0u) << repeated.error()->display();
}

TEST(Uuid, VersionFourAndItsTextForms) {
    for (int i = 0; i < 4; ++i) {
        auto id = mount_sql::uuid::new_v4();
        ASSERT_TRUE(id);
        const std::string text = id->hyphenated();
        ASSERT_EQ(text.size(), 36u);
        // Offsets count the hyphens: 8+1+4+1 = 14 is the version digit and 14+4+1 = 19 the variant
        // digit. The variant's top two bits are 10, which leaves 8, 9, a or b.
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
        EXPECT_EQ(mount_sql::uuid::parse(text), id);
        EXPECT_EQ(mount_sql::uuid::parse(id->simple()), id);
    }
    // With every input bit set, each bit that gets cleared shows: byte 6 goes from FF to 4F and
    // byte 8 from FF to BF, while the other fourteen bytes must come through unchanged.
    std::array<std::uint8_t, 16> ones;
    ones.fill(0xFF);
    EXPECT_EQ(mount_sql::uuid::v4_from_bytes(ones).hyphenated(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    // Stricter than parse, which accepts the 32-digit form in the loop above.
    EXPECT_FALSE(mount_sql::uuid::parse_hyphenated("00112233445546778899aabbccddeeff"));
}

}  // namespace
