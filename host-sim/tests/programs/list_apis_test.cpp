// The user-space list APIs as a client drives them: QUSCRTUS once, then
// QUSLMBR or QUSLOBJ into QTEMP/REZOZEVE, read back with QUSRTVUS.

#include "host-sim/tests/programs/program_fixture.hpp"

#include "host-sim/src/state/allocations.hpp"

namespace hostsim_test {
namespace {

constexpr std::uint32_t kSpaceSize = 16000000;

class ListApis : public ProgramTest {
protected:
    CallResult create_space(hostsim::state::Job* job = nullptr, const std::string& replace = "*YES") {
        return call("QUSCRTUS",
                    {in(qualified("REZOZEVE", "QTEMP")), in(name("ZEZUZ", 10)), in(be32(kSpaceSize)), in(Bytes{0}),
                     in(name("*CHANGE", 10)), in(name("ZEZUZ QUSLMBR WORK SPACE", 50)), in(name(replace, 10)), errc(0)},
                    job);
    }
    CallResult list_members(const std::string& library, const std::string& file, hostsim::state::Job* job = nullptr) {
        return call("QUSLMBR",
                    {in(qualified("REZOZEVE", "QTEMP")), in(name("MBRL0200", 8)), in(qualified(file, library)),
                     in(name("*ALL", 10)), in(Bytes{0xF0}), errc()},
                    job);
    }
    CallResult list_objects(const std::string& object, const std::string& library, const std::string& type,
                            hostsim::state::Job* job = nullptr) {
        return call("QUSLOBJ",
                    {in(qualified("REZOZEVE", "QTEMP")), in(name("OBJL0200", 8)), in(qualified(object, library)),
                     in(name(type, 10)), errc()},
                    job);
    }
    // The used part of the space, read as the client does: header, then all.
    Bytes read_space(hostsim::state::Job* job = nullptr) {
        auto head =
            call("QUSRTVUS", {in(qualified("REZOZEVE", "QTEMP")), in(be32(1)), in(be32(192)), out(192), errc(0)}, job);
        EXPECT_TRUE(head.ok) << head.escape;
        if (!head.ok) return {};
        auto used = u32_at(head.params[3].data, 104);
        auto all = call("QUSRTVUS",
                        {in(qualified("REZOZEVE", "QTEMP")), in(be32(1)), in(be32(used)), out(used), errc(0)}, job);
        EXPECT_TRUE(all.ok) << all.escape;
        return all.params[3].data;
    }
};

TEST_F(ListApis, MemberListHasTheGenericHeaderSectionsAndMbrl0200Entries) {
    auto created = create_space();
    ASSERT_TRUE(created.ok) << created.escape;
    auto listed = list_members("DEMO", "QRPGLESRC");
    ASSERT_TRUE(listed.ok) << listed.escape;
    EXPECT_EQ(error_id(listed.params.back()), "");
    auto space = read_space();
    ASSERT_GE(space.size(), 192u);
    EXPECT_EQ(text_at(space, 72, 8), "MBRL0200");
    EXPECT_EQ(text_at(space, 80, 10), "QUSLMBR");
    EXPECT_EQ(text_at(space, 103, 1), "C");
    EXPECT_EQ(u32_at(space, 104), space.size());
    const auto input = u32_at(space, 108), header = u32_at(space, 116), list = u32_at(space, 124);
    EXPECT_GE(input, 192u);
    EXPECT_GE(u32_at(space, 112), 59u);
    EXPECT_GE(header, input + u32_at(space, 112));
    EXPECT_GE(u32_at(space, 120), 92u);
    EXPECT_GE(list, header + u32_at(space, 120));
    EXPECT_EQ(u32_at(space, 132), 3u);
    EXPECT_EQ(u32_at(space, 136), 100u);
    EXPECT_EQ(u32_at(space, 128), 300u);
    EXPECT_EQ(u32_at(space, 140), 37u);
    // The echo of the call and the file it used.
    EXPECT_EQ(text_at(space, input, 10), "REZOZEVE");
    EXPECT_EQ(text_at(space, input + 10, 10), "QTEMP");
    EXPECT_EQ(text_at(space, input + 20, 8), "MBRL0200");
    EXPECT_EQ(text_at(space, input + 28, 10), "QRPGLESRC");
    EXPECT_EQ(text_at(space, input + 38, 10), "DEMO");
    EXPECT_EQ(text_at(space, input + 48, 10), "*ALL");
    EXPECT_EQ(text_at(space, input + 58, 1), "0");
    EXPECT_EQ(text_at(space, header, 10), "QRPGLESRC");
    EXPECT_EQ(text_at(space, header + 10, 10), "DEMO");
    EXPECT_EQ(text_at(space, header + 20, 2), "PF");
    EXPECT_EQ(u32_at(space, header + 80), 3u);
    EXPECT_EQ(text_at(space, header + 84, 1), "1");
    // Entries: name, type, two 13-character dates, text.
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < 3; ++i) names.push_back(text_at(space, list + i * 100, 10));
    EXPECT_EQ(names, (std::vector<std::string>{"#NATION", "ALPHA", "ORDERS"}));
    const auto orders = list + 200;
    EXPECT_EQ(text_at(space, orders + 10, 10), "RPGLE");
    EXPECT_EQ(text_at(space, orders + 20, 13).size(), 13u);
    EXPECT_EQ(text_at(space, orders + 20, 1), "1");
    EXPECT_EQ(text_at(space, orders + 33, 13).size(), 13u);
    EXPECT_EQ(text_at(space, orders + 46, 50), "Order entry");
}

TEST_F(ListApis, NamesOfACcsid277JobShowNationalLetters) {
    auto danish = start_job(277);
    ASSERT_TRUE(create_space(danish.get()).ok);
    ASSERT_TRUE(list_members("DEMO", "QRPGLESRC", danish.get()).ok);
    auto space = read_space(danish.get());
    ASSERT_GE(space.size(), 192u);
    EXPECT_EQ(u32_at(space, 140), 277u);
    const auto list = u32_at(space, 124);
    EXPECT_EQ(space[list], 0x7B);                                // the invariant name byte
    EXPECT_EQ(text_at(space, list, 10, 277), "\xC3\x86NATION");  // ÆNATION
    EXPECT_EQ(text_at(space, list, 10, 37), "#NATION");
}

TEST_F(ListApis, MemberListsOfOtherFilesAndFailures) {
    ASSERT_TRUE(create_space().ok);
    // A data file lists its one member and says it is no source file.
    ASSERT_TRUE(run("CRTPF FILE(DEMO/DATA) RCDLEN(10)"));
    ASSERT_TRUE(list_members("DEMO", "DATA").ok);
    auto space = read_space();
    EXPECT_EQ(u32_at(space, 132), 1u);
    EXPECT_EQ(text_at(space, u32_at(space, 116) + 84, 1), "0");
    // An empty source file: a complete list without entries.
    ASSERT_TRUE(list_members("DEMO", "QCLSRC").ok);
    space = read_space();
    EXPECT_EQ(text_at(space, 103, 1), "C");
    EXPECT_EQ(u32_at(space, 132), 0u);
    // *LIBL finds the file through the library list.
    ASSERT_TRUE(list_members("*LIBL", "QRPGLESRC").ok);
    EXPECT_EQ(u32_at(read_space(), 132), 3u);

    struct Case {
        std::string library, file, id;
    } cases[] = {{"DEMO", "NOFILE", "CPF9812"}, {"NOLIB", "QRPGLESRC", "CPF9810"}, {"OTHER", "QRPGLESRC", "CPF9812"}};
    for (const auto& c : cases) {
        auto r = list_members(c.library, c.file);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(error_id(r.params.back()), c.id) << c.library << "/" << c.file;
    }
    // Another job holding the file exclusively keeps the list from being made.
    ASSERT_TRUE(run("ALCOBJ OBJ((DEMO/QRPGLESRC *FILE *EXCL))", other_.get()));
    EXPECT_EQ(error_id(list_members("DEMO", "QRPGLESRC").params.back()), "CPF9803");
}

TEST_F(ListApis, TheSpaceBelongsToTheJobAndIsCreatedOnce) {
    // No space yet: the list API reports it in the error code.
    EXPECT_EQ(error_id(list_members("DEMO", "QRPGLESRC").params.back()), "CPF9801");
    ASSERT_TRUE(create_space().ok);
    EXPECT_TRUE(create_space(nullptr, "*YES").ok);
    auto again = create_space(nullptr, "*NO");
    EXPECT_FALSE(again.ok);  // no room in the error code: an escape message
    EXPECT_EQ(again.escape, "CPF9870");
    // The other job has its own QTEMP.
    EXPECT_EQ(error_id(list_members("DEMO", "QRPGLESRC", other_.get()).params.back()), "CPF9801");
    // The whole 16,000,000-byte space reads back, the unwritten part as the initial value.
    auto whole = call(
        "QUSRTVUS", {in(qualified("REZOZEVE", "QTEMP")), in(be32(1)), in(be32(kSpaceSize)), out(kSpaceSize), errc(0)});
    ASSERT_TRUE(whole.ok);
    EXPECT_EQ(whole.params[3].data.size(), kSpaceSize);
    EXPECT_EQ(whole.params[3].data.back(), 0);
    auto beyond =
        call("QUSRTVUS", {in(qualified("REZOZEVE", "QTEMP")), in(be32(kSpaceSize)), in(be32(2)), out(2), errc()});
    EXPECT_EQ(error_id(beyond.params[4]), "CPF3C14");
}

TEST_F(ListApis, ObjectListsOfALibraryAndOfQsys) {
    ASSERT_TRUE(create_space().ok);
    ASSERT_TRUE(list_objects("*ALL", "DEMO", "*ALL").ok);
    auto space = read_space();
    EXPECT_EQ(text_at(space, 80, 10), "QUSLOBJ");
    EXPECT_EQ(u32_at(space, 136), 108u);
    ASSERT_EQ(u32_at(space, 132), 2u);
    auto list = u32_at(space, 124);
    EXPECT_EQ(text_at(space, list, 10), "QCLSRC");
    EXPECT_EQ(text_at(space, list + 10, 10), "DEMO");
    EXPECT_EQ(text_at(space, list + 20, 10), "*FILE");
    EXPECT_EQ(text_at(space, list + 30, 1), "");
    EXPECT_EQ(text_at(space, list + 31, 10), "PF");
    EXPECT_EQ(text_at(space, list + 108 + 41, 50), "RPG sources");

    // Libraries are *LIB objects of QSYS; the job's QTEMP is not one of them.
    ASSERT_TRUE(list_objects("*ALL", "QSYS", "*LIB").ok);
    space = read_space();
    list = u32_at(space, 124);
    std::vector<std::string> libraries;
    for (std::uint32_t i = 0; i < u32_at(space, 132); ++i) libraries.push_back(text_at(space, list + i * 108, 10));
    EXPECT_NE(std::find(libraries.begin(), libraries.end(), "DEMO"), libraries.end());
    EXPECT_EQ(std::find(libraries.begin(), libraries.end(), "QTEMP"), libraries.end());

    // An object another job holds exclusively is listed with status L.
    ASSERT_TRUE(run("ALCOBJ OBJ((DEMO/QCLSRC *FILE *EXCL))", other_.get()));
    ASSERT_TRUE(list_objects("Q*", "DEMO", "*FILE").ok);
    space = read_space();
    list = u32_at(space, 124);
    EXPECT_EQ(text_at(space, list + 30, 1), "L");
    EXPECT_EQ(text_at(space, list + 108 + 30, 1), "");
    EXPECT_EQ(error_id(list_objects("*ALL", "NOLIB", "*ALL").params[4]), "CPF9810");
}

TEST_F(ListApis, FaultKnobsShapeTheListHeader) {
    ASSERT_TRUE(create_space().ok);
    struct Case {
        std::string fault;
        std::optional<std::int64_t> value;
        std::size_t offset;
        std::uint32_t expected;  // a 4-byte field, or the status byte's EBCDIC value
    } cases[] = {
        {"list-status", std::nullopt, 103, 0xC9},  // I
        {"list-status", 'P', 103, 0xD7},
        {"list-used-size", std::nullopt, 104, 16000001},
        {"list-entry-size", std::nullopt, 136, 99},
    };
    for (const auto& c : cases) {
        host_->faults.set({c.fault, "command", "QUSLMBR", true, c.value});
        ASSERT_TRUE(list_members("DEMO", "QRPGLESRC").ok);
        auto head = call("QUSRTVUS", {in(qualified("REZOZEVE", "QTEMP")), in(be32(1)), in(be32(192)), out(192)});
        const auto& h = head.params[3].data;
        EXPECT_EQ(c.offset == 103 ? h[103] : u32_at(h, c.offset), c.expected) << c.fault;
    }
    // API exceptions fill the error code with the message id of the knob's value.
    host_->faults.set({"api-exception", "command", "QUSLOBJ", true, 0x9820});
    EXPECT_EQ(error_id(list_objects("*ALL", "DEMO", "*ALL").params[4]), "CPF9820");
    EXPECT_EQ(error_id(list_objects("*ALL", "DEMO", "*ALL").params[4]), "");
}

}  // namespace
}  // namespace hostsim_test
