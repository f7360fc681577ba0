/*
 * Presents source members as byte streams and turns edits of those bytes back into records.
 * Reading, writing and resizing share one path: take the state lock, derive the format, load a
 * window of records as a stream, then either copy bytes out or change the stream and store it.
 * Storing decodes the window against the records it was built from, so untouched ones survive as
 * they were. The lock is held until the operation returns, because the record count and the window
 * must describe the same member as the final replace.
 */
#include "host-sim/src/fileserver/members.hpp"

#include "host-sim/src/wire/ccsid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <optional>

namespace hostsim::fileserver {

// The checks here carry the arithmetic elsewhere: width is at least 1 and a whole multiple of a
// non-empty blank, so later divisions and remainders by either are defined. A record length of 92
// gives width 80.
std::expected<RecordFormat, std::string> record_format(int record_length, std::uint32_t ccsid) {
    // Must come before the cast to size_t, where a negative difference would wrap to a huge width.
    if (record_length <= 12)
        return std::unexpected(fmt::format("record length {} holds no source text", record_length));
    auto blank = wire::encode(" ", ccsid);
    if (!blank) return std::unexpected(blank.error());
    RecordFormat f;
    f.ccsid = ccsid;
    f.width = static_cast<std::size_t>(record_length - 12);
    f.blank = std::move(*blank);
    // With a two-byte blank, record length 93 leaves 81 bytes and is refused, since half a blank
    // would end each field.
    if (f.blank.empty() || f.width % f.blank.size() != 0) {
        return std::unexpected(fmt::format("CCSID {} blank cannot fill a {}-byte field", ccsid, f.width));
    }
    return f;
}

namespace {

// Overwrites [from, to), which must lie inside `out`; `out` must begin on a record boundary. With
// a two-byte blank and width 80, byte 101 is byte 21 of its record and gets the blank's second
// half.
void fill_blanks(wire::Bytes& out, std::size_t from, std::size_t to, const RecordFormat& f) {
    if (f.blank.size() == 1) {
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(from), out.begin() + static_cast<std::ptrdiff_t>(to),
                  f.blank[0]);
        return;
    }
    // Blanks are aligned to the record, so multi-byte blanks stay whole.
    for (std::size_t i = from; i < to; ++i) {
        std::size_t in_record = i % f.width;
        out[i] = f.blank[in_record % f.blank.size()];
    }
}

}  // namespace

// A text that cannot be encoded leaves n at 0, so its record shows as all blanks instead of
// failing the call.
wire::Bytes encode_records(const std::vector<state::SourceRecord>& records, const RecordFormat& f) {
    wire::Bytes out(records.size() * f.width);
    for (std::size_t r = 0; r < records.size(); ++r) {
        std::size_t start = r * f.width;
        auto text = wire::encode(records[r].srcdta, f.ccsid);
        std::size_t n = 0;
        if (text) {
            n = std::min(text->size(), f.width);
            // Keep whole blank-width units so the padding stays aligned.
            n -= n % f.blank.size();
            std::copy_n(text->begin(), n, out.begin() + static_cast<std::ptrdiff_t>(start));
        }
        fill_blanks(out, start + n, start + f.width, f);
    }
    return out;
}

void write_into(wire::Bytes& stream, std::uint64_t offset, wire::ByteView data, const RecordFormat& f) {
    std::size_t end = static_cast<std::size_t>(offset) + data.size();
    // Rounds up to whole records: at width 80, 5 bytes at offset 100 end at 105 and need 160. A
    // stream that is already longer keeps its length.
    std::size_t whole = (end + f.width - 1) / f.width * f.width;
    if (whole > stream.size()) {
        std::size_t old = stream.size();
        stream.resize(whole);
        // Blanks go in before the data is copied, so what the data does not cover, before or after
        // it, stays blank.
        fill_blanks(stream, old, whole, f);
    }
    std::copy(data.begin(), data.end(), stream.begin() + static_cast<std::ptrdiff_t>(offset));
}

// At width 80, cutting 240 bytes to 100 keeps 160 and blanks 100 to 159; growing 80 bytes to 100
// also gives 160, with 80 to 159 blank.
void resize_stream(wire::Bytes& stream, std::uint64_t size, const RecordFormat& f) {
    std::size_t n = static_cast<std::size_t>(size);
    std::size_t whole = (n + f.width - 1) / f.width * f.width;
    std::size_t old = stream.size();
    stream.resize(whole);
    if (whole > old) fill_blanks(stream, old, whole, f);
    if (n < whole && n < old) fill_blanks(stream, n, std::min(old, whole), f);
}

std::expected<std::vector<state::SourceRecord>, std::string> decode_records(
    wire::ByteView stream, const RecordFormat& f, const std::vector<state::SourceRecord>& previous, std::int64_t today,
    double preceding_srcseq) {
    // Re-encoding the old records gives the bytes the stream started from. Comparing bytes, not
    // texts, means a record whose text was cut or could not be encoded is still recognised as
    // unchanged.
    auto before = encode_records(previous, f);
    std::size_t count = stream.size() / f.width;
    std::vector<state::SourceRecord> out;
    out.reserve(count);
    double last_seq = preceding_srcseq;
    for (std::size_t r = 0; r < count; ++r) {
        auto field = stream.subspan(r * f.width, f.width);
        bool same = r < previous.size() &&
                    std::equal(field.begin(), field.end(), before.begin() + static_cast<std::ptrdiff_t>(r * f.width));
        if (same) {
            // Copies the old record itself, so text beyond the field width is not lost when a
            // neighbour is edited.
            out.push_back(previous[r]);
            last_seq = previous[r].srcseq;
            continue;
        }
        auto text = wire::decode(field, f.ccsid);
        if (!text) return std::unexpected(fmt::format("record {}: {}", r + 1, text.error()));
        auto keep = text->find_last_not_of(' ');
        text->erase(keep == std::string::npos ? 0 : keep + 1);
        state::SourceRecord rec;
        rec.srcdta = std::move(*text);
        rec.srcdat = today;
        // Numbering continues from the record before: after 12.5 comes 13, then 14.
        rec.srcseq = r < previous.size() ? previous[r].srcseq : std::floor(last_seq) + 1;
        last_seq = rec.srcseq;
        out.push_back(std::move(rec));
    }
    return out;
}

std::int64_t today_yymmdd() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    // tm_year counts from 1900 and tm_mon from 0, so 105, 2 and 7 give 50307; the leading zero of
    // the year is not kept.
    return (tm.tm_year % 100) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

namespace {

// A missing source file and a format that record_format refuses both give nullopt, which callers
// report as NoSourceFile.
std::optional<RecordFormat> member_format(state::State& state, const MemberName& name) {
    auto f = state.source_file(name.library, name.file);
    if (!f) return std::nullopt;
    auto format = record_format(f->record_length, f->ccsid);
    if (!format) return std::nullopt;
    return std::move(*format);
}

// Records with index `first` (0-based) up to, not including, `end`: those
// that exist, their stream and the sequence number before them.
struct Window {
    RecordFormat format;
    std::int64_t first = 0;
    std::vector<state::SourceRecord> records;
    // Stays 0 at the start of the member; decode_records numbers appended records from it when the
    // window is empty.
    double preceding_srcseq = 0;
    wire::Bytes stream;
};

Window window(state::State& state, const MemberName& name, RecordFormat format, std::int64_t first, std::int64_t end) {
    Window w{std::move(format), first, {}, 0, {}};
    // read_records counts from 1, so index `first` is position first + 1, and position `first`
    // below is the record just before the window.
    if (end > first) w.records = state.read_records(name.library, name.file, name.member, first + 1, end - first);
    if (first > 0) {
        auto before = state.read_records(name.library, name.file, name.member, first, 1);
        if (!before.empty()) w.preceding_srcseq = before.front().srcseq;
    }
    w.stream = encode_records(w.records, w.format);
    return w;
}

// Takes a changed window apart again and stores it; with `keep`, the records
// past it are dropped.
std::expected<void, MemberFailure> store(state::State& state, const MemberName& name, const Window& w,
                                         std::int64_t today, std::optional<std::int64_t> keep = std::nullopt) {
    // Decoding finishes before anything is replaced, so one undecodable field leaves the member as
    // it was.
    auto records = decode_records(w.stream, w.format, w.records, today, w.preceding_srcseq);
    if (!records) return std::unexpected(MemberFailure::NotConvertible);
    if (state.replace_records(name.library, name.file, name.member, w.first + 1, *records, keep, w.records) !=
        state::Status::Ok) {
        return std::unexpected(MemberFailure::NotStored);
    }
    return {};
}

}  // namespace

std::expected<std::size_t, MemberFailure> read_member(state::State& state, const MemberName& name, std::uint64_t offset,
                                                      std::span<std::uint8_t> out) {
    auto lock = state.lock();
    auto format = member_format(state, name);
    if (!format) return std::unexpected(MemberFailure::NoSourceFile);
    const std::uint64_t width = format->width;
    const auto count = state.record_count(name.library, name.file, name.member);
    const std::uint64_t total = static_cast<std::uint64_t>(count) * width;
    if (offset >= total) return 0;
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), total - offset));
    // With width 80, offset 100 and 100 bytes wanted, first is 1, end is 3 and skip is 20: two
    // records are loaded for the copy.
    const auto first = static_cast<std::int64_t>(offset / width);
    const auto end = static_cast<std::int64_t>((offset + size + width - 1) / width);
    auto w = window(state, name, std::move(*format), first, end);
    const auto skip = static_cast<std::size_t>(offset - static_cast<std::uint64_t>(first) * width);
    // Fewer records than the count promised would make the copy run past the stream.
    if (w.stream.size() < skip + size) return std::unexpected(MemberFailure::NotStored);
    std::copy_n(w.stream.begin() + static_cast<std::ptrdiff_t>(skip), size, out.begin());
    return size;
}

std::expected<void, MemberFailure> write_member(state::State& state, const MemberName& name, std::uint64_t offset,
                                                wire::ByteView data, std::int64_t today) {
    auto lock = state.lock();
    auto format = member_format(state, name);
    if (!format) return std::unexpected(MemberFailure::NoSourceFile);
    const std::uint64_t width = format->width;
    const auto count = state.record_count(name.library, name.file, name.member);
    // Capping at the count puts any gap inside the window. With 3 records of width 80 and 10 bytes
    // at offset 420, first is 3, the window is empty and the data lands at 180, so records 3 and 4
    // become blank and record 5 holds the data.
    const auto first = std::min(static_cast<std::int64_t>(offset / width), count);
    const auto end = static_cast<std::int64_t>((offset + data.size() + width - 1) / width);
    auto w = window(state, name, std::move(*format), first, std::min(end, count));
    // Uses w.format because `format` was moved into the window.
    write_into(w.stream, offset - static_cast<std::uint64_t>(first) * width, data, w.format);
    return store(state, name, w, today);
}

std::expected<void, MemberFailure> resize_member(state::State& state, const MemberName& name, std::uint64_t size,
                                                 std::int64_t today) {
    auto lock = state.lock();
    auto format = member_format(state, name);
    if (!format) return std::unexpected(MemberFailure::NoSourceFile);
    const std::uint64_t width = format->width;
    const auto count = state.record_count(name.library, name.file, name.member);
    const auto first = std::min(static_cast<std::int64_t>(size / width), count);
    const auto end = static_cast<std::int64_t>((size + width - 1) / width);
    auto w = window(state, name, std::move(*format), first, std::min(end, count));
    resize_stream(w.stream, size - static_cast<std::uint64_t>(first) * width, w.format);
    // Passing `end` as the record count to keep drops the tail without loading it: cutting 5
    // records of width 80 to 100 bytes loads record 1, blanks it from byte 20 and keeps 2 records.
    return store(state, name, w, today, end);
}

}  // namespace hostsim::fileserver
