// Control requests of the member knobs:
//   {"memberEdit":{"library":"L","file":"F","member":"M","lines":["..."],
//                  "server":"file","point":"open-file-for-write"}}
//       without server and point the edit happens at once and the answer says
//       {"outcome":"applied"|"in use"|"not found"}; with them it waits for the point.
//       "sequences":[...] and "dates":[...] set the records' numbers and dates.
//   {"memberRecords":{"library":"L","file":"F","member":"M"}}  ->  {"records":[{"seq","date","text"}],"type","text","changed":us}
//   {"clearMemberEdits":true}  forgets the edits still waiting for their point
//   {"memberEditLog":true}  ->  {"edits":["L/F(M) at file/open-file: applied",...]}

#include "host-sim/src/faults/member_knobs.hpp"
#include "host-sim/src/config/strict_json.hpp"
#include "host-sim/src/control/control.hpp"
#include "host-sim/src/net/host.hpp"

#include <algorithm>
#include <cctype>

namespace hostsim::control {
namespace {

// Bounds the number of lines in one edit, on top of the byte limit that kMaxLine puts on the whole
// request.
constexpr std::size_t kMaxEditLines = 100000;
constexpr std::size_t kMaxName = 10;

// Returns an empty object on success, which the caller goes on to fill as its answer;
// {"memberEditLog":true,"x":1} gets the error instead.
std::expected<boost::json::object, std::string> only_key(const boost::json::object& request, std::string_view key) {
    if (request.size() != 1) return std::unexpected(std::string(key) + " must be the only key");
    return boost::json::object{};
}

// Collects the whole edit and checks it before anything is changed, so a refused request leaves
// the member as it was and schedules nothing. The state lock that handle_line holds covers an edit
// applied at once.
std::expected<boost::json::object, std::string> member_edit(Host& host, const boost::json::object& request) {
    if (request.size() != 1) return std::unexpected("memberEdit must be the only key");
    config::ObjectReader r(request.at("memberEdit"), "memberEdit");
    faults::MemberEdit edit;
    edit.library = r.string("library").value_or("");
    edit.file = r.string("file").value_or("");
    edit.member = r.string("member").value_or("");
    if (auto lines = r.strings("lines")) edit.lines = *lines;
    if (const auto* sequences = r.array("sequences")) {
        for (const auto& v : *sequences) {
            // Whole and fractional numbers both pass here and become doubles, so 1 and 1.5 may
            // stand in one list. Dates below take integers only: 240101 passes, 240101.0 does not.
            if (!v.is_number()) return std::unexpected("memberEdit.sequences must hold numbers");
            edit.sequences.push_back(v.to_number<double>());
        }
    }
    if (const auto* dates = r.array("dates")) {
        for (const auto& v : *dates) {
            if (!v.is_int64()) return std::unexpected("memberEdit.dates must hold whole numbers");
            edit.dates.push_back(v.as_int64());
        }
    }
    edit.server = r.string("server").value_or("");
    edit.point = r.string("point").value_or("");
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    // Missing names were read as empty strings, so this one test refuses both missing and empty
    // ones. The length is counted in bytes: 10 pass, 11 do not. Names are upper-cased in place, so
    // "qclsrc" is edited, or scheduled, as "QCLSRC".
    for (auto* name : {&edit.library, &edit.file, &edit.member}) {
        if (name->empty() || name->size() > kMaxName) return std::unexpected("memberEdit names an invalid member");
        // The lambda takes unsigned char because toupper is undefined for the negative values a
        // plain char can hold.
        std::transform(name->begin(), name->end(), name->begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }
    if (edit.lines.size() > kMaxEditLines) return std::unexpected("memberEdit.lines has too many lines");
    // An empty list counts as not given and is accepted with any number of lines. Otherwise the
    // lengths must match: 3 lines with 2 sequences are refused, as there would be no number for
    // the third.
    if ((!edit.sequences.empty() && edit.sequences.size() != edit.lines.size()) ||
        (!edit.dates.empty() && edit.dates.size() != edit.lines.size()))
        return std::unexpected("memberEdit.sequences and memberEdit.dates need one value per line");
    if (edit.server.empty() != edit.point.empty())
        return std::unexpected("memberEdit needs both server and point, or neither");
    boost::json::object answer;
    // The test above made server and point both empty or both set, so looking at one is enough to
    // choose between editing now and waiting.
    if (edit.point.empty()) {
        answer["outcome"] = std::string(faults::edit_outcome_name(faults::apply_member_edit(*host.state, edit)));
    } else {
        // The edit is moved away and must not be used after this. The answer stays empty, and
        // handle_line makes it {"ok":true}, which says that the edit was accepted, not that it was
        // applied.
        faults::schedule_member_edit(std::move(edit));
    }
    return answer;
}

// The key check comes before the log is touched, so a malformed request takes nothing from it.
std::expected<boost::json::object, std::string> edit_log(Host&, const boost::json::object& request) {
    auto answer = only_key(request, "memberEditLog");
    if (!answer) return answer;
    boost::json::array edits;
    for (auto& line : faults::take_member_edit_log()) edits.emplace_back(line);
    (*answer)["edits"] = std::move(edits);
    return answer;
}

// {"memberRecords":{"library":"L","file":"F","member":"M"}} -> the records
// (sequence, date, text), the member's source type and text, and the change
// time, the member's version.
std::expected<boost::json::object, std::string> member_records(Host& host, const boost::json::object& request) {
    if (request.size() != 1) return std::unexpected("memberRecords must be the only key");
    config::ObjectReader r(request.at("memberRecords"), "memberRecords");
    auto library = r.string("library").value_or("");
    auto file = r.string("file").value_or("");
    auto member = r.string("member").value_or("");
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    // Looked up first, so that a missing member gives an error and not an empty record list. This
    // and the records read below happen under the one state lock held by handle_line.
    auto info = host.state->member(library, file, member);
    if (!info) return std::unexpected("memberRecords: no such member");
    boost::json::array records;
    for (const auto& rec : host.state->read_records(library, file, member)) {
        boost::json::object o;
        o["seq"] = rec.srcseq;
        o["date"] = rec.srcdat;
        o["text"] = rec.srcdta;
        records.push_back(std::move(o));
    }
    boost::json::object answer;
    answer["records"] = std::move(records);
    answer["type"] = info->type;
    answer["text"] = info->text;
    // Microseconds since 1970: two writes within one second differ.
    answer["changed"] = info->changed * 1'000'000 + info->changed_usec;
    return answer;
}

// The edits are cleared only when the key stands alone; otherwise the error goes back and they
// stay.
std::expected<boost::json::object, std::string> clear_edits(Host&, const boost::json::object& request) {
    auto answer = only_key(request, "clearMemberEdits");
    if (answer) faults::clear_member_edits();
    return answer;
}

// These objects matter only for their constructors, which add the handlers during static
// initialization. Without a registrar a handler compiles but its request is answered as unknown.
const ControlRegistrar clear_edits_registrar{"clearMemberEdits", clear_edits};
const ControlRegistrar records_registrar{"memberRecords", member_records};
const ControlRegistrar edit_registrar{"memberEdit", member_edit};
const ControlRegistrar edit_log_registrar{"memberEditLog", edit_log};

}  // namespace
}  // namespace hostsim::control
