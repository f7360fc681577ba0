/*
 * Builds the parameter lists of statement requests and looks up what their replies hold. Prepare,
 * execute, open and fetch each start from a request value and append code points in a fixed order;
 * execute and open both end in the shared step that adds marker data. A request that carries
 * markers refers to descriptor handle 1, the handle that the change-descriptor request sets up, so
 * that change has to reach the server first. The decoding functions at the end adapt the
 * descriptor and row decoders to callers that need a diagnostic or no locator list.
 */
#include "DEVORO/database/src/sql/query_wire/requests.hpp"

#include <algorithm>

namespace devoro::sql::query_wire {

// Without data the request stays as it was, with no descriptor handle and no 0x3814. Data without
// a marker set adds nothing either, but is still released.
void push_marker_data(wire::SqlRequest& request, const SqlDescriptorSet* markers,
                      std::optional<base::SecureBuffer> data) {
    if (!data) return;
    if (markers) {
        request.marker_descriptor_handle = 1;
        wire::push_u16_parameter(request, 0x3814, 0);
        const bool arrays = std::ranges::any_of(markers->arrayShapes, [](const auto& s) { return s.array; });
        // Array markers take 0x382F whatever the descriptor format is; the format decides between
        // the other two.
        const std::uint16_t cp = arrays ? 0x382F : markers->format == SqlDescriptorFormat::Original ? 0x3811 : 0x381F;
        // The request gets its own copy, so the caller's buffer can be released below while the
        // request is still waiting to be sent.
        wire::push_parameter(request, cp, data->clone());
    }
    // The caller's buffer wipes itself over its whole capacity when released here.
    data.reset();
}

wire::SqlRequest execute_request(const SqlDescriptorSet* markers, std::optional<base::SecureBuffer> data,
                                 std::uint16_t statement_type) {
    wire::SqlRequest request{.request_id = wire::kExecute, .ors_bitmap = 0xC2000000, .handle = 1};
    wire::push_u16_parameter(request, 0x3812, statement_type);
    push_marker_data(request, markers, std::move(data));
    return request;
}

// Text that cannot be encoded ends the call before a request exists, so the caller gets the
// encoder's error.
Result<wire::SqlRequest> prepare_request(std::string_view text, std::uint16_t statement_type) {
    auto encoded = wire::encode_statement_text(text, 1200);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    wire::SqlRequest request{.request_id = wire::kPrepareDescribe, .ors_bitmap = 0xCA800000, .handle = 1};
    wire::push_parameter(request, 0x3807, std::move(*encoded));
    wire::push_u16_parameter(request, 0x3812, statement_type);
    wire::push_u8_parameter(request, 0x3808, 0);
    return request;
}

wire::SqlRequest push_statement_type_and_markers(const SqlDescriptorSet* markers,
                                                 std::optional<base::SecureBuffer> data, std::uint16_t statement_type) {
    wire::SqlRequest request = wire::open_cursor_request();
    wire::push_u16_parameter(request, 0x3812, statement_type);
    push_marker_data(request, markers, std::move(data));
    return request;
}

wire::SqlRequest fetch_request(std::uint32_t rows) {
    wire::SqlRequest request{.request_id = wire::kFetch, .ors_bitmap = 0xC6000000, .handle = 1};
    wire::push_u16_parameter(request, 0x380E, 0);
    wire::push_u32_parameter(request, 0x380C, rows);
    return request;
}

// The code point has to suit the one push_marker_data later picks for the data: an Original set is
// described by 0x3801 and sent as 0x3811, other formats are described by 0x381E.
wire::SqlRequest change_descriptor_request(const SqlDescriptorSet& markers) {
    wire::SqlRequest request{
        .request_id = wire::kChangeDescriptor, .ors_bitmap = 0xC2000000, .handle = 1, .marker_descriptor_handle = 1};
    std::vector<std::uint8_t> format =
        markers.format == SqlDescriptorFormat::SuperExtended ? extended_marker_format(markers) : markers.formatBytes;
    // The first four bytes become 00 00 00 01 in a local copy, so the marker set keeps its own
    // bytes. A shorter format is sent unchanged.
    if (format.size() >= 4) {
        format[0] = format[1] = format[2] = 0;
        format[3] = 1;
    }
    const std::uint16_t cp = markers.format == SqlDescriptorFormat::Original ? 0x3801 : 0x381E;
    wire::push_parameter(request, cp, base::SecureBuffer(base::ByteSpan(format)));
    return request;
}

bool reply_has_statement_output(const wire::SqlReply& reply) {
    for (std::uint16_t cp : {0x3808, 0x380D, 0x3812, 0x3813, 0x3901})
        if (reply.parameter(cp)) return true;
    const auto* sqlca = reply.parameter(wire::kSqlcaCp);
    // The four bytes at offset 100 end at 104, so the size test must come first: the load is
    // dereferenced without a check of its own.
    return sqlca && sqlca->size() >= 104 && *base::load_u32_at(base::ByteSpan(*sqlca), 100) != 0;
}

const std::vector<std::uint8_t>* reply_parameter(const wire::SqlReply& reply, std::uint16_t code_point) {
    return reply.parameter(code_point);
}

// A successful decode returns at once. On failure the stage that decoding had reached and the
// server's diagnostic, if the reply has one, are added to the error.
Result<std::optional<SqlDescriptorSet>> decode_result_descriptors(const wire::SqlReply& reply, std::uint16_t ccsid) {
    DescriptorDecodeProgress progress;
    auto set = decode_descriptors(reply, false, ccsid, false, false, progress);
    if (set) return set;
    std::optional<SqlDiagnostic> diagnostic;
    if (wire::reply_diagnostic(reply)) diagnostic = wire::diagnostic_of(reply);
    return std::unexpected(attach_sql_diagnostic(std::move(set.error()), progress.stage, std::move(diagnostic)));
}

Result<std::vector<SqlRow>> decode_rows_without_locators(const SqlDescriptorSet& set, const wire::SqlReply& reply,
                                                         std::uint64_t rows) {
    // The list is dropped on return; a locator cell would still carry its own number.
    PendingLocatorList locators;
    return decode_result_data(set, reply, rows, locators);
}

}  // namespace devoro::sql::query_wire
