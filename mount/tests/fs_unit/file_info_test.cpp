// The file-information record filled from entry metadata, the modified time
// set back from a file time, and the paths open handles take after a rename.

#include "mount/src/filesystem/operations/file_info.hpp"
#include "mount/src/filesystem/rename_handles.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace voduzo::filesystem::operations {
namespace {

namespace volume = platform::volume;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t k1970 = 116'444'736'000'000'000;

TEST(FileInformation, TimesCountFrom1601AndSaturate) {
    const struct {
        const char* name;
        std::uint64_t seconds;
        std::uint32_t nanoseconds;
        std::uint64_t expected;
    } cases[] = {
        {"1970", 0, 0, k1970},
        {"nanoseconds divide by 100", 0, 999'999'999, k1970 + 9'999'999},
        {"below 100 ns", 1, 99, k1970 + 10'000'000},
        {"largest seconds", kMax, 0, kMax},
        {"seconds overflowing the multiplication", kMax / 10'000'000, 0, kMax},
        {"the addition overflowing", (kMax - k1970) / 10'000'000 + 1, 999'999'999, kMax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(filetime_of(c.seconds, c.nanoseconds), c.expected);
    }
}

TEST(FileInformation, FillsOneRecordFromTheMetadata) {
    EntryMetadata file{.size = 12345, .modified_seconds = 1'700'000'000, .modified_nanoseconds = 500};
    auto info = fill_file_info("/docs/a.txt", file);
    const std::uint64_t time = filetime_of(1'700'000'000, 500);
    EXPECT_EQ(info, (volume::FileInfo{.file_attributes = volume::kFileAttributeNormal,
                                      .allocation_size = 12345,
                                      .file_size = 12345,
                                      .creation_time = time,
                                      .last_access_time = time,
                                      .last_write_time = time,
                                      .change_time = time,
                                      .index_number = 0xcc94657038fbfc7full}));

    EntryMetadata directory{.size = 0, .directory = true};
    EXPECT_EQ(fill_file_info("/docs", directory).file_attributes, volume::kFileAttributeDirectory);
    EntryMetadata buffered{.size = 3, .buffered = true};
    EXPECT_EQ(fill_file_info("/QSYS/L/F/M.rpgle", buffered).file_attributes, volume::kFileAttributeNormal);
}

TEST(FileInformation, IndexNumbersFollowTheExactPath) {
    EXPECT_EQ(index_number_of("/docs/a.txt"), index_number_of("/docs/a.txt"));
    EXPECT_EQ(index_number_of("/DOCS/A.TXT"), 0x0e806b1d6833b0feull);
    EXPECT_NE(index_number_of("/docs/a.txt"), index_number_of("/docs/A.txt"));
    EXPECT_NE(index_number_of(""), index_number_of("/"));
}

TEST(FileInformation, ModifiedTimeFromAFileTime) {
    const struct {
        const char* name;
        std::uint64_t filetime;
        std::uint64_t seconds;
        std::uint32_t nanoseconds;
    } cases[] = {
        {"before 1970", 1, 0, 0},
        {"1970", k1970, 0, 0},
        {"with a fraction", k1970 + 10'000'000 * 5 + 1234567, 5, 123'456'700},
        {"largest", kMax, (kMax - k1970) / 10'000'000, static_cast<std::uint32_t>((kMax - k1970) % 10'000'000 * 100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EntryMetadata metadata{.modified_seconds = 99, .modified_nanoseconds = 99};
        set_modified_from_filetime(metadata, c.filetime);
        EXPECT_EQ(metadata.modified_seconds, c.seconds);
        EXPECT_EQ(metadata.modified_nanoseconds, c.nanoseconds);
        // Round trip, to the 100 ns the file time keeps.
        if (c.filetime >= k1970) {
            EXPECT_EQ(filetime_of(metadata.modified_seconds, metadata.modified_nanoseconds), c.filetime);
        }
    }
}

TEST(FileInformation, ModifiedNowIsTheSystemTimeSince1970) {
    EntryMetadata metadata{.modified_seconds = 1, .modified_nanoseconds = 1};
    set_modified_time(metadata, std::chrono::system_clock::time_point(std::chrono::nanoseconds(3'000'000'007)));
    EXPECT_EQ(metadata.modified_seconds, 3u);
    EXPECT_EQ(metadata.modified_nanoseconds, 7u);
    set_modified_time(metadata, std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
    EXPECT_EQ(metadata.modified_seconds, 0u);
    EXPECT_EQ(metadata.modified_nanoseconds, 0u);
}

}  // namespace
}  // namespace voduzo::filesystem::operations

namespace voduzo::filesystem {
namespace {

TEST(RenamedOpenHandles, PathsAtAndBelowTheOldPathMove) {
    const struct {
        const char* path;
        const char* old_path;
        const char* new_path;
        std::optional<std::string> expected;
    } cases[] = {
        {"/docs/a", "/docs/a", "/docs/b", "/docs/b"},     {"/docs/a/x/y.txt", "/docs/a", "/docs/b", "/docs/b/x/y.txt"},
        {"/docs/ab", "/docs/a", "/docs/b", std::nullopt}, {"/docs/a.txt", "/docs/a", "/docs/b", std::nullopt},
        {"/docs", "/docs/a", "/docs/b", std::nullopt},    {"/other/a", "/docs/a", "/docs/b", std::nullopt},
        {"/Docs/a", "/docs/a", "/docs/b", std::nullopt},  {"/docs/a/x", "/docs/a", "/", "/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(renamed_path(c.path, c.old_path, c.new_path), c.expected);
    }
}

TEST(RenamedOpenHandles, EveryLiveHandleFollowsAndClosedOnesAreDropped) {
    OpenFileRegistry registry;
    auto open = [&](std::string path) {
        auto state = std::make_shared<PoisonLock<OpenFileState>>();
        (*state->lock())->remote_path = std::move(path);
        EXPECT_TRUE(registry.add(state));
        return state;
    };
    auto renamed = open("/docs/dir");
    auto deep = open("/docs/dir/sub/deep.txt");
    auto sibling = open("/docs/dirt.txt");
    auto closed = open("/docs/dir/closed.txt");
    std::weak_ptr<PoisonLock<OpenFileState>> closed_weak = closed;
    closed.reset();

    ASSERT_TRUE(rename_open_handles(registry, "/docs/dir", "/docs/moved"));
    auto path_of = [](const SharedOpenState& state) { return (*state->lock())->remote_path; };
    EXPECT_EQ(path_of(renamed), "/docs/moved");
    EXPECT_EQ(path_of(deep), "/docs/moved/sub/deep.txt");
    EXPECT_EQ(path_of(sibling), "/docs/dirt.txt");
    EXPECT_TRUE(closed_weak.expired());
    auto live = registry.live();
    ASSERT_TRUE(live);
    EXPECT_EQ(live->size(), 3u);
}

// The size writes through an entry made is what the next entry opened on
// the path takes, even when that entry is the first one open by then, as
// long as the opening asked the host before the writes settled there.
// The size a path's record holds, whenever it was made.
std::expected<std::optional<std::uint64_t>, errors::NtStatus> recorded(OpenFileRegistry& registry,
                                                                       std::string_view path) {
    auto found = registry.recorded_size(path, OpenFileRegistry::kOpenedLast);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>{(*found)->size};
}

TEST(WrittenSizes, AnOpeningThatAskedTheHostBeforeTheWritesSettledKeepsTheirSize) {
    enum class Step { Write, Open, Settle };
    const struct {
        const char* name;
        std::vector<Step> order;
        std::optional<std::uint64_t> taken;
    } cases[] = {
        {"opened after the writer's cleanup: the host's size", {Step::Write, Step::Settle, Step::Open}, std::nullopt},
        {"opened before the writer's cleanup", {Step::Write, Step::Open, Step::Settle}, 120},
        {"opened before the write", {Step::Open, Step::Write, Step::Settle}, 120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenFileRegistry registry;
        auto writer = std::make_shared<PoisonLock<OpenFileState>>();
        (*writer->lock())->remote_path = "/logs/app.log";
        ASSERT_TRUE(registry.add(writer));
        std::uint64_t opened_at = 0;
        for (const auto step : c.order) {
            if (step == Step::Write) {
                ASSERT_TRUE(registry.note_size("/logs/app.log", 120, true));
            }
            if (step == Step::Open) opened_at = registry.begin_opening();
            if (step == Step::Settle) {
                ASSERT_TRUE(registry.settled("/logs/app.log"));
            }
        }
        writer.reset();  // released before the new entry registers
        auto reader = std::make_shared<PoisonLock<OpenFileState>>();
        (*reader->lock())->remote_path = "/logs/app.log";
        ASSERT_TRUE(registry.add(reader, nullptr, opened_at));
        const auto written = recorded(registry, "/logs/app.log");
        ASSERT_TRUE(written);
        EXPECT_EQ(*written, c.taken);
    }
    // A truncation recorded while an opening asked the host is the size it
    // takes, smaller than the host's earlier answer; one recorded before the
    // opening began leaves the larger answer to the host.
    {
        OpenFileRegistry sizes;
        ASSERT_TRUE(sizes.note_size("/logs/app.log", 4096, true));
        const auto asked_before = sizes.begin_opening();
        ASSERT_TRUE(sizes.note_size("/logs/app.log", 0, false));
        const auto asked_after = sizes.begin_opening();
        const auto before = sizes.recorded_size("/logs/app.log", asked_before);
        ASSERT_TRUE(before && *before);
        EXPECT_EQ((*before)->size, 0u);
        EXPECT_TRUE((*before)->since_opening);
        const auto after = sizes.recorded_size("/logs/app.log", asked_after);
        ASSERT_TRUE(after && *after);
        EXPECT_FALSE((*after)->since_opening);
    }
    // An entry made without an opening's mark (a new file) starts from the
    // host's size.
    OpenFileRegistry registry;
    ASSERT_TRUE(registry.note_size("/new.txt", 7, true));
    auto made = std::make_shared<PoisonLock<OpenFileState>>();
    (*made->lock())->remote_path = "/new.txt";
    ASSERT_TRUE(registry.add(made));
    const auto written = recorded(registry, "/new.txt");
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, std::optional<std::uint64_t>{});
}

TEST(RenamedOpenHandles, APoisonedStateStopsTheRewrite) {
    OpenFileRegistry registry;
    std::vector<SharedOpenState> states;
    for (const char* path : {"/d/a", "/d/b", "/d/c"}) {
        states.push_back(std::make_shared<PoisonLock<OpenFileState>>());
        (*states.back()->lock())->remote_path = std::string(path) == "/d/a" ? "/d/x" : "/d/x/" + std::string(path + 3);
        ASSERT_TRUE(registry.add(states.back()));
    }
    // The second one was left half changed by a failed holder.
    try {
        auto held = states[1]->lock();
        throw std::runtime_error("failed holder");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(states[1]->is_poisoned());

    auto result = rename_open_handles(registry, "/d/x", "/d/y");
    EXPECT_EQ(result,
              (std::expected<void, errors::NtStatus>(std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR))));
    EXPECT_EQ((*states[0]->lock())->remote_path, "/d/y");
    EXPECT_EQ((*states[2]->lock())->remote_path, "/d/x/c");
}

}  // namespace
}  // namespace voduzo::filesystem
