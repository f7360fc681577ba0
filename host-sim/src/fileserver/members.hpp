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
#include <span>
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
// Texts lose trailing blanks. Fails when a field does not decode. The stream
// may be a window of a member: `preceding_srcseq` is then the sequence
// number of the record before it (0 at the start of the member).
std::expected<std::vector<state::SourceRecord>, std::string> decode_records(
    wire::ByteView stream, const RecordFormat& format, const std::vector<state::SourceRecord>& previous,
    std::int64_t today, double preceding_srcseq = 0);

// Today's date as the YYMMDD number that SRCDAT holds.
std::int64_t today_yymmdd();

// A member's stream as it is kept in the host state. Each operation reads and
// changes only the records it covers, so its cost does not grow with the
// member; the results are those of the whole stream taken apart again.
// Callers hold the state lock around a read-modify-write of their own.
struct MemberName {
    std::string library;  // library key
    std::string file;
    std::string member;
};

enum class MemberFailure {
    NoSourceFile,    // the file is not a source file (or has gone)
    NotConvertible,  // written bytes that are not text of the file's CCSID
    NotStored,
};

// Copies the member's bytes at `offset` into `out`; the count copied (fewer
// at the end of the member, 0 past it).
std::expected<std::size_t, MemberFailure> read_member(state::State& state, const MemberName& name, std::uint64_t offset,
                                                      std::span<std::uint8_t> out);

// Writes `data` at `offset`: the records it covers change, a gap before it
// becomes blank records.
std::expected<void, MemberFailure> write_member(state::State& state, const MemberName& name, std::uint64_t offset,
                                                wire::ByteView data, std::int64_t today);

// Sets the member to the whole records covering `size` bytes.
std::expected<void, MemberFailure> resize_member(state::State& state, const MemberName& name, std::uint64_t size,
                                                 std::int64_t today);

}  // namespace hostsim::fileserver
