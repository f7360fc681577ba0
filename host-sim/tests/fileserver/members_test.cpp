// Member streams: records to fixed-width text fields and back, and members
// read and changed in the host state a few records at a time.

#include "host-sim/src/fileserver/members.hpp"
#include "host-sim/src/fileserver/ifs_tree.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace {

using hostsim::fileserver::RecordFormat;
using hostsim::state::SourceRecord;
namespace hf = hostsim::fileserver;

// Turns stream bytes back into readable text, so the expected values below can be written as plain
// literals with their blanks showing.
std::string text37(const hostsim::wire::Bytes& b) { return hostsim::wire::decode(b, 37).value(); }
hostsim::wire::Bytes ebcdic(std::string_view s) { return hostsim::wire::encode(s, 37).value(); }

TEST(MemberStream, RecordsBecomeBlankPaddedFields) {
    // The record length of 17 leaves 5 bytes for text, so 12 bytes of each record are not part of
    // the stream. That is why a length of 12 is refused below, while 18 leaves 6 bytes, room for
    // three 2-byte blanks.
    auto f = hf::record_format(17, 37).value();  // 5-byte fields
    EXPECT_EQ(f.width, 5u);
    std::vector<SourceRecord> recs = {{1, 0, "ab"}, {2, 0, "toolong"}, {3, 0, ""}};
    // Fields follow each other with no separator: "ab" gains three blanks, "toolong" loses its
    // last two letters and the empty text becomes five blanks, 15 bytes in all.
    EXPECT_EQ(text37(hf::encode_records(recs, f)), "ab   toolo     ");
    EXPECT_FALSE(hf::record_format(12, 37));
    EXPECT_FALSE(hf::record_format(17, 1200));  // a 2-byte blank cannot fill 5 bytes
    EXPECT_TRUE(hf::record_format(18, 1200));
}

TEST(MemberStream, WritesKeepUntouchedRecordsAndNumberNewOnes) {
    auto f = hf::record_format(17, 37).value();
    std::vector<SourceRecord> recs = {{1.5, 200101, "one"}, {2.5, 200102, "two"}};
    auto stream = hf::encode_records(recs, f);
    hf::write_into(stream, 5, ebcdic("TWO"), f);   // record 2 changes
    // The stream is 10 bytes long here, so bytes 10 and 11 are filled with blanks and the text
    // takes 12 to 14. Those blanks are the two leading spaces expected in the third record.
    hf::write_into(stream, 12, ebcdic("new"), f);  // a gap, then record 3 starts
    EXPECT_EQ(stream.size(), 15u);
    // Decoding compares the stream with the old records: unchanged text keeps its date, changed
    // text keeps its sequence number but takes the date passed in, and the added record gets a
    // number above the last one, 2.5.
    auto out = hf::decode_records(stream, f, recs, 261216).value();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].srcdat, 200101);
    EXPECT_EQ(out[1].srcdta, "TWO");
    EXPECT_EQ(out[1].srcseq, 2.5);
    EXPECT_EQ(out[1].srcdat, 261216);
    EXPECT_EQ(out[2].srcdta, "  new");
    EXPECT_EQ(out[2].srcseq, 3);
}

TEST(MemberStream, ResizeSetsTheRecordCount) {
    auto f = hf::record_format(17, 37).value();
    auto stream = hf::encode_records({{1, 0, "aaaaa"}, {2, 0, "bbbbb"}, {3, 0, "ccccc"}}, f);
    hf::resize_stream(stream, 7, f);  // 1 record and 2 bytes: two records, the second cut
    EXPECT_EQ(text37(stream), "aaaaabb   ");
    // Growing adds a blank record; the bytes cut off by the earlier resize do not come back.
    hf::resize_stream(stream, 15, f);
    EXPECT_EQ(text37(stream), "aaaaabb        ");
    hf::resize_stream(stream, 0, f);
    EXPECT_TRUE(stream.empty());
}

// A member of ten 5-byte records kept in an in-memory host state, beside
// the whole-stream operations that the member operations must agree with.
class StoredMember : public ::testing::Test {
protected:
    // A fatal failure while the state is being built keeps GoogleTest from running the test body.
    void SetUp() override { make(); }
    // A fresh state with the member as it starts.
    void make() {
        // The loop below appends, so a second call would otherwise leave twenty records here.
        records_.clear();
        auto opened = hostsim::state::State::open(":memory:");
        ASSERT_TRUE(opened) << opened.error();
        state_ = std::move(*opened);
        ASSERT_EQ(state_->create_library("LIB", ""), hostsim::state::Status::Ok);
        ASSERT_EQ(state_->create_source_file("LIB", "SRC", 17, 37, ""), hostsim::state::Status::Ok);
        ASSERT_EQ(state_->add_member("LIB", "SRC", "M", "", ""), hostsim::state::Status::Ok);
        // The texts run from "arec" to "jrec", each filling its field but for one blank, which
        // makes a 50-byte stream. Fractional sequence numbers and a different date per record let
        // a renumbered or misplaced record show up.
        for (int i = 0; i < 10; ++i)
            records_.push_back({i * 10.0 + 0.5, 200100 + i, std::string(1, static_cast<char>('a' + i)) + "rec"});
        ASSERT_EQ(state_->write_records("LIB", "SRC", "M", records_), hostsim::state::Status::Ok);
        // This second file has 6-byte text fields in CCSID 1200, and its member stays empty.
        ASSERT_EQ(state_->create_source_file("LIB", "WIDE", 18, 1200, ""), hostsim::state::Status::Ok);
        ASSERT_EQ(state_->add_member("LIB", "WIDE", "M", "", ""), hostsim::state::Status::Ok);
    }
    std::vector<SourceRecord> stored() { return state_->read_records("LIB", "SRC", "M"); }
    static void expect_same(const std::vector<SourceRecord>& got, const std::vector<SourceRecord>& want,
                            const std::string& what) {
        // The sizes must agree before the loop, which indexes both vectors by the length of the
        // first.
        ASSERT_EQ(got.size(), want.size()) << what;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].srcseq, want[i].srcseq) << what << " record " << i;
            EXPECT_EQ(got[i].srcdat, want[i].srcdat) << what << " record " << i;
            EXPECT_EQ(got[i].srcdta, want[i].srcdta) << what << " record " << i;
        }
    }

    std::unique_ptr<hostsim::state::State> state_;
    std::vector<SourceRecord> records_;
    const hf::MemberName name_{"LIB", "SRC", "M"};
    // Must use the same record length and CCSID as SRC in make(), or the whole-stream results
    // would not be comparable with the stored member.
    const RecordFormat format_ = hf::record_format(17, 37).value();
    // Differs from the dates of all the starting records, so a record that was stamped anew can be
    // told from one that kept its date.
    static constexpr std::int64_t kToday = 261216;
};

TEST_F(StoredMember, ReadsAnyRangeAsTheWholeStreamHasIt) {
    const auto whole = hf::encode_records(records_, format_);
    struct Case {
        std::uint64_t offset;
        std::size_t length;
    };
    // The stream ends at byte 50. {4, 2} takes the last byte of one record and the first of the
    // next, {12, 21} starts and ends inside records, {49, 10} yields one byte, and {50, 5} and
    // {70, 1} yield none.
    const Case cases[] = {{0, 50}, {0, 100}, {3, 4}, {4, 2}, {5, 5}, {12, 21}, {49, 10}, {50, 5}, {70, 1}, {0, 0}};
    for (const auto& c : cases) {
        // The filler is not the EBCDIC code of any letter or blank in the records, so a byte that
        // is counted but not written fails the comparison.
        std::vector<std::uint8_t> out(c.length, 0xEE);
        auto got = hf::read_member(*state_, name_, c.offset, out);
        ASSERT_TRUE(got) << c.offset;
        // The offset is tested first because the subtraction is unsigned and would wrap for an
        // offset past the end.
        const auto want = c.offset >= whole.size() ? 0 : std::min(c.length, whole.size() - c.offset);
        ASSERT_EQ(*got, want) << c.offset << "+" << c.length;
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(want),
                               whole.begin() + static_cast<std::ptrdiff_t>(c.offset)))
            << c.offset << "+" << c.length;
    }
}

TEST_F(StoredMember, WritesAndResizesChangeWhatTheWholeStreamWould) {
    struct Case {
        const char* what;
        std::uint64_t offset;
        std::string text;  // written; empty with `resize`
        // Optional, so that a resize to 0 stays distinct from no resize at all.
        std::optional<std::uint64_t> resize;
    };
    // Writing 12 bytes at 8 touches records 2 to 4. Writing 3 bytes at 63 leaves a blank gap from
    // 50 and ends in record 14, so the stream grows to 70 bytes. A resize to 23 rounds up to 25,
    // five records, the last keeping "ere".
    const Case cases[] = {
        {"inside one record", 11, "XY", {}},
        {"across records", 8, "ABCDEFGHIJKL", {}},
        {"the same bytes again", 5, "brec ", {}},
        {"at the end", 50, "new", {}},
        {"past the end, after a gap", 63, "far", {}},
        {"into the last record and past it", 47, "LONGER", {}},
        {"nothing past the end", 72, "", {}},
        {"resize into a record", 0, "", 23},
        {"resize to whole records", 0, "", 30},
        {"resize longer", 0, "", 62},
        {"resize to nothing", 0, "", 0},
    };
    for (const auto& c : cases) {
        // Each case starts from the same ten records, so no case depends on what an earlier one
        // wrote.
        make();
        auto stream = hf::encode_records(records_, format_);
        if (c.resize) {
            hf::resize_stream(stream, *c.resize, format_);
            ASSERT_TRUE(hf::resize_member(*state_, name_, *c.resize, kToday)) << c.what;
        } else {
            hf::write_into(stream, c.offset, ebcdic(c.text), format_);
            ASSERT_TRUE(hf::write_member(*state_, name_, c.offset, ebcdic(c.text), kToday)) << c.what;
        }
        // The records from before the change serve as the reference for decoding, so numbers and
        // dates have to agree as well as text.
        expect_same(stored(), hf::decode_records(stream, format_, records_, kToday).value(), c.what);
    }
}

TEST_F(StoredMember, RefusesTextTheFileCannotHold) {
    // In UTF-16 a high surrogate has no meaning without the low one that should follow it.
    const hostsim::wire::Bytes lone_surrogate = {0xD8, 0x00};
    EXPECT_EQ(hf::write_member(*state_, {"LIB", "WIDE", "M"}, 0, lone_surrogate, kToday).error(),
              hf::MemberFailure::NotConvertible);
    // The refused write must not leave a record behind.
    EXPECT_EQ(state_->record_count("LIB", "WIDE", "M"), 0);
    EXPECT_EQ(hf::write_member(*state_, {"LIB", "NOSRC", "M"}, 0, ebcdic("x"), kToday).error(),
              hf::MemberFailure::NoSourceFile);
}

TEST(Wildcards, MatchStarAndQuestionMark) {
    struct Case {
        const char* pattern;
        const char* name;
        bool fold;
        bool match;
    };
    // A pattern has to cover the whole name, so "ab*" does not match "xabc". "?*" needs at least
    // one character, and "?" takes a two-byte UTF-8 character as one. That literal is split
    // because the "c" would otherwise be read as part of the hex escape.
    const Case cases[] = {
        {"*", "abc", false, true},
        {"ab*", "abc", false, true},
        {"ab*", "xabc", false, false},
        {"?*", "", false, false},
        {"?*", "Q", false, true},
        {"a?c",
         "a\xC3\xA9"
         "c",
         false, true},
        {"*.MBR", "x.mbr", true, true},
        {"*.MBR", "x.mbr", false, false},
        {"a*b*c", "aXbYc", false, true},
        {"report.tx*", "report.txt", false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hf::wildcard_match(c.pattern, c.name, c.fold), c.match) << c.pattern << " " << c.name;
}

}  // namespace
