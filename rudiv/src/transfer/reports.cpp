#include "rudiv/src/transfer/reports.hpp"

#include "base/error.hpp"
#include "base/json/writer.hpp"
#include "rudiv/src/transfer/mod.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <vector>

namespace rudiv::transfer::reports {

namespace {

constexpr std::array<std::string_view, 12> kSaveColumns = {
    "SROINF", "SROLIB", "SRONAM", "SROTYP", "SROMNM", "SROSTA", "SROMSG", "DIGITS(SROSAV)", "DIGITS(SROERR)",
    "SROMIT", "SROATT", "SROOWN"};
constexpr std::array<std::string_view, 12> kRestoreColumns = {
    "RSRECR", "RSOLIB", "RSNAME", "RSTYPE", "RSMNAM", "RSOSTA", "RSOMSG", "RSOSEC", "RSODFR", "RSOPRT", "RSATTR",
    "RSONLB"};

constexpr std::size_t kMaxHexField = 4096;

std::string render_columns(const std::array<std::string, 12>& columns) {
    std::string out = "[";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += base::debug_quote(columns[i]);
    }
    out += "]";
    return out;
}

zezuz::Result<NativeReport> fail(std::string text) { return std::unexpected(data_error(std::move(text))); }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The lines of a text: LF or CR LF ends a line; a final line end starts no
// empty line.
std::vector<std::string_view> report_lines(std::string_view text) {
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

}  // namespace

std::string outfile_rows_sql(ReportKind kind, std::uint32_t ccsid, std::string_view table) {
    const auto& columns = kind == ReportKind::Save ? kSaveColumns : kRestoreColumns;
    std::string joined;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) {
            joined += " CONCAT '|' CONCAT ";
        }
        joined += "HEX(CAST(CAST(";
        joined += columns[i];
        joined += " AS VARCHAR(256) CCSID " + std::to_string(ccsid) + ") AS VARCHAR(1024) CCSID 1208))";
    }
    const std::string from = " FROM QTEMP." + std::string(table);
    return "SELECT L FROM (SELECT 0 K, CAST('H|' CONCAT VARCHAR(COUNT(*)) AS VARCHAR(2048) CCSID 1208) AS L" + from +
           " UNION ALL SELECT 1, CAST('R|' CONCAT " + joined + " AS VARCHAR(2048) CCSID 1208)" + from +
           " UNION ALL SELECT 2, CAST('T|' CONCAT VARCHAR(COUNT(*)) AS VARCHAR(2048) CCSID 1208)" + from +
           ") X ORDER BY K";
}

zezuz::Result<std::string> decode_report_field(std::string_view field) {
    if (field.size() > kMaxHexField || field.size() % 2 != 0) {
        return std::unexpected(data_error("invalid native report hex field"));
    }
    std::string bytes;
    bytes.reserve(field.size() / 2);
    for (std::size_t i = 0; i < field.size(); i += 2) {
        const int high = hex_value(field[i]);
        const int low = hex_value(field[i + 1]);
        if (high < 0 || low < 0) {
            return std::unexpected(data_error("invalid native report hex field"));
        }
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    if (!base::json::is_valid_utf8(bytes)) {
        return std::unexpected(data_error("native report field is not UTF-8"));
    }
    while (!bytes.empty() && bytes.back() == ' ') {
        bytes.pop_back();
    }
    return bytes;
}

zezuz::Result<NativeReport> parse_native_report(std::string_view text, std::string_view library,
                                                const std::optional<std::string>& restore_target,
                                                bool require_library_evidence, const std::set<ObjectKey>& tolerated) {
    if (!base::json::is_valid_utf8(text)) {
        return fail("native copy report is not UTF-8");
    }
    const bool restore = restore_target.has_value();
    std::optional<std::uint64_t> header;
    std::optional<std::uint64_t> trailer;
    std::uint64_t data_rows = 0;
    std::optional<std::uint64_t> saved_count;
    bool summary_seen = false;
    bool partial_restore = false;
    bool tolerated_seen = false;
    NativeReport report;

    for (const auto line : report_lines(text)) {
        const auto fields = split_report_fields(line);
        const std::string_view kind = fields[0];
        if (kind != "H" && kind != "R" && kind != "T") {
            return fail("malformed native save/restore report");
        }
        if (kind != "R") {
            if (fields.size() != 2) {
                return fail("malformed native save/restore report");
            }
            const auto count = parse_report_count(fields[1]);
            if (!count) {
                return fail("invalid native report row count");
            }
            auto& boundary = kind == "H" ? header : trailer;
            if (boundary) {
                return fail("duplicate native report boundary");
            }
            boundary = *count;
            continue;
        }
        if (fields.size() != 13) {
            return fail("malformed native save/restore report");
        }
        std::array<std::string, 12> c;
        for (std::size_t i = 0; i < 12; ++i) {
            auto value = decode_report_field(fields[i + 1]);
            if (!value) {
                return std::unexpected(std::move(value.error()));
            }
            c[i] = std::move(*value);
        }
        ++data_rows;

        if (restore && c[0] == "2") {
            const bool summary_ok = !summary_seen && c[1] == library && c[2].empty() && c[3].empty() &&
                                    c[4].empty() && c[5].empty() && (c[6] == "CPC3703" || c[6] == "CPF3773") &&
                                    c[7].empty() && c[8] == "0" && c[9] == "0" && c[10].empty() &&
                                    c[11] == *restore_target;
            if (!summary_ok) {
                return fail("native restore library summary rejected " + render_columns(c));
            }
            summary_seen = true;
            partial_restore = c[6] == "CPF3773";
            continue;
        }

        const ObjectKey key{c[3] == "*LIB" ? std::string(library) : c[2], c[3]};
        bool row_tolerated = false;
        if (restore) {
            row_tolerated = c[7] == "1" && tolerated.contains(key) &&
                            (c[6].empty() || c[6] == "CPF3723" || (c[3] == "*LIB" && c[6] == "CPF370B"));
            tolerated_seen = tolerated_seen || row_tolerated;
        }
        const bool common_ok = c[0] == (restore ? "1" : "*MBR") && c[1] == library && c[5] == "1" &&
                               (c[6].empty() || row_tolerated);
        if (!common_ok) {
            return fail("native save/restore report rejected record " + render_columns(c));
        }
        if (restore) {
            const bool clean = (c[7] == "0" || row_tolerated) && c[8] == "0" && c[9] == "0" &&
                               c[11] == *restore_target;
            if (!clean) {
                return fail("native restore report contains security, deferred, partial-transaction or target "
                            "differences " +
                            render_columns(c));
            }
        } else {
            const auto count = parse_report_count(c[7]);
            if (!count) {
                return fail("invalid native saved-object count");
            }
            if (c[8] != "000000" || c[9] != "0" || (saved_count && *saved_count != *count)) {
                return fail("native save report contains omitted/unsaved objects or inconsistent totals");
            }
            saved_count = *count;
        }

        LibraryObject object{c[2], c[3], c[4], c[10]};
        if (object.object_type == "*LIB") {
            const bool own_name = object.name == library || (restore && object.name == *restore_target);
            if (!object.member.empty() || !own_name) {
                return fail("unexpected library identity in native report");
            }
            object.name = std::string(library);
        }
        if (!restore && object.member.empty()) {
            auto owner = parse_copy_container(c[11]);
            if (!owner) {
                return std::unexpected(std::move(owner.error()));
            }
            if (*owner != c[11]) {
                return fail("invalid native saved-owner profile");
            }
            report.owners[ObjectKey{object.name, object.object_type}] = std::move(*owner);
        }
        const bool identity_ok = !object.name.empty() && !object.object_type.empty() &&
                                 object.object_type.front() == '*';
        // The set orders by name, type, member, then attribute, and the empty
        // attribute sorts first: the first entry at or after that key tells
        // whether the identity was seen, whatever its attribute.
        const auto at = report.objects.lower_bound(LibraryObject{object.name, object.object_type, object.member, {}});
        const bool seen = at != report.objects.end() && at->name == object.name &&
                          at->object_type == object.object_type && at->member == object.member;
        if (!identity_ok || seen) {
            return fail("native report contains an empty or duplicate object/member identity");
        }
        report.objects.insert(std::move(object));
    }

    const bool framed = header && trailer && *header == data_rows && *header >= 1 && *trailer == *header &&
                        (!restore || summary_seen) && (!partial_restore || tolerated_seen);
    if (!framed || (require_library_evidence && !has_library_evidence(report.objects))) {
        return fail("native save/restore report is empty, truncated or lacks library evidence");
    }
    if (!restore) {
        const auto objects = static_cast<std::uint64_t>(std::count_if(
            report.objects.begin(), report.objects.end(), [](const LibraryObject& o) { return o.member.empty(); }));
        if (objects != saved_count.value_or(0)) {
            return fail("native saved-object count differs from the report inventory");
        }
    }
    return report;
}

zezuz::Result<NativeReport> parse_export_report(std::string_view text, std::string_view library,
                                                bool require_library_evidence) {
    return parse_native_report(text, library, std::nullopt, require_library_evidence, {});
}

zezuz::Result<NativeReport> parse_copy_report(std::string_view text, bool restore, const CopyRequest& request,
                                              const std::set<ObjectKey>& tolerated) {
    const std::optional<std::string> target =
        restore ? std::optional<std::string>(request.destination_library) : std::nullopt;
    return parse_native_report(text, request.source_library, target,
                               std::holds_alternative<LibrarySelection>(request.selection), tolerated);
}

zezuz::Result<void> check_save_report(const std::set<LibraryObject>& objects, const TransferSelection& selection) {
    if (std::holds_alternative<LibrarySelection>(selection)) {
        return {};
    }
    const auto& items = selection_items_of(selection);
    std::set<ObjectKey> selected_objects;
    std::set<ObjectKey> selected_members;
    for (const auto& item : items) {
        selected_objects.emplace(item.name, item.object_type);
        if (!item.member.empty()) {
            selected_members.emplace(item.name, item.member);
        }
    }
    std::set<ObjectKey> saved_objects;
    std::set<ObjectKey> saved_members;
    for (const auto& object : objects) {
        if (object.member.empty()) {
            saved_objects.emplace(object.name, object.object_type);
        } else {
            saved_members.emplace(object.name, object.member);
        }
    }
    if (saved_objects != selected_objects) {
        return std::unexpected(data_error("saved object identities differ from the exact selection"));
    }
    if (std::holds_alternative<MemberItems>(selection) && saved_members != selected_members) {
        return std::unexpected(data_error("saved members differ from the exact selection"));
    }
    for (const auto& object : objects) {
        if (!selected_objects.contains(ObjectKey{object.name, object.object_type})) {
            return std::unexpected(data_error("save report contains an unselected object"));
        }
    }
    return {};
}

bool has_library_evidence(const std::set<LibraryObject>& objects) {
    return std::any_of(objects.begin(), objects.end(), [](const LibraryObject& o) { return o.object_type == "*LIB"; });
}

void object_attributes(const std::set<LibraryObject>& objects, std::map<ObjectKey, std::string>& attributes) {
    for (const auto& object : objects) {
        if (object.object_type != "*LIB" && object.member.empty()) {
            attributes[ObjectKey{object.name, object.object_type}] = object.attribute;
        }
    }
}

}  // namespace rudiv::transfer::reports
