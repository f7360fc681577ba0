#pragma once
// The database server's datastream: requests before and after encoding, the
// checked reply of a statement request, the reply parameter table, the text
// fields and the fixed requests. Pure functions; no I/O.

#include "DEVORO/database/src/sql/error.hpp"

#include "base/bytes.hpp"
#include "base/secure_buffer.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devoro::sql::wire {

inline constexpr std::uint16_t kServerId = 0xE004;
inline constexpr std::uint16_t kReplyId = 0x2800;
inline constexpr std::size_t kMaxFrame = 1'048'576;
inline constexpr std::size_t kTemplateEnd = 40;

// Request ids.
inline constexpr std::uint16_t kSeedExchange = 0x7001;
inline constexpr std::uint16_t kStartServer = 0x7002;
inline constexpr std::uint16_t kSetAttributes = 0x1F80;
inline constexpr std::uint16_t kCreateRpb = 0x1D00;
inline constexpr std::uint16_t kDeleteRpb = 0x1D02;
inline constexpr std::uint16_t kChangeDescriptor = 0x1E00;
inline constexpr std::uint16_t kDeleteDescriptor = 0x1E01;
inline constexpr std::uint16_t kPrepareDescribe = 0x1803;
inline constexpr std::uint16_t kOpenDescribe = 0x1804;
inline constexpr std::uint16_t kExecute = 0x1805;
inline constexpr std::uint16_t kCommit = 0x1807;
inline constexpr std::uint16_t kRollback = 0x1808;
inline constexpr std::uint16_t kCloseCursor = 0x180A;
inline constexpr std::uint16_t kFetch = 0x180B;
inline constexpr std::uint16_t kRetrieveLob = 0x1816;
inline constexpr std::uint16_t kCancel = 0x1818;
inline constexpr std::uint16_t kFreeLob = 0x1819;

// ORS bits: the reply sections a request asks for.
inline constexpr std::uint32_t kOrsReply = 0x80000000;
inline constexpr std::uint32_t kOrsMessageId = 0x40000000;
inline constexpr std::uint32_t kOrsMessageText = 0x20000000;
inline constexpr std::uint32_t kOrsDataFormat = 0x08000000;
inline constexpr std::uint32_t kOrsResultData = 0x04000000;
inline constexpr std::uint32_t kOrsSqlca = 0x02000000;
inline constexpr std::uint32_t kOrsAttributes = 0x01000000;
inline constexpr std::uint32_t kOrsMarkerFormat = 0x00800000;

// Reply code points.
inline constexpr std::uint16_t kMessageIdCp = 0x3801;
inline constexpr std::uint16_t kMessageTextCp = 0x3802;
inline constexpr std::uint16_t kAttributesCp = 0x3804;
inline constexpr std::uint16_t kResultDataCp = 0x3806;
inline constexpr std::uint16_t kSqlcaCp = 0x3807;
inline constexpr std::uint16_t kExtendedResultDataCp = 0x380E;
inline constexpr std::uint16_t kLobDataCp = 0x380F;
inline constexpr std::uint16_t kLobLengthCp = 0x3810;
inline constexpr std::uint16_t kCallOutputCp = 0x3901;
inline constexpr std::uint16_t kJobNameCp = 0x111F;

// One LL/CP parameter of a request. Its bytes are wiped when released: they
// may carry parameter values.
struct SqlRequestParameter {
    std::uint16_t code_point = 0;
    base::SecureBuffer data;
};

// A request before encoding.
struct SqlRequest {
    std::uint16_t request_id = 0;
    std::uint32_t ors_bitmap = 0;
    // Written as the return, fill and request-parameter-block handles.
    std::uint16_t handle = 0;
    std::uint16_t marker_descriptor_handle = 0;
    std::vector<SqlRequestParameter> parameters;
};

// The encoded length of `request` (header, template and parameters).
std::size_t encoded_length(const SqlRequest& request);
// The encoded request; the total length is written last.
base::SecureBuffer new_request(const SqlRequest& request, std::uint32_t correlation);

SqlRequest& push_parameter(SqlRequest& request, std::uint16_t code_point, base::SecureBuffer data);
SqlRequest& push_u8_parameter(SqlRequest& request, std::uint16_t code_point, std::uint8_t value);
SqlRequest& push_u16_parameter(SqlRequest& request, std::uint16_t code_point, std::uint16_t value);
SqlRequest& push_u32_parameter(SqlRequest& request, std::uint16_t code_point, std::uint32_t value);

// CCSID, 16-bit byte length, then the text encoded in that CCSID; a text that
// cannot be encoded is "SQL request text could not be encoded" (Data).
Result<base::SecureBuffer> encode_statement_text(std::string_view text, std::uint16_t ccsid);

// The fixed requests.
Result<SqlRequest> statement_names_request();
SqlRequest open_cursor_request();
enum class TransactionAction : std::uint8_t { Commit = 0, Rollback = 1 };
SqlRequest transaction_request(TransactionAction action);
Result<SqlRequest> cancel_request(std::string_view job_identifier, std::uint16_t ccsid);

// Reply parameters by code point, each at most once.
using ReplyParameters = std::map<std::uint16_t, std::vector<std::uint8_t>>;

// Splits the LL/CP parameters of `frame` between `start` and `end`.
Result<ReplyParameters> parse_reply_parameters(base::ByteSpan frame, std::size_t end, std::size_t start);
Result<std::string> decode_text_field(base::ByteSpan bytes, std::uint16_t ccsid);
// Big-endian fields; "truncated SQL field" (Protocol) when they do not fit.
Result<std::uint16_t> read_be_u16_at(base::ByteSpan bytes, std::size_t offset);
Result<std::uint32_t> read_be_u32_at(base::ByteSpan bytes, std::size_t offset);

// Letters, digits, space, '#', '$', '_' and '@'.
bool check_job_identifier_chars(std::string_view text);
// One of the request ids the client sends.
bool known_request(std::uint16_t id);
// A request id marked known or unknown; the reply parser applies the section
// rules particular to a request only to a known one.
struct ClassifiedRequest {
    std::uint16_t id = 0;
    bool known = false;
    friend bool operator==(const ClassifiedRequest&, const ClassifiedRequest&) = default;
};
ClassifiedRequest classify_request(std::uint16_t id);

// A reply that passed every check of parse_reply.
struct SqlReply {
    std::uint16_t function = 0;
    std::uint16_t error_class = 0;
    std::int32_t return_code = 0;
    bool sqlca_present = false;
    std::int32_t sqlcode = 0;
    std::optional<std::string> sqlstate;
    std::optional<std::string> message_id;
    std::optional<std::int32_t> error_position;
    // The first-level message text, when the exchange attached it to an error reply.
    std::optional<std::string> message_text;
    ReplyParameters parameters;

    std::optional<std::int32_t> sqlcode_if_present() const {
        return sqlca_present ? std::optional<std::int32_t>(sqlcode) : std::nullopt;
    }
    // The data of a parameter that is present and not empty.
    const std::vector<std::uint8_t>* parameter(std::uint16_t code_point) const;
};

struct ReplyExpectation {
    std::uint32_t correlation = 0;
    std::uint16_t request_id = 0;
    std::uint16_t handle = 0;
    std::uint16_t ccsid = 37;
    bool extended_profile = false;
    // Protocol failures are wrapped with the stage reached (opens of CALL results).
    bool attach_stage = false;
};

Result<SqlReply> parse_reply(base::ByteSpan frame, const ReplyExpectation& expected);

// The word at offset 112 of an SQLCA of at least 116 bytes.
std::optional<std::uint32_t> sqlca_syntax_position(base::ByteSpan sqlca);
// The first-level message text of a reply, or none when absent or malformed.
std::optional<std::string> reply_message_text(const SqlReply& reply);
// An error reply gets its first-level message text; others are left alone.
void attach_error_message_text(SqlReply& reply);
// Whether the server says the reply ended the unit of work.
bool reply_ended_transaction(const SqlReply& reply);

// The server's diagnostic of the reply (category Data) when its error class,
// return code or SQLCODE is not 0.
std::optional<ZezuzError> reply_diagnostic(const SqlReply& reply);
SqlDiagnostic diagnostic_of(const SqlReply& reply);
// With `strict` off the same as reply_diagnostic; on, SQLCODE and SQLSTATE must
// agree, and only negative codes fail.
std::optional<ZezuzError> check_general_status(const SqlReply& reply, bool strict);
bool reply_has_row_data(const SqlReply& reply);

// The warnings a session collects from its replies.
struct WarningCollection {
    static constexpr std::size_t kMaxEntries = 32;
    static constexpr std::uint64_t kMaxTextBytes = 32'768;
    std::vector<SqlDiagnostic> warnings;
    bool warnings_truncated = false;
    std::uint64_t warning_text_bytes = 0;
    bool collect_warnings = false;
};
void collect_warning(WarningCollection& collection, const SqlReply& reply, bool strict);

}  // namespace devoro::sql::wire
