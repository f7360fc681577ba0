// Member streams: records to fixed-width text fields and back.

#include "host-sim/src/fileserver/members.hpp"
#include "host-sim/src/fileserver/ifs_tree.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include <gtest/gtest.h>

namespace {

using hostsim::fileserver::RecordFormat;
using hostsim::state::SourceRecord;
namespace hf = hostsim::fileserver;

std::string text37(const hostsim::wire::Bytes& b) { return hostsim::wire::decode(b, 37).value(); }
hostsim::wire::Bytes ebcdic(std::string_view s) { return hostsim::wire::encode(s, 37).value(); }

TEST(MemberStream, RecordsBecomeBlankPaddedFields) {
    auto f = hf::record_format(17, 37).value();  // 5-byte fields
    EXPECT_EQ(f.width, 5u);
    std::vector<SourceRecord> recs = {{1, 0, "ab"}, {2, 0, "toolong"}, {3, 0, ""}};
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
    hf::write_into(stream, 12, ebcdic("new"), f);  // a gap, then record 3 starts
    EXPECT_EQ(stream.size(), 15u);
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
    hf::resize_stream(stream, 15, f);
    EXPECT_EQ(text37(stream), "aaaaabb        ");
    hf::resize_stream(stream, 0, f);
    EXPECT_TRUE(stream.empty());
}

TEST(Wildcards, MatchStarAndQuestionMark) {
    struct Case {
        const char* pattern;
        const char* name;
        bool fold;
        bool match;
    };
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
