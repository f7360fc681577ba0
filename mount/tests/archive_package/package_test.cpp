// The save package end to end: the manifest's stored form and strict reading,
// the writer publishing a package and the reader extracting it, and what each
// refuses, leaving no temporary file behind.

#include "crafted.hpp"
#include "test_files.hpp"

#include "mount/src/archive_export/package/format.hpp"
#include "mount/src/archive_export/package/temp_file.hpp"
#include "mount/src/archive_export/package/writer.hpp"
#include "mount/src/archive_import/package/manifest_reader.hpp"
#include "mount/src/archive_import/package/reader.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace package_test;
namespace fs = std::filesystem;
namespace fmt = voduzo::package;
namespace writer = voduzo::archive_export::package;
namespace reader = voduzo::archive_import::package;

// Byte i is seed + 13 * i, cut to 8 bits, so 'a' gives 97, 110, 123, 136 and so on. The length is
// always a multiple of 528 because the writer and the manifest reader both refuse an archive that
// is not whole records. Different seeds give the tests different contents.
std::string archive_bytes(std::size_t records, char seed) {
    std::string out;
    for (std::size_t i = 0; i < records * 528; ++i) out.push_back(static_cast<char>(seed + i * 13));
    return out;
}

std::string sha256_hex(const std::string& bytes) {
    fmt::Sha256 sha;
    sha.update(bytes.data(), bytes.size());
    return sha.hex();
}

// Length and digest are computed from the archive passed in, so the manifest agrees with it until
// a test changes one of them. Only the fields of a members selection are filled and objects stays
// empty. The second member name is not ASCII, which takes UTF-8 through the JSON text and back.
fmt::Manifest members_manifest(const std::string& archive) {
    fmt::Manifest m;
    m.created_at_unix_seconds = 1700000000;
    m.kind = fmt::SelectionKind::Members;
    m.source_library = "SRCLIB";
    m.source_file = "QRPGLESRC";
    m.members = {"PAYROLL", "ÄNDERN"};
    m.requested_target_release = "*CURRENT";
    m.inventory = {{"QRPGLESRC", "*FILE", "", "PF"}, {"QRPGLESRC", "*FILE", "PAYROLL", "RPGLE"}};
    m.owners = {{"QRPGLESRC", "*FILE", "QPGMR"}};
    m.source_name_ccsid = 273;
    m.archive_bytes = archive.size();
    m.archive_sha256 = sha256_hex(archive);
    return m;
}

// Directory iteration has no fixed order, so the names are sorted before they are compared with a
// list. Names that start with a dot are included, which is how a forgotten staging or partial file
// would show up.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PackageManifest, StoredFormIsCompactWithSortedKeysAndReadsBack) {
    const std::string archive = archive_bytes(1, 'a');
    const auto m = members_manifest(archive);
    auto text = fmt::manifest_text(m);
    ASSERT_TRUE(text.has_value());
    // The text is compared byte for byte because the package id is a hash over these bytes:
    // another key order or one extra blank would give the same manifest a different id. Keys are
    // sorted at every level, and a members selection is written as version 2. Only the digest is
    // spliced in; 528 is the single record made above.
    EXPECT_EQ(*text,
              R"({"archive":{"entry":"objects.savf","sha256":")" + m.archive_sha256 +
                  R"(","sizeBytes":528},"createdAtUnixSeconds":1700000000,"format":"quovanta-save",)"
                  R"("producer":{"adapterVersion":"0.1.0","application":"Quovanta"},)"
                  R"("save":{"requestedTargetRelease":"*CURRENT","savedInventory":[{"attribute":"PF","member":"",)"
                  R"("name":"QRPGLESRC","objectType":"*FILE"},{"attribute":"RPGLE","member":"PAYROLL","name":"QRPGLESRC",)"
                  R"("objectType":"*FILE"}],"savedOwners":[{"name":"QRPGLESRC","objectType":"*FILE","owner":"QPGMR"}],)"
                  R"("sourceNameCcsid":273},"selection":{"items":[{"name":"PAYROLL"},{"name":"ÄNDERN"}],"kind":"members",)"
                  R"("sourceFile":"QRPGLESRC","sourceLibrary":"SRCLIB"},"version":2})");
    auto read = reader::read_manifest(*text, 1 << 20);
    ASSERT_TRUE(read.has_value()) << read.error()->display();
    EXPECT_EQ(read->manifest, m);

    // Each selection kind and an absent CCSID read back to the same record.
    for (auto kind : {fmt::SelectionKind::Library, fmt::SelectionKind::Objects}) {
        // Starts from the members manifest and clears what belongs only to that kind. The reader
        // refuses sourceFile in an objects selection, so a value left here could not come back
        // equal.
        fmt::Manifest other = m;
        other.kind = kind;
        other.source_file.clear();
        other.members.clear();
        if (kind == fmt::SelectionKind::Objects) other.objects = {{"PAYROLL", "*PGM"}, {"DATA", "*FILE"}};
        // An absent CCSID has to be left out of the text, not written as null, since the reader
        // refuses null for this key.
        other.source_name_ccsid.reset();
        auto other_text = fmt::manifest_text(other);
        ASSERT_TRUE(other_text.has_value());
        auto other_read = reader::read_manifest(*other_text, 1 << 20);
        ASSERT_TRUE(other_read.has_value()) << other_read.error()->display();
        EXPECT_EQ(other_read->manifest, other);
    }
}

TEST(PackageManifest, RefusesEverythingButTheKnownRecords) {
    // Lower case and exactly 64 digits, the only form the reader takes; cases below try upper case
    // and 63 digits.
    const std::string sha(64, 'a');
    // A valid objects manifest with whitespace and keys out of order, edited per case.
    const std::string base = R"( { "version" : 1, "format":"quovanta-save", "createdAtUnixSeconds":253402300799,
        "producer":{"application":"Quovanta","adapterVersion":"0.1.0"},
        "selection":{"kind":"objects","sourceLibrary":"LIB","items":[{"name":"A","objectType":"*PGM"}]},
        "save":{"requestedTargetRelease":"V7R4M0","savedInventory":[],"savedOwners":[]},
        "archive":{"entry":"objects.savf","sizeBytes":1056,"sha256":")" + sha + R"("} } )";
    // Replaces only the first match, so the searched text must be specific enough to hit the
    // intended place: "1056" occurs once, as sizeBytes. If the text is not found, the test is
    // marked as failed and the base comes back unedited, which keeps a stale edit from passing
    // unnoticed.
    auto edit = [&](std::string from, std::string to) {
        std::string text = base;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    struct Case {
        const char* what;
        std::string text;
        // The largest archive length the reader may accept, with the limit itself included: the
        // base declares 1056 bytes, two records, and passes with 1056 but not with 1055.
        std::uint64_t budget;
        const char* message;  // "" accepted; otherwise a part of the refusal
    };
    // Each case makes one edit to an accepted text, so a refusal can be traced to that edit. Order
    // of checks shows in the messages: when savedOwners is renamed to x, the unknown key is
    // reported and not the missing one, so the missing-key message needs a case that removes the
    // key altogether. The base creation time is the last second of the year 9999, and adding one
    // second is refused.
    const std::vector<Case> cases = {
        {"accepted", base, 1056, ""},
        {"extra top-level key", edit(R"("version" : 1,)", R"("version" : 1, "x":0,)"), 1056, "Unknown manifest key x"},
        {"extra nested key", edit(R"("objectType":"*PGM")", R"("objectType":"*PGM","member":"")"), 1056,
         "Unknown manifest key selection.items[].member"},
        {"members key in an objects selection", edit(R"("kind":"objects",)", R"("kind":"objects","sourceFile":"F",)"),
         1056, "Unknown manifest key selection.sourceFile"},
        {"missing key", edit(R"("savedOwners":[])", R"("x":[])"), 1056, "Unknown manifest key save.x"},
        {"missing owners", edit(R"(,"savedOwners":[])", ""), 1056, "Missing manifest key save.savedOwners"},
        {"null CCSID", edit(R"("savedOwners":[])", R"("savedOwners":[],"sourceNameCcsid":null)"), 1056,
         "save.sourceNameCcsid must be a non-negative integer"},
        {"CCSID too large", edit(R"("savedOwners":[])", R"("savedOwners":[],"sourceNameCcsid":65536)"), 1056,
         "out of range"},
        {"wrong type", edit(R"("version" : 1)", R"("version" : "1")"), 1056, "version must be a non-negative integer"},
        {"duplicate key", edit(R"("version" : 1,)", R"("version" : 1, "version" : 1,)"), 1056, "uplicate"},
        {"deep nesting", edit(R"("objectType":"*PGM")", R"("objectType":{"a":[1]})"), 1056, "nesting"},
        {"trailing characters", base + "x", 1056, ""},
        {"format with a trailing blank", edit(R"("quovanta-save")", R"("quovanta-save ")"), 1056,
         "Unsupported save package format or metadata"},
        {"foreign application", edit(R"("Quovanta")", R"("quovanta")"), 1056, "Unsupported save package format or metadata"},
        {"adapter version of 129 bytes", edit(R"("0.1.0")", "\"" + std::string(129, '9') + "\""), 1056,
         "Unsupported save package format or metadata"},
        {"creation time after 9999", edit("253402300799", "253402300800"), 1056,
         "Unsupported save package format or metadata"},
        {"foreign archive entry", edit(R"("entry":"objects.savf")", R"("entry":"x.savf")"), 1056,
         "Unsupported save package format or metadata"},
        {"version 2 for objects", edit(R"("version" : 1)", R"("version" : 2)"), 1056,
         "Package version and explicit selection kind disagree"},
        {"version 1 for a library",
         edit(R"("kind":"objects","sourceLibrary":"LIB","items":[{"name":"A","objectType":"*PGM"}])",
              R"("kind":"library","sourceLibrary":"LIB")"),
         1056, "Package version and explicit selection kind disagree"},
        {"unknown kind", edit(R"("kind":"objects")", R"("kind":"Objects")"), 1056, "Unknown selection kind"},
        {"archive over the budget", base, 1055, "invalid archive length, budget or lowercase SHA-256"},
        {"length not whole records", edit("1056", "1000"), 1056, "invalid archive length, budget or lowercase SHA-256"},
        {"upper-case digest", edit(sha, std::string(64, 'A')), 1056, "invalid archive length, budget or lowercase SHA-256"},
        {"short digest", edit(sha, std::string(63, 'a')), 1056, "invalid archive length, budget or lowercase SHA-256"},
        {"not an object", "[1]", 1056, "must be a JSON object"},
        // Owner and inventory rows: every key, nothing else, strings only; or
        // an array of exactly as many strings in key order.
        {"owner rows in both forms",
         edit(R"("savedOwners":[])", R"("savedOwners":[{"name":"A","objectType":"*PGM","owner":"QPGMR"},)"
                                     R"(["B","*FILE","DEV"]])"),
         1056, ""},
        {"inventory rows in both forms",
         edit(R"("savedInventory":[])", R"("savedInventory":[["A","*PGM","","RPGLE"],)"
                                        R"({"attribute":"PF","member":"M","objectType":"*FILE","name":"F"}])"),
         1056, ""},
        {"owner row with an inventory key",
         edit(R"("savedOwners":[])", R"("savedOwners":[{"name":"A","objectType":"*PGM","owner":"Q","attribute":""}])"),
         1056, "Unknown manifest key save.savedOwners[].attribute (expected name, objectType, owner)"},
        {"owner row without owner", edit(R"("savedOwners":[])", R"("savedOwners":[{"name":"A","objectType":"*PGM"}])"),
         1056, "Missing manifest key save.savedOwners[].owner"},
        {"inventory row without type and attribute",
         edit(R"("savedInventory":[])", R"("savedInventory":[{"name":"A","member":""}])"), 1056,
         "Missing manifest key save.savedInventory[].objectType"},
        {"owner of null", edit(R"("savedOwners":[])", R"("savedOwners":[{"name":"A","objectType":"*PGM","owner":null}])"),
         1056, "save.savedOwners[].owner must be a string"},
        {"numeric name", edit(R"("savedOwners":[])", R"("savedOwners":[["1","*PGM","Q"],[2,"*PGM","Q"]])"), 1056,
         "save.savedOwners[].name must be a string"},
        {"owner row of two strings", edit(R"("savedOwners":[])", R"("savedOwners":[["A","*PGM"]])"), 1056,
         "save.savedOwners[] holds 2 values; expected an owner row with 3 elements"},
        {"inventory row of five strings", edit(R"("savedInventory":[])", R"("savedInventory":[["A","B","C","D","E"]])"),
         1056, "save.savedInventory[] holds 5 values; expected an inventory row with 4 elements"},
        {"empty array row", edit(R"("savedOwners":[])", R"("savedOwners":[[]])"), 1056, "holds 0 values"},
        {"null row", edit(R"("savedOwners":[])", R"("savedOwners":[null])"), 1056,
         "save.savedOwners must hold owner rows"},
    };
    for (const auto& c : cases) {
        auto read = reader::read_manifest(c.text, c.budget);
        // This case must fail, but its message is left open. An empty message otherwise means
        // accepted, so the case is recognised by its name; renaming it in the table alone would
        // turn it into one that expects success.
        if (std::string_view(c.what) == "trailing characters") {
            EXPECT_FALSE(read.has_value()) << c.what;
            continue;
        }
        if (*c.message == '\0') {
            EXPECT_TRUE(read.has_value()) << c.what << ": " << (read ? "" : read.error()->display());
            continue;
        }
        // Stops the test here because error() may only be used on a failed result.
        ASSERT_FALSE(read.has_value()) << c.what;
        // A part of the message is enough, which keeps the table free of full sentences.
        // "uplicate" matches with either a capital or a small first letter.
        EXPECT_NE(read.error()->display().find(c.message), std::string::npos)
            << c.what << ": " << read.error()->display();
    }
}

// The id is the SHA-256 of the manifest text followed directly by the digest's hex text, with no
// separator: here two characters and 64 more. One blank in the manifest or one changed digit in
// the digest gives another id, so both parts are bound.
TEST(PackageId, CoversTheManifestBytesAndTheDigestText) {
    const std::string sha(64, 'b');
    const auto id = fmt::package_id("{}", sha);
    EXPECT_EQ(id, sha256_hex("{}" + sha));
    EXPECT_NE(fmt::package_id("{} ", sha), id);
    EXPECT_NE(fmt::package_id("{}", std::string(63, 'b') + "c"), id);
}

// Gives each test separate output and temporary directories. Files left by the writer show up in
// the first and files left by the reader in the second, so listing either one tells whose cleanup
// failed.
class PackageFiles : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(out_dir());
        fs::create_directories(temp_dir());
    }
    fs::path out_dir() const { return dir_.path() / "out"; }
    fs::path temp_dir() const { return dir_.path() / "tmp"; }

    // Stages `archive` and writes a package of it to `destination`.
    base::Result<writer::PackageFile> write(const std::string& archive, const fmt::Manifest& m,
                                            const fs::path& destination, bool cancelled = false) {
        // The staging file lies next to the destination under a hidden name, so
        // names_in(out_dir()) would reveal it if the writer failed to remove it.
        const auto staging = out_dir() / ".staging.savf";
        write_file(staging, archive);
        // The state is taken immediately before writing, so nothing can change in between. A test
        // about a changed destination has to call the writer itself and take the state earlier.
        auto captured = writer::destination_state(destination);
        EXPECT_TRUE(captured.has_value());
        // The flag is set before the call, so a cancelled write is one that was already cancelled
        // when it began, not one interrupted halfway.
        std::atomic<bool> cancel{cancelled};
        auto result = writer::write_package(staging, destination, *captured, m, cancel);
        EXPECT_FALSE(fs::exists(staging)) << "the staging file is removed whatever the outcome";
        return result;
    }

    // The default budget of 1048576 bytes is well above the largest archive used here, 40 * 528 =
    // 21120, so only tests that pass their own budget meet the limit. Without an expected id,
    // whatever package is at the path may be opened.
    base::Result<reader::OpenedPackage> open(const fs::path& path, std::uint64_t budget = 1 << 20,
                                             std::optional<std::string> expected = std::nullopt,
                                             const std::atomic<bool>* cancel = nullptr) {
        reader::OpenOptions options;
        options.maximum_archive_bytes = budget;
        options.expected_package_id = std::move(expected);
        options.cancel = cancel;
        options.temp_directory = temp_dir();
        return reader::open_package(path.string(), options);
    }

    TempDir dir_;
};

TEST_F(PackageFiles, AWrittenPackageOpensToTheSameSaveFileAndManifest) {
    const std::string archive = archive_bytes(40, 'q');
    const auto m = members_manifest(archive);
    const auto destination = out_dir() / "lib.savfx";
    auto written = write(archive, m, destination);
    ASSERT_TRUE(written.has_value()) << written.error()->display();
    EXPECT_EQ(written->path, destination.string());
    EXPECT_EQ(written->package_bytes, fs::file_size(destination));
    EXPECT_EQ(written->archive_bytes, archive.size());
    // The package is the only name left, so neither the staging file nor a partial file survived a
    // successful write.
    EXPECT_EQ(names_in(out_dir()), std::vector<std::string>{"lib.savfx"});

    auto opened = open(destination);
    ASSERT_TRUE(opened.has_value()) << opened.error()->display();
    EXPECT_EQ(opened->manifest, m);
    EXPECT_EQ(read_file(opened->save_file.path()), archive);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The rest of the name is not fixed.
    EXPECT_EQ(opened->save_file.path().filename().string().rfind("quovanta-restore-", 0), 0u);
    struct stat st{};
    ASSERT_EQ(::stat(opened->save_file.path().c_str(), &st), 0);
    // Only the owner may read or write the extracted save file; group and others get nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto& description = opened->description.as_object();
    EXPECT_EQ(description.at("id").as_string(), opened->id);
    EXPECT_EQ(description.at("path").as_string(), destination.string());
    EXPECT_EQ(description.at("localIntegrityChecked").as_bool(), true);
    EXPECT_EQ(description.at("manifest").at("createdAtUnixSeconds").to_number<std::uint64_t>(), 1700000000u);

    // The same package opens to the same id, named in either case; the save
    // file goes when the opening is discarded.
    std::string upper = opened->id;
    // The cast to unsigned char is needed because toupper is undefined for negative values. Digits
    // stay as they are and only the letters a to f change.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Copied now because the assignment below destroys the opened package, and its path with it.
    const fs::path extracted = opened->save_file.path();
    auto again = open(destination, 1 << 20, upper);
    ASSERT_TRUE(again.has_value()) << again.error()->display();
    EXPECT_EQ(again->id, opened->id);
    // Assigning an error destroys the value held so far, and the owner of the extracted file
    // deletes it on the way out. The second opening is still alive at this point, so the two must
    // not share one file.
    opened = std::unexpected(base::text_error("discarded"));
    EXPECT_FALSE(fs::exists(extracted));

    // A rewritten timestamp is another package.
    fmt::Manifest later = m;
    // The archive bytes and their digest stay the same; one second in the manifest is enough to
    // change its text and so the id.
    later.created_at_unix_seconds += 1;
    const auto second = out_dir() / "later.savfx";
    ASSERT_TRUE(write(archive, later, second).has_value());
    // The second package is valid in itself and is refused only because the caller expects the id
    // of the first.
    auto changed = open(second, 1 << 20, again->id);
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error()->display(), "The save package changed after opening; choose it again");
}

// The destination holds an old file from the start, so every failure has to show two things: that
// file still has its contents, and no other name is left beside it.
TEST_F(PackageFiles, AFailedWriteLeavesNothingBehindAndTheDestinationUntouched) {
    const std::string archive = archive_bytes(2, 'w');
    const auto m = members_manifest(archive);
    const auto destination = out_dir() / "keep.savfx";
    write_file(destination, "old package");
    struct Case {
        const char* what;
        std::string staged;
        // Edits the manifest and not the staged bytes, so a case can make the two disagree from
        // either side.
        std::function<void(fmt::Manifest&)> change;
        bool cancelled;
        const char* message;
    };
    // The archive is 2 * 528 = 1056 bytes. Lengths of 0 and 1000 are refused as lengths, before
    // the staged bytes matter. One byte too many, 1057, has a message of its own, while 1055 bytes
    // or a wrong digest both end in the read-back failure.
    const std::vector<Case> cases = {
        {"cancelled", archive, [](fmt::Manifest&) {}, true, "Export cancelled"},
        {"length zero", archive, [](fmt::Manifest& x) { x.archive_bytes = 0; }, false,
         "Invalid SAVF length in verified receipt"},
        {"length not whole records", archive, [](fmt::Manifest& x) { x.archive_bytes = 1000; }, false,
         "Invalid SAVF length in verified receipt"},
        {"staging longer", archive + "x", [](fmt::Manifest&) {}, false, "Archive exceeds its verified length"},
        {"staging shorter", archive.substr(1), [](fmt::Manifest&) {}, false, "Local SAVF read-back failed"},
        {"digest differs", archive, [](fmt::Manifest& x) { x.archive_sha256 = std::string(64, '0'); }, false,
         "Local SAVF read-back failed"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that one case's edit does not carry over into the next.
        fmt::Manifest changed = m;
        c.change(changed);
        auto result = write(c.staged, changed, destination, c.cancelled);
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error()->display(), c.message) << c.what;
        EXPECT_EQ(read_file(destination), "old package") << c.what;
        EXPECT_EQ(names_in(out_dir()), std::vector<std::string>{"keep.savfx"}) << c.what;
    }
}

// Calls the writer directly, because the fixture's helper takes the destination's state too late
// for this. The state is a snapshot of what the user agreed to replace, and the writer compares it
// with what it finds when publishing.
TEST_F(PackageFiles, PublishingRespectsWhatHappenedAtTheDestination) {
    const std::string archive = archive_bytes(1, 'p');
    const auto m = members_manifest(archive);
    const auto staging = out_dir() / ".staging.savf";
    std::atomic<bool> cancel{false};

    // Absent when chosen, present when publishing: the other file survives.
    const auto appeared = out_dir() / "appeared.savfx";
    auto absent = writer::destination_state(appeared);
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->present);
    // Created after the snapshot that says absent, which makes it a file nobody agreed to
    // overwrite.
    write_file(appeared, "someone else's");
    write_file(staging, archive);
    auto refused = writer::write_package(staging, appeared, *absent, m, cancel);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error()->display(), "The destination changed during export; choose the file again");
    EXPECT_EQ(read_file(appeared), "someone else's");

    // Present and unchanged: replaced as a whole.
    auto present = writer::destination_state(appeared);
    ASSERT_TRUE(present.has_value());
    // Staged again because the writer removes its staging file even when it refuses to publish.
    write_file(staging, archive);
    auto replaced = writer::write_package(staging, appeared, *present, m, cancel);
    ASSERT_TRUE(replaced.has_value()) << replaced.error()->display();
    EXPECT_TRUE(open(appeared).has_value());
    EXPECT_EQ(names_in(out_dir()), std::vector<std::string>{"appeared.savfx"});

    // A directory or a link is refused when its state is taken.
    fs::create_directory(out_dir() / "dir.savfx");
    // The link leads to a valid regular file and is still refused, so the check must look at the
    // link itself and not follow it.
    fs::create_symlink(appeared, out_dir() / "link.savfx");
    for (const char* name : {"dir.savfx", "link.savfx"}) {
        auto state = writer::destination_state(out_dir() / name);
        ASSERT_FALSE(state.has_value()) << name;
        EXPECT_EQ(state.error()->display(), "The destination must be a regular file, not a directory or link");
    }
}

// Each package here is broken in one way, so that the check meant for it is the one that answers.
// A refusal must also leave the temporary directory empty, even when it comes after extraction has
// begun.
TEST_F(PackageFiles, TheReaderRefusesAndRemovesItsTemporaryFile) {
    const std::string archive = archive_bytes(3, 'r');
    const auto m = members_manifest(archive);
    const std::string manifest = *fmt::manifest_text(m);
    const auto good = out_dir() / "good.savfx";
    ASSERT_TRUE(write(archive, m, good).has_value());
    fs::create_directory(out_dir() / "dir.savfx");
    fs::create_symlink(good, out_dir() / "link.savfx");

    std::string altered = archive;
    // Flips one bit in the second record, which spans bytes 528 to 1055. The length stays the
    // same, so only a checksum can notice.
    altered[600] ^= 1;
    auto altered_same_crc = two_entries(altered, manifest);
    {
        // The CRC-32 of the original bytes: the ZIP check catches the change.
        CraftedPackage original = two_entries(archive, manifest);
        // With no prefix the first local header starts at byte 0, and its CRC lies at 14, after
        // the 4-byte signature and five 2-byte fields.
        const std::string bytes = encode(original);
        std::uint32_t crc = 0;
        std::memcpy(&crc, bytes.data() + 14, 4);
        // The override goes into both the local and the central header, so they agree with each
        // other and disagree with the data.
        altered_same_crc.entries[0].crc = crc;
    }
    fmt::Manifest longer = m;
    // Claims 2112 bytes for an entry of 1584. The claim is still whole records and within the
    // budget, so the manifest itself is accepted and the comparison with the entry has to catch
    // it.
    longer.archive_bytes += 528;
    // The encoder computes the CRC from the altered bytes, so the ZIP layer finds nothing wrong
    // and the SHA-256 in the manifest is what refuses it.
    write_file(out_dir() / "altered.savfx", encode(two_entries(altered, manifest)));
    write_file(out_dir() / "altered-crc.savfx", encode(altered_same_crc));
    write_file(out_dir() / "length.savfx", encode(two_entries(archive, *fmt::manifest_text(longer))));
    // One byte over the limit, 8388609 blanks. The answer is about size and not about JSON, so the
    // limit is applied before the text is parsed.
    write_file(out_dir() / "big-manifest.savfx", encode(two_entries(archive, std::string(8 * 1024 * 1024 + 1, ' '))));
    write_file(out_dir() / "backup.zip", read_file(good));
    write_file(out_dir() / "BACKUP.SAVFX", read_file(good));
    std::atomic<bool> cancelled{true};

    struct Case {
        std::string path;
        std::uint64_t budget;
        const std::atomic<bool>* cancel;
        const char* message;
    };
    // The same good package appears under several names: .zip is refused, while .SAVFX in capitals
    // is accepted, so the extension is compared without regard to case. The reduced budget is 1584
    // - 528 = 1056 bytes, one record too few, and is refused from the manifest alone.
    const std::vector<Case> cases = {
        {"relative/good.savfx", 1 << 20, nullptr, "Choose an absolute .savfx package path"},
        {(out_dir() / "backup.zip").string(), 1 << 20, nullptr, "Choose an absolute .savfx package path"},
        {(out_dir() / "BACKUP.SAVFX").string(), 1 << 20, nullptr, ""},
        {(out_dir() / "dir.savfx").string(), 1 << 20, nullptr, "Save package must be a regular file"},
        {(out_dir() / "link.savfx").string(), 1 << 20, nullptr, "Save package must be a regular file"},
        {(out_dir() / "altered.savfx").string(), 1 << 20, nullptr, "Package SAVF checksum mismatch"},
        {(out_dir() / "altered-crc.savfx").string(), 1 << 20, nullptr, "Invalid checksum"},
        {(out_dir() / "length.savfx").string(), 1 << 20, nullptr, "Archive length disagrees with manifest"},
        {(out_dir() / "big-manifest.savfx").string(), 1 << 20, nullptr, "Package manifest exceeds 8 MiB"},
        {good.string(), archive.size() - 528, nullptr, "invalid archive length, budget or lowercase SHA-256"},
        {good.string(), 1 << 20, &cancelled, "Package validation cancelled"},
    };
    for (const auto& c : cases) {
        auto opened = open(c.path, c.budget, std::nullopt, c.cancel);
        // An accepted package keeps its extracted file as long as it is open. Leaving this
        // iteration destroys it, so the directory is empty again when the next case checks it.
        if (*c.message == '\0') {
            EXPECT_TRUE(opened.has_value()) << c.path << ": " << (opened ? "" : opened.error()->display());
            continue;
        }
        ASSERT_FALSE(opened.has_value()) << c.path;
        EXPECT_EQ(opened.error()->display(), c.message) << c.path;
        // Checked while the failed result is still in scope, so the cleanup has to be done by the
        // time the reader returns.
        EXPECT_TRUE(names_in(temp_dir()).empty()) << c.path;
    }
}

// Follows one temporary file through a refused and a successful publish, then one that is dropped
// unpublished. Ownership is the point: the object deletes its file when destroyed unless
// publishing has given the file its final name.
TEST_F(PackageFiles, ATemporaryFileIsPrivateAndPublishedWithoutReplacingUnlessAsked) {
    const auto target = out_dir() / "target";
    write_file(target, "first");
    fs::path left;
    {
        auto temp = fmt::TempFile::create(out_dir(), ".quovanta-package-", ".partial");
        ASSERT_TRUE(temp.has_value()) << temp.error()->display();
        left = temp->path();
        const auto name = left.filename().string();
        // The six X stand for characters chosen at run time, so only the length of the name can be
        // compared.
        EXPECT_EQ(name.size(), std::string(".quovanta-package-XXXXXX.partial").size());
        struct stat st{};
        ASSERT_EQ(::stat(left.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(::write(temp->fd(), "second", 6), 6);
        // The target exists and replacing is not allowed, so this has to fail without using up the
        // temporary file; the next publish needs it.
        auto refused = temp->publish(target, false);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(read_file(target), "first");
        EXPECT_TRUE(fs::exists(left));
        ASSERT_TRUE(temp->publish(target, true).has_value());
        EXPECT_EQ(read_file(target), "second");
        EXPECT_FALSE(fs::exists(left));
    }
    EXPECT_EQ(read_file(target), "second") << "a published file is not removed when discarded";
    {
        auto temp = fmt::TempFile::create(out_dir(), ".quovanta-package-", ".partial");
        ASSERT_TRUE(temp.has_value());
        // The path is kept outside the block because the object that knows it is gone when the
        // file is looked for.
        left = temp->path();
    }
    EXPECT_FALSE(fs::exists(left)) << "an unpublished file is removed when discarded";
    // Without permission to replace, publishing still succeeds when the name is free.
    auto fresh = fmt::TempFile::create(out_dir(), "x-", ".partial");
    ASSERT_TRUE(fresh.has_value());
    ASSERT_TRUE(fresh->publish(out_dir() / "new", false).has_value());
    EXPECT_TRUE(fs::exists(out_dir() / "new"));
}

TEST(PackageDestination, NormalisesTheNameAndRefusesDrives) {
    // Mount table text in the form of Linux's mountinfo, passed in so that the test needs no real
    // mounts. There a blank in a path is written as \040, so the second line mounts "/home/u/drive
    // one", and a path with a real blank matches only after decoding. Its user_id is that of the
    // running process. The third line is also a FUSE mount but of another type, and a destination
    // below it is accepted.
    const std::string table =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 0:45 / /home/u/drive\\040one rw,nosuid shared:2 - fuse.voduzo VODUZO:00000007:one rw,user_id=" +
        std::to_string(::geteuid()) + "\n"
        "41 22 0:46 / /home/u/other rw,nosuid shared:3 - fuse.sshfs host: rw\n";
    struct Case {
        const char* path;
        const char* table;
        const char* expected;  // the normalised path, or the refusal
    };
    // An extension is replaced, added or put in lower case, and ".hidden" counts as a name without
    // one. "/" and "/home/u/.." name no file. "exports/../drive one" is refused, so the path is
    // resolved before it is compared with the mounts. A table that cannot be parsed refuses a path
    // that would otherwise be fine.
    const Case cases[] = {
        {"/home/u/exports/lib.zip", nullptr, "/home/u/exports/lib.savfx"},
        {"/home/u/exports/lib", nullptr, "/home/u/exports/lib.savfx"},
        {"/home/u/exports/a.b.SAVFX", nullptr, "/home/u/exports/a.b.savfx"},
        {"/home/u/exports/.hidden", nullptr, "/home/u/exports/.hidden.savfx"},
        {"/home/u/other/lib.savfx", nullptr, "/home/u/other/lib.savfx"},
        {"exports/lib.savfx", nullptr, "Choose an absolute save-file path"},
        {"/", nullptr, "Choose an absolute save-file path"},
        {"/home/u/..", nullptr, "Choose an absolute save-file path"},
        {"/home/u/drive one/QSYS.LIB/x.savfx", nullptr, "Choose a destination outside an VODUZO mount"},
        {"/home/u/exports/../drive one/x.savfx", nullptr, "Choose a destination outside an VODUZO mount"},
        {"/home/u/lib.savfx", "not a mount table\n", "Choose a destination outside an VODUZO mount"},
    };
    for (const auto& c : cases) {
        // A null table in a case means the shared one above.
        auto result = writer::export_destination(c.path, c.table != nullptr ? c.table : table);
        // Path and refusal are folded into one string, so a wrong outcome of either kind fails the
        // same comparison and prints what came back.
        const std::string got = result ? result->string() : result.error()->display();
        EXPECT_EQ(got, c.expected) << c.path;
    }
}

}  // namespace
