#pragma once
// Save and restore reports: the SQL that reads a save's or a restore's QTEMP
// output file as '|'-separated UTF-8 rows framed by a header ("H|<count>") and
// a trailer ("T|<count>"), the strict reader of that text, and the check of a
// save report against the exact selection. Any row that is missing, extra,
// partial, omitted, deferred, owned elsewhere or aimed at another library stops
// the transfer; a report is never repaired. Pure: no host is asked.

#include "ZEZUZ/src/error/error.hpp"
#include "rudiv/src/transfer/request.hpp"

#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace rudiv::transfer {

// The identity of one saved or restored object or member.
struct LibraryObject {
    std::string name;
    std::string object_type;  // with its '*'
    std::string member;       // empty for an object
    std::string attribute;    // extended attribute, may be empty
    friend bool operator==(const LibraryObject&, const LibraryObject&) = default;
    friend std::strong_ordering operator<=>(const LibraryObject&, const LibraryObject&) = default;
};

// (name, object type)
using ObjectKey = std::pair<std::string, std::string>;

struct NativeReport {
    std::set<LibraryObject> objects;
    // Save reports only: the owner of each saved object (rows without member).
    std::map<ObjectKey, std::string> owners;
};

}  // namespace rudiv::transfer

namespace rudiv::transfer::reports {

enum class ReportKind : std::uint8_t { Save, Restore };

// The SELECT that reads QTEMP/<table>, an output file of `kind` whose
// character columns are read in `ccsid`.
std::string outfile_rows_sql(ReportKind kind, std::uint32_t ccsid, std::string_view table);

// One hex field of an R row: its text with trailing blanks removed.
zezuz::Result<std::string> decode_report_field(std::string_view field);

// `restore_target` is absent for a save report and names the library restored
// into for a restore report; `tolerated` are the (name, type) keys whose
// security change a restore may report.
zezuz::Result<NativeReport> parse_native_report(std::string_view text, std::string_view library,
                                                const std::optional<std::string>& restore_target,
                                                bool require_library_evidence, const std::set<ObjectKey>& tolerated);
zezuz::Result<NativeReport> parse_export_report(std::string_view text, std::string_view library,
                                                bool require_library_evidence);
zezuz::Result<NativeReport> parse_copy_report(std::string_view text, bool restore, const CopyRequest& request,
                                              const std::set<ObjectKey>& tolerated);

// The save report's objects against the exact selection.
zezuz::Result<void> check_save_report(const std::set<LibraryObject>& objects, const TransferSelection& selection);

bool has_library_evidence(const std::set<LibraryObject>& objects);
// Adds (name, type) -> attribute of every object row (not *LIB, no member).
void object_attributes(const std::set<LibraryObject>& objects, std::map<ObjectKey, std::string>& attributes);

}  // namespace rudiv::transfer::reports
