#pragma once
// Replies of the database server (0xE004): the 20-byte reply template
// (reply id 0x2800) with its error class and return code, the SQLCA and
// message sections, and the result-data blocks of rows and CALL outputs.
// Pure byte builders; the server decides what goes in.
//
// Error class and return code follow one fixed convention:
//   class 0, return code 0      success (SQLCODE 0)
//   class 1, return code SQLCODE  an SQL warning (SQLCODE > 0) or error (SQLCODE < 0)
//   class 2, return code 700     end of data: a fetch or open with no (more) rows, SQLCODE 100
//   class 3, return code -N      a request the server cannot carry out (no statement prepared,
//                                malformed parameters, nothing to cancel), with SQLCODE -901 or
//                                the SQLCODE of the cause when an SQLCA is asked for

#include "host-sim/src/database/types.hpp"
#include "host-sim/src/wire/datastream.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace hostsim::database {

// Reply sections the client asks for in the ORS bitmap.
namespace ors {
inline constexpr std::uint32_t kReply = 0x80000000;
inline constexpr std::uint32_t kMessageId = 0x40000000;
inline constexpr std::uint32_t kFirstLevelText = 0x20000000;
inline constexpr std::uint32_t kSecondLevelText = 0x10000000;
inline constexpr std::uint32_t kDataFormat = 0x08000000;
inline constexpr std::uint32_t kResultData = 0x04000000;
inline constexpr std::uint32_t kSqlca = 0x02000000;
inline constexpr std::uint32_t kServerAttributes = 0x01000000;
inline constexpr std::uint32_t kMarkerFormat = 0x00800000;
}  // namespace ors

// What the SQLCA of a reply reports.
struct Status {
    std::uint16_t error_class = 0;
    std::int32_t return_code = 0;
    std::int32_t sqlcode = 0;
    std::string sqlstate = "00000";
    std::string message_id;        // SQL0204 ...; empty on success
    std::string text;              // first-level message text
    std::int32_t rows = 0;         // SQLERRD(3): rows changed or fetched
    std::int32_t result_sets = 0;  // SQLERRD(2): result sets of a CALL
    std::int32_t position = 0;     // SQLERRD(5): syntax error position
    bool ended_transaction = false;

    static Status sql(std::int32_t sqlcode, std::string sqlstate, std::string message_id, std::string text);
    static Status end_of_data();
    static Status request_error(std::int32_t return_code, std::string text);
};

// The 136-byte SQLCA in `ccsid`.
wire::Bytes sqlca(const Status& s, std::uint16_t ccsid);

// A statement reply under construction: template from the request and the
// status, then sections. It answers under the request's server id (the
// database server's or, for its native-database requests, 0xE005).
class StatementReply {
public:
    StatementReply(const wire::Header& request, std::uint16_t function, std::uint16_t handle, std::uint32_t ors,
                   const Status& status);
    // The message identifier, texts and SQLCA the ORS bitmap asks for.
    void status_sections(const Status& s, std::uint32_t ors, std::uint16_t ccsid);
    void section(std::uint16_t cp, wire::ByteView data) { b_.item(cp, data); }
    wire::ReplyBuilder& builder() { return b_; }
    wire::Bytes finish() { return b_.finish(); }

private:
    wire::ReplyBuilder b_;
};

// A text parameter: CCSID, byte length, bytes (the message sections).
wire::Bytes text_section(std::string_view text, std::uint16_t ccsid);

}  // namespace hostsim::database
