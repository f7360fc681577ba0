// The requests of statement operations and the marker data they carry.

#include "DEVORO/database/src/sql/query_wire/requests.hpp"
#include "DEVORO/database/tests/support/reply_bytes.hpp"

#include <gtest/gtest.h>

namespace devoro::sql::query_wire {
namespace {

using testing::Bytes;

// Copies code points and data into plain vectors that can be compared. The copies do not depend on
// the request, so a caller may pass a temporary and go on using the result.
std::vector<std::pair<std::uint16_t, Bytes>> parameters_of(const wire::SqlRequest& request) {
    std::vector<std::pair<std::uint16_t, Bytes>> out;
    for (const auto& p : request.parameters)
        out.emplace_back(p.code_point, Bytes(p.data.data(), p.data.data() + p.data.size()));
    return out;
}

TEST(StatementRequests, Prepare) {
    auto request = prepare_request("VALUES 1", kAutomaticStatement);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->request_id, 0x1803);
    EXPECT_EQ(request->ors_bitmap, 0xCA800000u);
    const auto p = parameters_of(*request);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].first, 0x3807);
    // The text is sent as CCSID 1200, which is 0x04B0, then a length in bytes, then big-endian
    // UTF-16. The eight characters of VALUES 1 therefore give a length of 16.
    EXPECT_EQ(p[0].second, (Bytes{0x04, 0xB0, 0, 16, 0, 'V', 0, 'A', 0, 'L', 0, 'U', 0, 'E', 0, 'S', 0, ' ', 0, '1'}));
    EXPECT_EQ(p[1], (std::pair<std::uint16_t, Bytes>{0x3812, {0, 0}}));
    EXPECT_EQ(p[2], (std::pair<std::uint16_t, Bytes>{0x3808, {0}}));
}

TEST(StatementRequests, MarkerData) {
    SqlDescriptorSet original{.arrayShapes = {{}}, .format = SqlDescriptorFormat::Original};
    // One array among the markers is enough to change the code point of the data: the first marker
    // here is plain and the second an array.
    SqlDescriptorSet extended_with_array{.arrayShapes = {{}, {true, 3}}, .format = SqlDescriptorFormat::Extended};
    SqlDescriptorSet extended{.arrayShapes = {{}}, .format = SqlDescriptorFormat::Extended};
    struct Case {
        const SqlDescriptorSet* markers;
        std::uint16_t data_cp;  // 0: nothing appended
    } cases[] = {{&original, 0x3811}, {&extended, 0x381F}, {&extended_with_array, 0x382F}, {nullptr, 0}};
    for (const auto& c : cases) {
        auto request = execute_request(c.markers, base::SecureBuffer(Bytes{1, 2}), kOtherStatement);
        const auto p = parameters_of(request);
        if (c.data_cp == 0) {
            // Without a marker set the two data bytes passed in are not sent, and one parameter is
            // left.
            EXPECT_EQ(p.size(), 1u);
            EXPECT_EQ(request.marker_descriptor_handle, 0);
            continue;
        }
        ASSERT_EQ(p.size(), 3u);
        EXPECT_EQ(request.marker_descriptor_handle, 1);
        // The two zero bytes under 0x3814 go ahead of the marker data, whose code point depends on
        // the format.
        EXPECT_EQ(p[1], (std::pair<std::uint16_t, Bytes>{0x3814, {0, 0}}));
        EXPECT_EQ(p[2], (std::pair<std::uint16_t, Bytes>{c.data_cp, {1, 2}}));
    }
    auto open = push_statement_type_and_markers(nullptr, std::nullopt, kQueryStatement);
    // The statement type is a 16-bit number: a query sends 2 where the automatic type in the
    // Prepare test sends 0.
    EXPECT_EQ(parameters_of(open).back(), (std::pair<std::uint16_t, Bytes>{0x3812, {0, 2}}));
}

TEST(StatementRequests, StatementOutput) {
    wire::SqlReply r;
    r.parameters[0x3812] = {};
    EXPECT_FALSE(reply_has_statement_output(r));
    // At 103 bytes the section is too short to be judged, whatever its bytes hold; index 103,
    // which decides the last step below, exists from 104 bytes on.
    r.parameters[0x3807] = Bytes(103, 0xFF);
    EXPECT_FALSE(reply_has_statement_output(r));
    r.parameters[0x3807] = Bytes(104, 0);
    EXPECT_FALSE(reply_has_statement_output(r));
    r.parameters[0x3807][103] = 1;
    EXPECT_TRUE(reply_has_statement_output(r));
    // A section 0x3901 with data counts as output on its own, without a 0x3807 beside it.
    wire::SqlReply output;
    output.parameters[0x3901] = {1};
    EXPECT_TRUE(reply_has_statement_output(output));
}

TEST(StatementRequests, ChangeDescriptorOfSuperExtendedMarkers) {
    SqlDescriptorSet markers{.columns = {SqlColumnDescriptor{.byteLength = 4, .nativeType = 496}},
                             .arrayShapes = {{}},
                             .formatBytes = Bytes(64, 0xEE),
                             .rowWidth = 4,
                             .format = SqlDescriptorFormat::SuperExtended};
    // SuperExtended markers are not sent back as received. The 0xEE filler in formatBytes must not
    // appear; the request carries the format rebuilt from the column descriptors.
    auto request = change_descriptor_request(markers);
    EXPECT_EQ(request.request_id, 0x1E00);
    EXPECT_EQ(request.marker_descriptor_handle, 1);
    const auto p = parameters_of(request);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].first, 0x381E);
    EXPECT_EQ(p[0].second, extended_marker_format(markers));
}

TEST(StatementRequests, ChangeDescriptorOfReceivedMarkerFormats) {
    // Original and Extended formats go back as received, their first four bytes 00 00 00 01.
    for (auto [format, code_point] :
         {std::pair{SqlDescriptorFormat::Original, 0x3801}, std::pair{SqlDescriptorFormat::Extended, 0x381E}}) {
        // This filler is no valid format, so the comparison below shows that the bytes after the
        // first four are passed on without being interpreted.
        Bytes received(48, 0xEE);
        SqlDescriptorSet markers{.columns = {SqlColumnDescriptor{.byteLength = 4, .nativeType = 496}},
                                 .arrayShapes = {{}},
                                 .formatBytes = received,
                                 .rowWidth = 4,
                                 .format = format};
        const auto p = parameters_of(change_descriptor_request(markers));
        ASSERT_EQ(p.size(), 1u);
        EXPECT_EQ(p[0].first, code_point);
        Bytes expected = received;
        expected[0] = expected[1] = expected[2] = 0;
        expected[3] = 1;
        EXPECT_EQ(p[0].second, expected);
    }
}

}  // namespace
}  // namespace devoro::sql::query_wire
