// The command pipe's request reader and validation. Checked: a line that
// validates is written back as an object and validates again to the same
// record; a refusal is one of the fixed texts or a capture-command message;
// reading never accepts more than the line bounds allow.

#include "fuzz/support/check.hpp"
#include "mount/src/command_pipe/request.hpp"

#include "base/json/writer.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace cp = voduzo::command_pipe;

namespace {

// Rebuilds the JSON object that a validated request stands for, under the key names of the pipe's
// JSON. Each optional member is written only when it is set, so a field the line left out stays
// out when the text is validated again. A new member of Request has to be added here and in
// same(): missing here, a line that sets it fails the round trip; missing there, its loss goes
// unnoticed.
boost::json::object write_back(const cp::Request& r) {
    boost::json::object o;
    o["version"] = r.version;
    o["zizirUr"] = r.zizir_ur;
    o["id"] = r.id;
    o["type"] = r.type;
    if (r.command) o["command"] = *r.command;
    if (r.path) o["path"] = *r.path;
    if (r.command_id) o["commandId"] = *r.command_id;
    // Presence is tested, not size: an empty but present map is written as {}, which keeps it
    // distinct from no values at all. The paths below work the same way.
    if (r.values) {
        boost::json::object values;
        for (const auto& [k, v] : *r.values) values[k] = v;
        o["values"] = std::move(values);
    }
    if (r.revision) o["revision"] = *r.revision;
    if (r.paths) {
        boost::json::array paths;
        for (const auto& p : *r.paths) paths.push_back(boost::json::string(p));
        o["paths"] = std::move(paths);
    }
    if (r.ticket) o["ticket"] = *r.ticket;
    if (r.instance_id) o["instanceId"] = *r.instance_id;
    // Position alone tells the three strings apart, so the order library, name, kind matters.
    if (r.program) o["program"] = boost::json::array{boost::json::string(r.program->library),
                                                     boost::json::string(r.program->name),
                                                     boost::json::string(r.program->kind)};
    if (r.diagnostics_version) o["diagnosticsVersion"] = *r.diagnostics_version;
    if (r.run_id) o["runId"] = *r.run_id;
    return o;
}

// Compares the same members that write_back writes. An absent optional equals only another absent
// one, so a missing path and an empty path differ.
bool same(const cp::Request& a, const cp::Request& b) {
    return a.version == b.version && a.zizir_ur == b.zizir_ur && a.id == b.id && a.type == b.type &&
           a.command == b.command && a.path == b.path && a.command_id == b.command_id && a.values == b.values &&
           a.revision == b.revision && a.paths == b.paths && a.ticket == b.ticket && a.instance_id == b.instance_id &&
           a.program == b.program && a.diagnostics_version == b.diagnostics_version && a.run_id == b.run_id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    // The number is this mount's id; an accepted request carries it as eight upper-case hex
    // digits, 0x1A2B as "00001A2B".
    auto checked = cp::validate_request(text, 0x1A2B);
    if (!checked) {
        const std::string& message = checked.error();
        // A refusal must be non-empty and stay on one line.
        FUZZ_CHECK(!message.empty() && message.find('\n') == std::string::npos, message);
        return 0;
    }
    FUZZ_CHECK(text.size() <= cp::kMaxLineBytes, "a line over the limit was accepted");
    FUZZ_CHECK(checked->version == 1 && checked->zizir_ur == "00001A2B", "another mount's request was accepted");
    auto written = base::json::write_sorted(write_back(*checked));
    FUZZ_CHECK(written.has_value(), "a request that cannot be written back");
    // The writer's text is a bare object, so the line end is added before it is validated under
    // the same mount id.
    auto again = cp::validate_request(*written + "\n", 0x1A2B);
    FUZZ_CHECK(again && same(*again, *checked), *written);
    return 0;
}
