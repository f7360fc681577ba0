/*
 * Builds the SQL that exports a member's records as hex text, parses that export strictly,
 * converts records between widths and CCSIDs, and prepares the size check, names and rename
 * command of a member copy. The query and the parser are two halves of one format and must change
 * together: an H line with the record count, an R line per record, C lines for data past the first
 * chunk, and a T line repeating the count. Parsed records are the input of the conversion. State
 * lasts between calls only in the name set and counter that the caller passes in.
 */
#include "rudiv/src/transfer/members.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include "base/json/writer.hpp"
#include "rudiv/src/transfer/mod.hpp"

#include <charconv>
#include <limits>

namespace rudiv::transfer::members {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

zezuz::Result<void> append_hex(std::string_view field, std::vector<std::uint8_t>& out) {
    if (field.size() % 2 != 0) {
        return std::unexpected(data_error("member verification contains invalid hex"));
    }
    // The digits are checked before anything is appended, so a bad field leaves the output
    // unchanged. An empty field is accepted and adds nothing; a caller that needs a value must
    // test for that.
    for (const char c : field) {
        if (hex_value(c) < 0) {
            return std::unexpected(data_error("member verification contains invalid hex"));
        }
    }
    out.reserve(out.size() + field.size() / 2);
    for (std::size_t i = 0; i < field.size(); i += 2) {
        // The first digit is the high half: C1 gives 12 * 16 + 1 = 193.
        out.push_back(static_cast<std::uint8_t>(hex_value(field[i]) * 16 + hex_value(field[i + 1])));
    }
    return {};
}

// The lines are views, so the text must outlive them. A carriage return is dropped only in front
// of a line feed, and a final line feed adds no empty line: H|0, CR, LF, T|0, LF gives two lines.
std::vector<std::string_view> export_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto lf = text.find('\n', start);
        std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        if (lf != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (lf == std::string_view::npos) {
            break;
        }
        start = lf + 1;
    }
    return lines;
}

// Sums stop at the largest value instead of wrapping, so a huge estimate cannot come out small and
// pass the budget.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
    // Testing for zero first keeps the division below from dividing by zero.
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return a * b;
}

// Fills a name to ten characters, so ABC gets seven blanks. A longer name would be cut without
// notice, which is why names are validated before they reach this.
std::string padded(std::string_view name) {
    std::string out(name);
    out.resize(10, ' ');
    return out;
}

}  // namespace

// K puts the lines in the order the parser reads. Record 3 sorts at 3 * 64 = 192 and its second
// continuation at 194, which leaves 63 places before record 4 at 256. The trailer's key is 64
// times 2 to the power 32, above the key of any record number below that power.
std::string verification_export_sql(std::string_view alias, std::uint32_t data_width) {
    const std::string a(alias);
    std::string joined = "SELECT BIGINT(0) K, CAST('H|' CONCAT VARCHAR(COUNT(*)) AS VARCHAR(9000) CCSID 1208) L FROM "
                         "QTEMP." +
                         a;
    joined += " UNION ALL SELECT BIGINT(RRN(A))*64, CAST('R|' CONCAT VARCHAR(RRN(A)) CONCAT '|' CONCAT HEX(SRCSEQ) "
              "CONCAT '|' CONCAT HEX(SRCDAT) CONCAT '|' CONCAT HEX(SUBSTR(SRCDTA, 1, MIN(4096, LENGTH(SRCDTA)))) AS "
              "VARCHAR(9000) CCSID 1208) FROM QTEMP." +
              a + " A";
    // Rounds up. With a chunk of 4096, a width of 5000 gives (5000 + 4095) / 4096 = 2 chunks; the
    // first is in the R line, so the loop starts at 1 and adds one C query.
    const std::uint64_t chunks = (std::uint64_t{data_width} + kVerificationChunk - 1) / kVerificationChunk;
    for (std::uint64_t i = 1; i < chunks; ++i) {
        const std::string offset = std::to_string(i * kVerificationChunk);
        // SUBSTR counts from 1, hence the added 1. The WHERE clause leaves out records that end at
        // or before the offset, so the computed length stays above zero. The literal 4096 here and
        // in the R query must equal the chunk constant, or the slices would overlap or leave gaps.
        joined += " UNION ALL SELECT BIGINT(RRN(A))*64+" + std::to_string(i) +
                  ", CAST('C|' CONCAT VARCHAR(RRN(A)) CONCAT '|' CONCAT HEX(SUBSTR(SRCDTA, " +
                  std::to_string(i * kVerificationChunk + 1) + ", MIN(4096, LENGTH(SRCDTA)-" + offset +
                  "))) AS VARCHAR(9000) CCSID 1208) FROM QTEMP." + a + " A WHERE LENGTH(SRCDTA)>" + offset;
    }
    joined += " UNION ALL SELECT BIGINT(274877906944), CAST('T|' CONCAT VARCHAR(COUNT(*)) AS VARCHAR(9000) CCSID 1208) "
              "FROM QTEMP." +
              a;
    return "SELECT L FROM (" + joined + ") X ORDER BY K";
}

// Two letters and at most eight characters of the operation ID make a name of up to ten
// characters: 3fa85f64 gives IM3FA85F64. Upper case matches how SQL folds an unquoted name.
std::string verification_alias(std::string_view operation_id) {
    std::string alias = "IM";
    for (const char c : operation_id.substr(0, 8)) {
        alias.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return alias;
}

zezuz::Result<std::vector<VerificationRecord>> verify_member_export(std::string_view text) {
    if (!base::json::is_valid_utf8(text)) {
        return std::unexpected(data_error("member verification export is not UTF-8"));
    }
    const auto lines = export_lines(text);
    std::optional<std::uint64_t> count;
    if (!lines.empty() && lines[0].starts_with("H|")) {
        count = parse_report_count(lines[0].substr(2));
    }
    // An empty export, a first line of another kind and an unreadable count all end here, so the
    // loop below has a count to work to.
    if (!count) {
        return std::unexpected(data_error("member verification header missing"));
    }
    std::size_t next = 1;
    std::uint64_t last_rrn = 0;
    std::vector<VerificationRecord> records;
    for (std::uint64_t n = 0; n < *count; ++n) {
        if (next >= lines.size()) {
            return std::unexpected(data_error("member verification export is truncated"));
        }
        const auto fields = split_report_fields(lines[next++]);
        if (fields.size() != 5 || fields[0] != "R") {
            return std::unexpected(data_error("malformed member verification record"));
        }
        const auto rrn = parse_report_count(fields[1]);
        if (!rrn) {
            return std::unexpected(data_error("invalid member verification record number"));
        }
        // Record numbers must rise strictly from above zero, so a repeat or a step back is
        // refused. Gaps such as 1, 3 pass, because deleted records leave their numbers unused.
        if (*rrn <= last_rrn) {
            return std::unexpected(data_error("member verification record order differs"));
        }
        last_rrn = *rrn;
        std::vector<std::uint8_t> sequence;
        std::vector<std::uint8_t> date;
        if (auto ok = append_hex(fields[2], sequence); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
        if (auto ok = append_hex(fields[3], date); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
        if (sequence.empty() || date.empty()) {
            return std::unexpected(data_error("member verification numeric fields are missing"));
        }
        // The decoded sequence and date served only to prove valid, non-empty hex. The record
        // keeps their hex text, while the data is kept as bytes.
        VerificationRecord record{std::string(fields[2]), std::string(fields[3]), {}};
        if (auto ok = append_hex(fields[4], record.data); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
        std::uint32_t continuations = 0;
        // Continuations are joined to the data in the order they arrive. One that names another
        // record is an error and does not end the loop, so data cannot move from one record to its
        // neighbour.
        while (next < lines.size() && lines[next].starts_with("C|")) {
            const auto parts = split_report_fields(lines[next++]);
            ++continuations;
            const auto owner = parts.size() == 3 ? parse_report_count(parts[1]) : std::nullopt;
            // A signed number is no plain decimal here.
            if (parts.size() != 3 || continuations > kMaxContinuations || parts[1].starts_with('+') || !owner ||
                *owner != *rrn) {
                return std::unexpected(data_error("member continuation identity differs"));
            }
            if (auto ok = append_hex(parts[2], record.data); !ok) {
                return std::unexpected(std::move(ok.error()));
            }
        }
        records.push_back(std::move(record));
    }
    // Exactly one line must remain, so H|2 needs T|2 as the very last line. The size test comes
    // first and keeps the index within the lines.
    if (next + 1 != lines.size() || lines[next] != "T|" + std::to_string(*count)) {
        return std::unexpected(data_error("member verification trailer differs"));
    }
    return records;
}

// Adds up an allowance from text lengths without building the metadata. Selection items count
// double, inventory and owner rows once: a four-character name with a five-character type and no
// member gives 128 + 6 * 9 = 182, doubled to 364.
std::uint64_t evidence_estimate(const ExportRequest& request, const std::set<LibraryObject>& inventory,
                                const std::map<ObjectKey, std::string>& owners) {
    std::uint64_t total =
        add(2048 + 128, mul(6, add(request.source_library.size(), request.target_release.size())));
    for (const auto& item : selection_items_of(request.selection)) {
        const std::uint64_t text = add(add(item.name.size(), item.object_type.size()), item.member.size());
        total = add(total, mul(2, add(128, mul(6, text))));
    }
    for (const auto& row : inventory) {
        const std::uint64_t text =
            add(add(row.name.size(), row.object_type.size()), add(row.member.size(), row.attribute.size()));
        total = add(total, add(128, mul(6, text)));
    }
    for (const auto& [key, owner] : owners) {
        const std::uint64_t text = add(add(key.first.size(), key.second.size()), owner.size());
        total = add(total, add(128, mul(6, text)));
    }
    return total;
}

zezuz::Result<void> member_evidence(const ExportRequest& request, const std::set<LibraryObject>& inventory,
                                    const std::map<ObjectKey, std::string>& owners) {
    // An estimate exactly equal to the budget still passes.
    if (evidence_estimate(request, inventory, owners) > kEvidenceBudget) {
        return std::unexpected(data_error("portable archive evidence exceeds the 7 MiB metadata budget"));
    }
    return {};
}

zezuz::Result<std::vector<VerificationRecord>> plan_member_conversion(const std::vector<VerificationRecord>& records,
                                                                      const RecordFormat& source,
                                                                      const RecordFormat& destination) {
    // A source record's length includes 12 bytes of sequence and date ahead of the data, so 92
    // leaves 80. Without these checks a shorter length would wrap around in the unsigned
    // subtractions below.
    if (source.record_length < 12) {
        return std::unexpected(data_error("invalid source record width"));
    }
    if (destination.record_length < 12) {
        return std::unexpected(data_error("invalid destination record width"));
    }
    const std::uint64_t source_width = source.record_length - 12;
    const std::uint64_t width = destination.record_length - 12;
    const bool same_length = source.record_length == destination.record_length;
    std::optional<std::vector<std::uint8_t>> blank;
    std::vector<VerificationRecord> planned;
    planned.reserve(records.size());
    std::size_t n = 0;
    for (const auto& record : records) {
        ++n;
        if (record.data.size() != source_width) {
            return std::unexpected(data_error("source record width differs from native file format"));
        }
        std::vector<std::uint8_t> data;
        // Bytes are copied untouched when the lengths agree and the CCSIDs are equal or both
        // unknown. Any other combination needs a known CCSID on both sides, because the data has
        // to pass through text.
        const bool keep = same_length && source.ccsid_known == destination.ccsid_known &&
                          (!source.ccsid_known || source.ccsid == destination.ccsid);
        if (keep) {
            data = record.data;
        } else if (!source.ccsid_known) {
            return std::unexpected(data_error("source record CCSID is unavailable"));
        } else if (!destination.ccsid_known) {
            return std::unexpected(data_error("destination record CCSID is unavailable"));
        } else {
            auto text = zezuz::ccsid::decode(record.data, source.ccsid);
            if (!text) {
                return std::unexpected(data_error("record " + std::to_string(n) + ": " + text.error()));
            }
            auto encoded = zezuz::ccsid::encode(*text, destination.ccsid);
            if (!encoded) {
                return std::unexpected(data_error("record " + std::to_string(n) + ": " + encoded.error()));
            }
            data.assign(encoded->begin(), encoded->end());
        }
        // The width is compared after encoding, since the byte count can change: an accented
        // letter is one byte in CCSID 37 and two in CCSID 1208. Nothing is trimmed, so surplus
        // trailing blanks are refused like other surplus bytes.
        if (data.size() > width) {
            return std::unexpected(data_error("record " + std::to_string(n) +
                                              " cannot fit the destination source width without losing bytes"));
        }
        if (data.size() < width) {
            if (!destination.ccsid_known) {
                return std::unexpected(data_error("destination CCSID is unavailable"));
            }
            // The blank is encoded when the first short record needs it and reused for the later
            // ones.
            if (!blank) {
                auto encoded = zezuz::ccsid::encode(" ", destination.ccsid);
                if (!encoded) {
                    return std::unexpected(zezuz::error::from_message(encoded.error()));
                }
                blank.emplace(encoded->begin(), encoded->end());
            }
            const std::uint64_t missing = width - data.size();
            // A UTF-16 blank takes two bytes, so three missing bytes cannot be filled. The test
            // for an empty blank also prevents a remainder by zero.
            if (blank->empty() || missing % blank->size() != 0) {
                return std::unexpected(data_error("destination width splits an encoded blank"));
            }
            while (data.size() < width) data.insert(data.end(), blank->begin(), blank->end());
        }
        planned.push_back(VerificationRecord{record.sequence, record.date, std::move(data)});
    }
    return planned;
}

zezuz::Result<std::string> rename_published_container(std::string_view old_name, std::string_view library,
                                                      std::string_view new_name) {
    for (const auto name : {old_name, library, new_name}) {
        // A name must already be in the form the parser returns; it is not corrected here, so the
        // command uses exactly the name the caller holds.
        const auto canonical = parse_copy_container(name);
        if (!canonical || *canonical != name) {
            return std::unexpected(invalid_input("noncanonical source-container publication name"));
        }
    }
    // The API reads its parameters by position, so name and library each fill ten characters, and
    // the literal blanks after QTEMP and *FILE are part of the format. The '0' asks it not to
    // replace an existing object.
    return "QSYS/CALL PGM(QSYS/QLIRNMO) PARM('" + padded(old_name) + "QTEMP     ' '*FILE     ' '" + padded(new_name) +
           padded(library) + "' '0' X'0000000000000000')";
}

// With prefix M, operation ID 3fa85f64 and counter 26, the name is M3FA8501A: prefix, five
// characters of the ID in upper case, then the counter as three hex digits. Three digits end at
// 4095, hence the limit. The prefix must have at most two characters for the name to fit in ten.
zezuz::Result<std::string> allocate_operation_member_name(std::string_view prefix, std::string_view operation_id,
                                                          std::set<std::string>& in_use, std::uint32_t& counter) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string stem(prefix);
    for (const char c : operation_id.substr(0, 5)) {
        stem.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    while (counter < 4096) {
        std::string name = stem;
        name.push_back(kDigits[(counter >> 8) & 0xF]);
        name.push_back(kDigits[(counter >> 4) & 0xF]);
        name.push_back(kDigits[counter & 0xF]);
        // The counter moves on even when the name is taken, so the loop tries the next one and a
        // later call continues from there. A successful insert also reserves the name in the
        // caller's set.
        ++counter;
        if (in_use.insert(name).second) {
            return name;
        }
    }
    return std::unexpected(data_error("no free operation-owned member names are available"));
}

}  // namespace rudiv::transfer::members
