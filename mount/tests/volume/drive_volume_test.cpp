/*
 * Checks the drive's start-up and volume rules as plain function calls, with no mount and no host.
 * Most tests run a table of inputs through one function and compare the whole result, each row
 * traced by its name or a distinguishing value. Label limits are counted in UTF-16 units while the
 * strings themselves are UTF-8, so the expected texts depend on both counts. The free space cache
 * is the one stateful subject: a hand-moved clock and a counting lambda stand in for time and the
 * host, and its steps must run in the order written.
 */
#include "base/async/clock.hpp"
#include "mount/src/filesystem/configuration.hpp"
#include "mount/src/filesystem/errors/status.hpp"
#include "mount/src/filesystem/security/user_security.hpp"
#include "mount/src/filesystem/volume_label.hpp"
#include "mount/src/filesystem/volume_space.hpp"
#include "platform/src/volume/names.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <unistd.h>

namespace drive_volume_test {
namespace {

namespace fs = voduzo::filesystem;
using rudiv::qsys::storage::SystemStorage;

// The drive's status names are the volume layer's table itself, not a copy.
template <class T>
constexpr bool same_entity(T* a, T* b) {
    // Comparing addresses tells one object from two with equal contents. Both arguments must
    // deduce the same T, so differing types already fail to compile, and constexpr lets the check
    // run at build time.
    return a == b;
}
static_assert(same_entity(&fs::errors::STATUS_ACCESS_DENIED, &platform::volume::STATUS_ACCESS_DENIED));
static_assert(same_entity(&fs::errors::status_name, &platform::volume::status_name));

// Rows with several bad values fix the order of the checks: file port 0 with counts 0 and 5
// reports the ports, and counts 5 and 0 report the directory sessions. Reordering the checks
// changes which message the user gets.
TEST(DriveConfiguration, ChecksPortsThenSessionCounts) {
    const std::string ports = "service ports must be between 1 and 65535";
    const std::string directories = "directory session count must be between 1 and 4";
    const std::string workers = "QSYS directory workers must be between 1 and 4";
    const struct {
        const char* name;
        fs::ServicePorts ports;
        std::uint8_t directory_sessions;
        std::uint8_t qsys_workers;
        std::string error;
    } cases[] = {
        {"defaults", {8476, 8475, 8473}, 1, 1, ""},
        {"largest counts", {1, 65535, 2}, 4, 4, ""},
        {"sign-on port 0", {0, 8475, 8473}, 1, 1, ports},
        {"command port 0", {8476, 0, 8473}, 1, 1, ports},
        {"file port 0 before bad counts", {8476, 8475, 0}, 0, 5, ports},
        {"no directory session", {8476, 8475, 8473}, 0, 1, directories},
        {"five directory sessions", {8476, 8475, 8473}, 5, 0, directories},
        {"no QSYS worker", {8476, 8475, 8473}, 1, 0, workers},
        {"five QSYS workers", {8476, 8475, 8473}, 4, 5, workers},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = fs::check_configuration(c.ports, c.directory_sessions, c.qsys_workers);
        // Success is mapped to an empty string, so one comparison covers both the accepted rows
        // and the exact error text.
        EXPECT_EQ(checked ? std::string() : checked.error()->display(), c.error);
    }
}

// The set drops duplicates, so two roles sharing an id would leave a number missing from the
// expected nine. With maxima of 4, as in the messages above, the inserts are 2 + 4 + 3 = 9.
TEST(DriveConfiguration, SessionIdsAreDistinctAndOneToNine) {
    std::set<int> ids{fs::kContentSessionId, fs::kSourceSessionId};
    for (std::size_t i = 0; i < fs::kMaxDirectorySessions; ++i) ids.insert(fs::directory_session_id(i));
    // Extra workers have one id fewer than the maximum worker count. Adding to i instead of
    // subtracting from the maximum avoids unsigned wrap-around if that maximum were 0.
    for (std::size_t i = 0; i + 1 < fs::kMaxQsysDirectoryWorkers; ++i) ids.insert(fs::qsys_worker_session_id(i));
    EXPECT_EQ(ids, (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// The first switch wins: with both on, the budget is the same as with the first alone. With
// neither there is no budget at all, which is distinct from a budget of zero.
TEST(DriveConfiguration, ContentCacheBudgetFollowsTheSwitches) {
    EXPECT_EQ(fs::content_cache_budget(false, false), std::nullopt);
    EXPECT_EQ(fs::content_cache_budget(true, false), (fs::ContentCacheBudget{134217728, 16777216}));
    EXPECT_EQ(fs::content_cache_budget(true, true), (fs::ContentCacheBudget{134217728, 16777216}));
    EXPECT_EQ(fs::content_cache_budget(false, true), (fs::ContentCacheBudget{8388608, 65536}));
}

// Three bytes in UTF-8 but a single UTF-16 unit, so it costs 1 against a label limit.
const std::string kEllipsis = "\xE2\x80\xA6";
const std::string kEmoji = "\xF0\x9F\x98\x80";  // two UTF-16 units

// The fill constructor of std::string repeats only a single char, and the emoji takes four.
std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// The ellipsis counts towards the limit. "a", the emoji and "bc" make 5 units; a limit of 4 leaves
// 3 before the ellipsis, which "a" and the pair fill exactly. With "ab" first, only half the pair
// would fit, so it is dropped whole and the result is 3 units long.
TEST(VolumeLabel, CutsAtWholeCharactersWithAnEllipsis) {
    const struct {
        std::string text;
        std::size_t units;
        std::string expected;
    } cases[] = {
        {"abc", 3, "abc"},
        {"abcd", 3, "ab" + kEllipsis},
        {"abcd", 0, ""},
        {"abcd", 1, kEllipsis},
        {"a" + kEmoji + "b", 4, "a" + kEmoji + "b"},
        {"a" + kEmoji + "bc", 4, "a" + kEmoji + kEllipsis},
        {"ab" + kEmoji + "c", 4, "ab" + kEllipsis},  // the pair is never split
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(fs::truncate_utf16(c.text, c.units), c.expected);
    }
}

// In the long row both parts are shortened to land exactly on the limit: 19 + 1 for the host, 2
// for " (", 1 + 8 for the path's tail and 1 for ")" make 32. A closing parenthesis survives the
// cut even when it belongs to the host name. Twenty emoji keep only 15, since a sixteenth would
// leave no unit for the ellipsis.
TEST(VolumeLabel, DefaultLabelNamesHostAndRootFolder) {
    using voduzo::mount_layout::MountLayout;
    const std::string host25(25, 'h');
    const std::string long_path = "/home/developer/projects/payroll";
    const struct {
        const char* name;
        std::string host;
        MountLayout layout;
        std::string expected;
    } cases[] = {
        {"fits", "devhost12345", {{"/home/dev", "/", false}}, "devhost12345 (/home/dev)"},
        {"long host and path",
         host25,
         {{long_path, "/", false}},
         std::string(19, 'h') + kEllipsis + " (" + kEllipsis + "/payroll)"},
        {"folder layout uses the host", "devhost", {{"/home/dev", "/dev", false}}, "devhost"},
        {"no layout", "devhost", {}, "devhost"},
        {"host over 32 units", std::string(40, 'h'), {}, std::string(31, 'h') + kEllipsis},
        {"host ending with a parenthesis", std::string(40, 'h') + ")", {}, std::string(30, 'h') + kEllipsis + ")"},
        {"characters above U+FFFF", repeat(kEmoji, 20), {}, repeat(kEmoji, 15) + kEllipsis},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string label = fs::default_volume_label(c.host, c.layout);
        EXPECT_EQ(label, c.expected);
        EXPECT_LE(platform::volume::utf16_units(label), fs::kMaxVolumeLabelUnits);
    }
}

// The NUL check covers blank input too, so spaces around a NUL are refused and do not fall back to
// the default. The rows with a NUL pass an explicit length, because construction from a bare
// literal would stop at it.
TEST(VolumeLabel, AnExplicitLabelReplacesTheDefaultUnlessBlank) {
    const struct {
        const char* name;
        std::string requested;
        std::string expected;  // the label, or the error
        bool ok;
    } cases[] = {
        {"blank keeps the default", "   ", "default", true},
        {"empty keeps the default", "", "default", true},
        {"NUL refused", std::string("a\0b", 3), "volume label must not contain null bytes", false},
        {"blank with NUL refused", std::string(" \0 ", 3), "volume label must not contain null bytes", false},
        {"kept as given, untrimmed", " Work ", " Work ", true},
        {"fitted", std::string(33, 'x'), std::string(31, 'x') + kEllipsis, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto label = fs::apply_volume_label("default", c.requested);
        EXPECT_EQ(label.has_value(), c.ok);
        EXPECT_EQ(label ? *label : label.error()->display(), c.expected);
    }
}

TEST(UserSecurity, GivesTheMountingUserAloneAccess) {
    const auto descriptor = fs::security::user_security_descriptor({.uid = 1000, .gid = 100});
    EXPECT_EQ(descriptor, (platform::volume::SecurityDescriptor{1000, 100, 0700, 0600}));
    EXPECT_EQ(descriptor.directory_mode & 0077, 0u);
    EXPECT_EQ(descriptor.file_mode & 0177, 0u);  // nobody else, and no execution

    // The effective ids are expected, which differ from the real ones in a set-user-ID process.
    const auto current = fs::security::current_user();
    EXPECT_EQ(current.uid, ::geteuid());
    EXPECT_EQ(current.gid, ::getegid());
}

// Usage is in millionths of the capacity and a megabyte is 1,000,000 bytes: 1000 MB at 250,000
// leaves 750,000,000 bytes free. Usage above 1,000,000 gives 0 free, not an unsigned wrap-around.
TEST(VolumeSpace, ComputesBytesFromTheStorageReply) {
    const struct {
        std::uint32_t megabytes;
        std::uint32_t usage;
        fs::VolumeSpace expected;
    } cases[] = {
        {1000, 250'000, {1'000'000'000, 750'000'000}},
        {1000, 1'000'000, {1'000'000'000, 0}},
        {1000, 1'500'000, {1'000'000'000, 0}},
        {1000, 0, {1'000'000'000, 1'000'000'000}},
        // The product exceeds 64 bits: 4,294,967,295e6 x 999,999.
        {0xFFFFFFFF, 999'999, {4'294'967'295'000'000, 4'294'967'295}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.usage);
        EXPECT_EQ(fs::volume_space_of(SystemStorage{.system_asp_capacity = c.megabytes, .system_asp_usage = c.usage}),
                  c.expected);
    }
}

// The starting figures count as fresh from construction, so nothing is asked at 29 s; at exactly
// 30 s they have expired and the host is asked once.
TEST(VolumeSpace, AsksTheHostAtMostOncePerTimeToLive) {
    base::async::ManualClock clock;
    fs::VolumeSpaceCache cache(clock, std::chrono::seconds(30), {100, 40});
    int queries = 0;
    int reported = 0;
    zezuz::Result<SystemStorage> answer = SystemStorage{.system_asp_capacity = 1000, .system_asp_usage = 250'000};
    // Captures by reference, so assigning to answer later turns the same query into a failing one.
    const auto query = [&]() {
        ++queries;
        return answer;
    };
    const auto report = [&](const zezuz::ZezuzError&) { ++reported; };

    EXPECT_EQ(cache.get(query, report), (fs::VolumeSpace{100, 40}));
    clock.advance(std::chrono::seconds(29));
    EXPECT_EQ(cache.get(query, report), (fs::VolumeSpace{100, 40}));
    EXPECT_EQ(queries, 0);

    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(cache.get(query, report), (fs::VolumeSpace{1'000'000'000, 750'000'000}));
    EXPECT_EQ(cache.get(query, report), (fs::VolumeSpace{1'000'000'000, 750'000'000}));
    EXPECT_EQ(queries, 1);

    // A failing host: the last figures, the failure reported, and the next ask tries again.
    answer = std::unexpected(zezuz::error::from_message("connection reset by peer"));
    clock.advance(std::chrono::seconds(31));
    EXPECT_EQ(cache.get(query, report), (fs::VolumeSpace{1'000'000'000, 750'000'000}));
    EXPECT_EQ(cache.get(query, report), (fs::VolumeSpace{1'000'000'000, 750'000'000}));
    // One success plus two failures. A failed ask does not renew the figures' age, so the second
    // get asks again with no clock advance.
    EXPECT_EQ(queries, 3);
    EXPECT_EQ(reported, 2);
}

// Here the cut adds no ellipsis: 40 letters become 32. Thirty-one letters and an emoji are 33
// units, and as the pair cannot be halved, 31 remain.
TEST(VolumeSpace, VolumeInformationCarriesFiguresAndAtMost32LabelUnits) {
    const struct {
        std::string label;
        std::string expected;
    } cases[] = {
        {"devhost (/home/dev)", "devhost (/home/dev)"},
        {std::string(40, 'x'), std::string(32, 'x')},
        {std::string(31, 'x') + kEmoji, std::string(31, 'x')},
        {repeat(kEmoji, 16), repeat(kEmoji, 16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(fs::volume_info({7, 3}, c.label), (platform::volume::VolumeInfo{7, 3, c.expected}));
    }
}

}  // namespace
}  // namespace drive_volume_test
