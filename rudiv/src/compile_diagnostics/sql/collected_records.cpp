/*
 * Reads the descriptor records that open a collected SQL event text and the member names they
 * carry. parse_collected_records takes the first three lines in fixed order, TIMESTAMP, PROCESSOR
 * and output FILEID, and returns the generated member. parse_member_name reduces path and library
 * notation to one upper-case MemberIdentity, on which same_file_name and the QTEMP checks are
 * built. Malformed records end in an error string, whereas an empty optional means that the
 * records are of another kind or the name is not a member.
 */
#include "rudiv/src/compile_diagnostics/eventf.hpp"
#include "rudiv/src/compile_diagnostics/sql/sql.hpp"

namespace rudiv::compile_diagnostics::sql {
namespace {

using Failure = std::unexpected<std::string>;

// Changes a to z only, so the result does not depend on the locale and other bytes pass through
// unchanged.
std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Callers pass a min equal to the suffix length. A bare ".LIB" therefore yields an empty name, and
// native_identity decides whether that is acceptable.
std::optional<std::string_view> without_suffix(std::string_view segment, std::string_view suffix, std::size_t min) {
    if (segment.size() < min || !segment.ends_with(suffix)) return std::nullopt;
    return segment.substr(0, segment.size() - suffix.size());
}

std::optional<MemberIdentity> native_identity(std::string_view library, std::string_view file,
                                              std::string_view member) {
    MemberIdentity id{std::string(library), std::string(file), std::string(member)};
    if (!id.is_native()) return std::nullopt;
    return id;
}

std::expected<void, std::string> read_descriptor_timestamp(std::string_view rest) {
    auto name = eventf::read_field(rest);
    if (!name) return Failure(name.error());
    if (*name != "TIMESTAMP") return Failure("Missing collected SQL timestamp.");
    if (auto v = eventf::read_version(rest, 0); !v) return v;
    auto stamp = eventf::read_field(rest);
    if (!stamp) return Failure(stamp.error());
    if (!eventf::is_timestamp(*stamp)) return Failure("Malformed collected SQL timestamp.");
    return eventf::expect_end(rest);
}

// True for the PROCESSOR record of a precompiler that writes an output.
std::expected<bool, std::string> read_descriptor_processor(std::string_view rest) {
    // An unreadable field is an error, but another keyword or other numbers give false. The caller
    // turns false into an empty result, not a failure.
    auto name = eventf::read_field(rest);
    if (!name) return Failure(name.error());
    if (*name != "PROCESSOR") return false;
    if (auto v = eventf::read_version(rest, 0); !v) return Failure(v.error());
    for (std::uint64_t expected : {kOutputFileId, std::uint64_t{1}}) {
        auto n = eventf::read_number(rest);
        if (!n) return Failure(n.error());
        if (*n != expected) return false;
    }
    if (auto end = eventf::expect_end(rest); !end) return Failure(end.error());
    return true;
}

}  // namespace

std::expected<std::optional<MemberIdentity>, std::string> parse_collected_records(std::string_view text) {
    if (text.empty() || text.size() > kMaxEventBytes || text.back() != '\n')
        return Failure("Missing or oversized collected SQL records.");
    EventLines lines(text);
    std::string_view timestamp, processor, output;
    // The result needs no test, since the text was just checked to be non-empty and to end in LF.
    lines.next(timestamp);
    if (!lines.next(processor)) return Failure("Missing SQL processor.");
    if (!lines.next(output)) return Failure("Missing SQL output.");
    for (auto line : {timestamp, processor, output})
        if (character_count(line) > kMaxEventLineCharacters) return Failure("Oversized SQL descriptor record.");
    if (auto ok = read_descriptor_timestamp(timestamp); !ok) return Failure(ok.error());
    auto precompiler = read_descriptor_processor(processor);
    if (!precompiler) return Failure(precompiler.error());
    // A first processor that does not write the expected output is no failure here; the caller
    // decides what the empty result means.
    if (!*precompiler) return std::nullopt;
    auto record = parse_collected_file_identity(output, kOutputFileId);
    if (!record) return Failure(record.error());
    auto member = parse_member_name(record->name);
    if (!member) return Failure("Unsupported SQL output name.");
    // parse_member_name has already made the names upper case, so plain comparisons are enough.
    if (member->library != "QTEMP" || !is_precompiler_output_file(member->file))
        return Failure("SQL output is outside the finite compiler QTEMP profile.");
    return member;
}

std::expected<SqlFileRecord, std::string> parse_collected_file_identity(std::string_view rest,
                                                                        std::uint64_t expected_id) {
    auto name = eventf::read_field(rest);
    if (!name) return Failure(name.error());
    if (*name != "FILEID") return Failure("Missing collected SQL file identity.");
    if (auto v = eventf::read_version(rest, 0); !v) return Failure(v.error());
    auto n = eventf::read_numbers<3>(rest);
    if (!n) return Failure(n.error());
    const auto [id, include_line, name_length] = *n;
    // The length is limited before it is used to cut the name out of the record. The name is taken
    // by count and not by blanks, so a name with blanks stays whole.
    if (include_line != 0 || name_length < 1 || name_length > 256 || id != expected_id)
        return Failure("Unsupported collected SQL file identity.");
    auto file = eventf::read_counted_text(rest, name_length);
    if (!file) return Failure(file.error());
    auto stamp = eventf::read_field(rest);
    if (!stamp) return Failure(stamp.error());
    auto flags = eventf::read_number(rest);
    if (!flags) return Failure(flags.error());
    if (auto end = eventf::expect_end(rest); !end) return Failure(end.error());
    if (!eventf::is_timestamp(*stamp) || *flags > 1 || has_control_character(*file))
        return Failure("Malformed collected SQL file identity.");
    // The record starts open and without a line count, because a FILEID record does not state one.
    return SqlFileRecord{0, std::nullopt, std::string(*file), std::string(*stamp), expected_id, *flags == 1};
}

// Accepts two notations and gives the same identity for both:
// "/qsys.lib/mylib.lib/qcsrc.file/pgm.mbr" and "MYLIB/QCSRC(PGM)" both become MYLIB, QCSRC, PGM.
// Text that fits neither, or fails is_native, gives nullopt.
std::optional<MemberIdentity> parse_member_name(std::string_view text) {
    const std::string name = upper_ascii(text);
    const std::string_view s = name;
    if (s.size() > 9 && s.starts_with("/QSYS.LIB/")) {
        std::string_view rest = s.substr(10);
        std::string_view segments[3];
        for (int i = 0; i < 3; ++i) {
            const auto slash = rest.find('/');
            // The first two segments must be followed by a slash and the third must not, so paths
            // with fewer or more than three segments are refused.
            if (i < 2 && slash == std::string_view::npos) return std::nullopt;
            if (i == 2 && slash != std::string_view::npos) return std::nullopt;
            segments[i] = rest.substr(0, slash);
            rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        }
        auto library = without_suffix(segments[0], ".LIB", 4);
        auto file = without_suffix(segments[1], ".FILE", 5);
        auto member = without_suffix(segments[2], ".MBR", 4);
        if (!library || !file || !member) return std::nullopt;
        return native_identity(*library, *file, *member);
    }
    const auto slash = s.find('/');
    if (slash == std::string_view::npos || slash + 1 >= s.size() || !s.ends_with(')')) return std::nullopt;
    const auto open = s.find('(', slash + 1);
    if (open == std::string_view::npos || open >= s.size() - 1) return std::nullopt;
    // In "MYLIB/QCSRC(PGM)" the slash is at 5, the parenthesis at 11 and the size is 16. The file
    // is 11 - 5 - 1 = 5 characters long and the member 16 - 11 - 2 = 3.
    return native_identity(s.substr(0, slash), s.substr(slash + 1, open - slash - 1),
                           s.substr(open + 1, s.size() - open - 2));
}

// Two member names match across notations and letter case. If either one is not a member name, the
// texts must be equal byte for byte.
bool same_file_name(std::string_view a, std::string_view b) {
    auto pa = parse_member_name(a);
    auto pb = parse_member_name(b);
    if (pa && pb) return *pa == *pb;
    return a == b;
}

// Besides the two fixed names, accepts QSQLT followed by exactly five digits, such as QSQLT00012.
// The comparison expects upper case.
bool is_precompiler_output_file(std::string_view file) {
    if (file == "QSQLTEMP" || file == "QSQLTEMP1") return true;
    if (file.size() != 10 || !file.starts_with("QSQLT")) return false;
    for (char c : file.substr(5))
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace rudiv::compile_diagnostics::sql
