// Stream-file commands: CPYTOSTMF (a database member to a stream file) and
// RMVLNK.

#include "host-sim/src/cl/job_resources.hpp"
#include "host-sim/src/cl/objects.hpp"
#include "host-sim/src/cl/registry.hpp"
#include "host-sim/src/fileserver/ifs_tree.hpp"
#include "host-sim/src/sql/data_files.hpp"
#include "host-sim/src/state/sql.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>

namespace hostsim::cl {
namespace {

// The records of a member: texts, the field width and the file's CCSID.
struct MemberRecords {
    std::vector<std::string> texts;
    std::size_t width = 0;
    std::uint32_t ccsid = 37;
};

std::optional<MemberRecords> member_records(CommandContext& ctx, const std::string& path) {
    fileserver::IfsTree tree(ctx.host, &ctx.job, ctx.host.state->ifs_root());
    auto node = tree.resolve(path, true);
    if (!node || !node->qsys || node->q.level != fileserver::QsysLevel::Member || node->q.type != "*FILE") {
        return std::nullopt;
    }
    auto& st = *ctx.host.state;
    MemberRecords out;
    if (auto f = st.source_file(node->q.library, node->q.object)) {
        if (!st.member_exists(node->q.library, node->q.object, node->q.member)) return std::nullopt;
        for (auto& r : st.read_records(node->q.library, node->q.object, node->q.member))
            out.texts.push_back(std::move(r.srcdta));
        out.width = static_cast<std::size_t>(std::max(0, f->record_length - 12));
        out.ccsid = f->ccsid;
        return out;
    }
    auto data = sql::find_data_file(st, node->q.library, node->q.object);
    if (!data || data->member != node->q.member) return std::nullopt;
    auto cols = sql::columns(st, *data);
    if (cols.empty()) return std::nullopt;
    state::Statement s(st.db(), fmt::format("SELECT {} FROM {} ORDER BY rowid",
                                            cols.size() == 1 ? "\"" + cols[0] + "\"" : std::string("*"),
                                            sql::table_identifier(data->library, data->name)));
    while (s.row()) out.texts.push_back(s.text(0));
    out.width = static_cast<std::size_t>(data->record_length);
    out.ccsid = ctx.job.ccsid;
    return out;
}

bool cpytostmf(CommandContext& ctx) {
    auto from = ctx.text("FROMMBR");
    auto to = ctx.text("TOSTMF");
    auto fail = [&](std::string id, std::string text) {
        ctx.messages.push_back(rmtcmd::diagnostic(std::move(id), std::move(text)));
        return ctx.fail("CPFA097", "Object not copied.");
    };
    auto records = member_records(ctx, from);
    if (!records) return fail("CPFA0A7", fmt::format("Path name {} not found.", from));
    std::uint32_t db_ccsid = records->ccsid;
    if (auto c = ctx.text("DBFCCSID", "*FILE"); c != "*FILE") {
        auto n = whole_number(c);
        if (!n || !wire::ccsid_supported(static_cast<std::uint32_t>(*n)))
            return ctx.fail("CPD0084", "Value for parameter DBFCCSID not valid.");
        db_ccsid = static_cast<std::uint32_t>(*n);
    }
    std::uint32_t stmf_ccsid = 1208;
    if (auto c = ctx.text("STMFCCSID", "*STMF"); c != "*STMF" && c != "*PCASCII") {
        auto n = whole_number(c);
        if (!n || !wire::ccsid_supported(static_cast<std::uint32_t>(*n)))
            return ctx.fail("CPD0084", "Value for parameter STMFCCSID not valid.");
        stmf_ccsid = static_cast<std::uint32_t>(*n);
    }
    auto convert = ctx.text("CVTDTA", "*AUTO");
    auto endline = ctx.text("ENDLINFMT", "*CRLF");
    auto option = ctx.text("STMFOPT", "*NONE");
    if (option != "*NONE" && option != "*REPLACE" && option != "*ADD")
        return ctx.fail("CPD0084", "Value for parameter STMFOPT not valid.");
    std::string eol = endline == "*CRLF"   ? "\r\n"
                      : endline == "*LF"   ? "\n"
                      : endline == "*CR"   ? "\r"
                      : endline == "*LFCR" ? "\n\r"
                                           : "";
    if (endline != "*FIXED" && eol.empty()) return ctx.fail("CPD0084", "Value for parameter ENDLINFMT not valid.");

    std::vector<std::uint8_t> out;
    for (const auto& text : records->texts) {
        if (endline == "*FIXED") {
            // Whole records in the database CCSID, blank padded.
            auto bytes = wire::encode(text, db_ccsid);
            auto blank = wire::encode(" ", db_ccsid);
            if (!bytes || !blank || blank->empty()) return fail("CPFA0A8", "Data could not be converted.");
            bytes->resize(std::min(bytes->size(), records->width));
            while (bytes->size() + blank->size() <= records->width)
                bytes->insert(bytes->end(), blank->begin(), blank->end());
            if (convert != "*NONE" && stmf_ccsid != db_ccsid) {
                auto decoded = wire::decode(*bytes, db_ccsid);
                if (!decoded) return fail("CPFA0A8", "Data could not be converted.");
                bytes = wire::encode(*decoded, stmf_ccsid);
                if (!bytes) return fail("CPFA0A8", "Data could not be converted.");
            }
            out.insert(out.end(), bytes->begin(), bytes->end());
            continue;
        }
        auto line = text;
        auto keep = line.find_last_not_of(' ');
        line.erase(keep == std::string::npos ? 0 : keep + 1);
        auto bytes = wire::encode(line + eol, convert == "*NONE" ? db_ccsid : stmf_ccsid);
        if (!bytes) return fail("CPFA0A8", "Data could not be converted.");
        out.insert(out.end(), bytes->begin(), bytes->end());
    }
    auto real = stream_file_path(ctx.host, ctx.job, to);
    if (!real) return fail(real.error().id, real.error().text);
    struct stat st {};
    bool exists = ::lstat(real->c_str(), &st) == 0;
    if (exists && option == "*NONE") return fail("CPFA0A0", fmt::format("Object already exists. Object is {}.", to));
    if (auto w = write_stream_file(*real, out, option == "*ADD"); !w) return fail(w.error().id, w.error().text);
    ctx.complete("CPCA082", fmt::format("Member copied to stream file {}.", to));
    return true;
}

bool rmvlnk(CommandContext& ctx) {
    auto path = ctx.text("OBJLNK");
    fileserver::IfsTree tree(ctx.host, &ctx.job, ctx.host.state->ifs_root());
    auto node = tree.resolve(path, false);
    if (!node || !node->exists) return ctx.fail("CPFA0A9", fmt::format("Object not found.  Object is {}.", path));
    if (node->qsys || tree.is_directory(*node)) {
        return ctx.fail("CPFA0AB", fmt::format("Operation failed for object. Object is {}.", path));
    }
    if (::unlink(node->disk.c_str()) != 0) {
        return ctx.fail("CPFA0AB", fmt::format("Operation failed for object. Object is {}.", path));
    }
    return true;
}

const CommandRegistrar cpytostmf_command{{"CPYTOSTMF",
                                          {{"FROMMBR", true},
                                           {"TOSTMF", true},
                                           {"STMFOPT"},
                                           {"CVTDTA"},
                                           {"DBFCCSID"},
                                           {"STMFCCSID"},
                                           {"ENDLINFMT"},
                                           {"TABEXPN"},
                                           {"STMFCODPAG"},
                                           {"AUT"},
                                           {"CONVTBL"}},
                                          cpytostmf}};
const CommandRegistrar rmvlnk_command{{"RMVLNK", {{"OBJLNK", true}}, rmvlnk}};

}  // namespace
}  // namespace hostsim::cl
