#pragma once
// A source member as the file server shows it: a stream of fixed-width text
// fields, one per record (record length minus the 12-byte sequence-and-date
// prefix), in the file's CCSID and padded with that CCSID's blank. Writes
// land in this stream and are split back into records; untouched records keep
// their sequence numbers and dates.

#include "host-sim/src/state/state.hpp"
#include "host-sim/src/wire/bytes.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace hostsim::fileserver {

struct RecordFormat {
    std::uint32_t ccsid = 37;
    std::size_t width = 80;  // text field bytes per record
    wire::Bytes blank;       // the CCSID's encoded space
};

// The format of a source file of `record_length`; fails for record lengths of
// 12 or less, unknown CCSIDs and blanks that cannot fill the field.
std::expected<RecordFormat, std::string> record_format(int record_length, std::uint32_t ccsid);

// The records' text fields back to back. A text longer than the field is cut
// at the field width.
wire::Bytes encode_records(const std::vector<state::SourceRecord>& records, const RecordFormat& format);

// Writes `data` at `offset` into a member stream; a gap before `offset` and a
// partial last record are filled with blanks.
void write_into(wire::Bytes& stream, std::uint64_t offset, wire::ByteView data, const RecordFormat& format);

// Sets the stream to whole records covering `size` bytes: shorter streams
// gain blank records, longer ones lose their tail and the bytes past `size`
// in the last kept record become blanks.
void resize_stream(wire::Bytes& stream, std::uint64_t size, const RecordFormat& format);

// Splits a stream of whole records into records. A record whose field bytes
// equal the previous record at the same position keeps its sequence number
// and date; a changed record keeps its sequence number and gets `today`; a
// new record at the end gets the next whole sequence number and `today`.
// Texts lose trailing blanks. Fails when a field does not decode.
std::expected<std::vector<state::SourceRecord>, std::string> decode_records(
    wire::ByteView stream, const RecordFormat& format, const std::vector<state::SourceRecord>& previous,
    std::int64_t today);

// Today's date as the YYMMDD number that SRCDAT holds.
std::int64_t today_yymmdd();

}  // namespace hostsim::fileserver
