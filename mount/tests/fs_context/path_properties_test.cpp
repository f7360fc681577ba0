/*
 * Checks how the store of path properties keys, ages, renews and drops its records. Each test
 * publishes attribute entries into a store of its own and reads them back through the cached
 * lookup. Time comes from a manual clock, so an age is exact and no test has to wait.
 */
#include "mount/src/filesystem/path_properties.hpp"

#include "base/async/clock.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace voduzo::filesystem {
namespace {

// Builds an entry with member details, which is what makes publishing store a record; only the
// description varies, so it can tell which publish a lookup returned.
rudiv::ifs::AttributeEntry member_entry(std::string text) {
    rudiv::ifs::AttributeEntry entry;
    entry.member_details = std::make_unique<rudiv::ifs::EntryMemberDetail>(
        rudiv::ifs::EntryMemberDetail{"DRVLIB", "QRPGLESRC", "HELLO", "RPGLE", std::move(text), 37, 92});
    return entry;
}

// Gives nullopt for a record that is absent and for one that is too old alike, so a test cannot
// tell the two apart here.
std::optional<PathProperties> lookup(PathPropertiesStore& store, std::string_view path) {
    auto record = metadata_pipe::cached_entry_lookup(store, path);
    if (!record) return std::nullopt;
    return record->properties;
}

// Both spellings reduce to one key, so the second publish replaces the first record instead of
// adding another, and forgetting by a third spelling removes it.
TEST(PathProperties, KeysIgnoreAsciiCaseAndSlashDirection) {
    base::async::ManualClock clock;
    PathPropertiesStore store(clock, std::chrono::seconds(30));
    publish_path_properties(store, "/QSYS/DRVLIB/QRPGLESRC/HELLO.rpgle", member_entry("first"));
    publish_path_properties(store, "\\qsys\\drvlib\\qrpglesrc\\hello.RPGLE", member_entry("second"));
    auto found = lookup(store, "/qsys/DRVLIB/QRPGLESRC/hello.rpgle");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->description, "second");
    EXPECT_EQ(found->kind, PathProperties::Kind::Member);
    EXPECT_EQ(found->attribute, "RPGLE");

    store.forget("/QSYS/DRVLIB/QRPGLESRC/HELLO.RPGLE");
    EXPECT_FALSE(lookup(store, "/QSYS/DRVLIB/QRPGLESRC/HELLO.rpgle"));
    store.forget("/never/published");  // nothing to do
}

// A default entry has no member details, so there is nothing to keep for the path.
TEST(PathProperties, PlainIfsEntriesStoreNothing) {
    base::async::ManualClock clock;
    PathPropertiesStore store(clock, std::chrono::seconds(30));
    publish_path_properties(store, "/home/a.txt", rudiv::ifs::AttributeEntry{});
    EXPECT_FALSE(lookup(store, "/home/a.txt"));
}

// The age must be strictly below the time to live: with 30 seconds, age 29 is served and age 30 is
// not. With zero even a record of age 0 fails the test, so nothing is ever served.
TEST(PathProperties, EntriesAreServedWhileYoungerThanTheTimeToLive) {
    const struct {
        std::chrono::seconds ttl;
        std::chrono::seconds age;
        bool served;
    } cases[] = {{std::chrono::seconds(0), std::chrono::seconds(0), false},
                 {std::chrono::seconds(30), std::chrono::seconds(29), true},
                 {std::chrono::seconds(30), std::chrono::seconds(30), false}};
    for (const auto& c : cases) {
        base::async::ManualClock clock;
        PathPropertiesStore store(clock, c.ttl);
        publish_path_properties(store, "/QSYS/L/F/M.rpgle", member_entry("m"));
        clock.advance(c.age);
        EXPECT_EQ(lookup(store, "/QSYS/L/F/M.rpgle").has_value(), c.served) << c.ttl.count() << " " << c.age.count();
        EXPECT_FALSE(lookup(store, "/QSYS/L/F/M.rpgle").has_value() && !c.served);
    }
}

TEST(PathProperties, ConfirmationRenewsStoredEntriesUnderTheirLookupKey) {
    base::async::ManualClock clock;
    PathPropertiesStore store(clock, std::chrono::seconds(30));
    publish_path_properties(store, "/QSYS/L/F/KEPT.rpgle", member_entry("kept"));
    publish_path_properties(store, "/QSYS/L/F/AGED.rpgle", member_entry("aged"));
    clock.advance(std::chrono::seconds(20));
    // At 20 seconds this restarts the age of KEPT only. At 40 seconds KEPT is 20 old and still
    // served, while AGED is 40 old and past its 30.
    confirm_path_properties(store, {"\\qsys\\l\\f\\kept.RPGLE", "/QSYS/L/F/NEVER.rpgle"});
    clock.advance(std::chrono::seconds(20));
    EXPECT_TRUE(lookup(store, "/QSYS/L/F/KEPT.rpgle"));
    EXPECT_FALSE(lookup(store, "/QSYS/L/F/AGED.rpgle"));
    EXPECT_FALSE(lookup(store, "/QSYS/L/F/NEVER.rpgle")) << "confirming creates no record";
    // Only ASCII letters are lowered; the Ä keeps its case, so names that differ in such a
    // letter's case have different keys.
    EXPECT_EQ(lookup_key("\\QSYS\\Lib\\Ä.rpgle"), "/qsys/lib/Ä.rpgle");
}

TEST(PathProperties, SubtreeForgettingKeepsSiblings) {
    base::async::ManualClock clock;
    PathPropertiesStore store(clock, std::chrono::seconds(30));
    for (const char* path : {"/QSYS/L/F/A.rpgle", "/QSYS/L/F/B.rpgle", "/QSYS/L/FX/C.rpgle"})
        publish_path_properties(store, path, member_entry(path));
    // The match ends at a path separator: /qsys/l/f covers A and B, but not /qsys/l/fx/c.rpgle,
    // although the text begins the same.
    store.forget_subtree("/qsys/l/f/");
    EXPECT_FALSE(lookup(store, "/QSYS/L/F/A.rpgle"));
    EXPECT_FALSE(lookup(store, "/QSYS/L/F/B.rpgle"));
    EXPECT_TRUE(lookup(store, "/QSYS/L/FX/C.rpgle"));
    // A path of slashes alone stands for the root, so the remaining record goes too.
    store.forget_subtree("//");
    EXPECT_FALSE(lookup(store, "/QSYS/L/FX/C.rpgle"));
}

}  // namespace
}  // namespace voduzo::filesystem
