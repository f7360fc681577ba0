// Stream-file commands: CPYTOSTMF (a database member or a save file to a
// stream file), CPYFRMSTMF (a stream file into a save file) and RMVLNK.

#include "host-sim/src/cl/job_resources.hpp"
#include "host-sim/src/cl/objects.hpp"
#include "host-sim/src/cl/registry.hpp"
#include "host-sim/src/fileserver/ifs_tree.hpp"
#include "host-sim/src/sql/data_files.hpp"
#include "host-sim/src/state/save_files.hpp"
#include "host-sim/src/state/sql.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>

namespace hostsim::cl {
namespace {

// The largest stream file copied into a save file (a bound checked before reading).
constexpr std::uintmax_t kMaxSaveFileBytes = std::uintmax_t{1} << 30;

// The records of a member: texts, the field width and the file's CCSID.
struct MemberRecords {
    std::vector<std::string> texts;
    std::size_t width = 0;
    std::uint32_t ccsid = 37;
};

// Accepts the path only at member level of a *FILE object, then tries a source file first and a
// data file second. Any miss gives nullopt, which cpytostmf reports as CPFA0A7.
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
        // Only srcdta is copied, so 12 is taken off the record length, and the floor of 0 keeps a
        // shorter length from wrapping round in the unsigned cast: 112 gives a width of 100, 10
        // gives 0.
        out.width = static_cast<std::size_t>(std::max(0, f->record_length - 12));
        out.ccsid = f->ccsid;
        return out;
    }
    auto data = sql::find_data_file(st, node->q.library, node->q.object);
    if (!data || data->member != node->q.member) return std::nullopt;
    auto cols = sql::columns(st, *data);
    if (cols.empty()) return std::nullopt;
    // SQL promises no row order by itself; ordering by rowid is what keeps the records in a steady
    // sequence in the stream file. A lone column is quoted so that a name that is also a keyword
    // still works.
    state::Statement s(st.db(), fmt::format("SELECT {} FROM {} ORDER BY rowid",
                                            cols.size() == 1 ? "\"" + cols[0] + "\"" : std::string("*"),
                                            sql::table_identifier(data->library, data->name)));
    while (s.row()) out.texts.push_back(s.text(0));
    out.width = static_cast<std::size_t>(data->record_length);
    // This branch takes the job's CCSID, unlike the source branch, which takes the file's own;
    // DBFCCSID can override either.
    out.ccsid = ctx.job.ccsid;
    return out;
}

// The save file a QSYS path names (/QSYS.LIB/LIB.LIB/NAME.FILE): its library key and name.
std::optional<std::pair<std::string, std::string>> save_file_at(CommandContext& ctx, const std::string& path) {
    fileserver::IfsTree tree(ctx.host, &ctx.job, ctx.host.state->ifs_root());
    auto node = tree.resolve(path, true);
    // Level Object is demanded here and level Member in member_records, so one path can never
    // satisfy both.
    if (!node || !node->qsys || node->q.level != fileserver::QsysLevel::Object || node->q.type != "*FILE")
        return std::nullopt;
    if (!state::is_save_file(*ctx.host.state, node->q.library, node->q.object)) return std::nullopt;
    return std::pair{node->q.library, node->q.object};
}

// Tries FROMMBR as a save file first and as a member second. A member's records are gathered into
// one buffer and the target is opened last, so a bad parameter or a failed conversion leaves an
// existing stream file as it was.
bool cpytostmf(CommandContext& ctx) {
    auto from = ctx.text("FROMMBR");
    auto to = ctx.text("TOSTMF");
    // Failures of the copy itself queue the specific message as a diagnostic and then end with
    // CPFA097; a bad parameter value bypasses this and fails with CPD0084 directly.
    auto fail = [&](std::string id, std::string text) {
        ctx.messages.push_back(rmtcmd::diagnostic(std::move(id), std::move(text)));
        return ctx.fail("CPFA097", "Object not copied.");
    };
    auto option = ctx.text("STMFOPT", "*NONE");
    if (auto savf = save_file_at(ctx, from)) {
        // A save file goes byte for byte.
        auto bytes = state::save_file_bytes(*ctx.host.state, savf->first, savf->second);
        if (!bytes) return fail("CPFA0A7", fmt::format("Path name {} not found.", from));
        auto real = stream_file_path(ctx.host, ctx.job, to);
        if (!real) return fail(real.error().id, real.error().text);
        struct stat st {};
        // lstat looks at the name itself, so a symbolic link counts as existing even when its
        // target is gone. In this branch every option but *REPLACE refuses an existing file, *ADD
        // included.
        if (::lstat(real->c_str(), &st) == 0 && option != "*REPLACE")
            return fail("CPFA0A0", fmt::format("Object already exists. Object is {}.", to));
        if (auto w = write_stream_file(*real, *bytes, false); !w) return fail(w.error().id, w.error().text);
        ctx.complete("CPCA082", fmt::format("Save file copied to stream file {}.", to));
        return true;
    }
    auto records = member_records(ctx, from);
    if (!records) return fail("CPFA0A7", fmt::format("Path name {} not found.", from));
    std::uint32_t db_ccsid = records->ccsid;
    if (auto c = ctx.text("DBFCCSID", "*FILE"); c != "*FILE") {
        auto n = whole_number(c);
        if (!n || !wire::ccsid_supported(static_cast<std::uint32_t>(*n)))
            return ctx.fail("CPD0084", "Value for parameter DBFCCSID not valid.");
        db_ccsid = static_cast<std::uint32_t>(*n);
    }
    // 1208 is UTF-8. Both *STMF and *PCASCII leave it in place, whatever the target file holds
    // now.
    std::uint32_t stmf_ccsid = 1208;
    if (auto c = ctx.text("STMFCCSID", "*STMF"); c != "*STMF" && c != "*PCASCII") {
        auto n = whole_number(c);
        if (!n || !wire::ccsid_supported(static_cast<std::uint32_t>(*n)))
            return ctx.fail("CPD0084", "Value for parameter STMFCCSID not valid.");
        stmf_ccsid = static_cast<std::uint32_t>(*n);
    }
    auto convert = ctx.text("CVTDTA", "*AUTO");
    auto endline = ctx.text("ENDLINFMT", "*CRLF");
    if (option != "*NONE" && option != "*REPLACE" && option != "*ADD")
        return ctx.fail("CPD0084", "Value for parameter STMFOPT not valid.");
    // An empty eol means either *FIXED, which has no line ends, or an unknown value; the check
    // that follows tells the two apart.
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
            // The blank is encoded too because its bytes depend on the CCSID: 0x40 in CCSID 37,
            // 0x20 in an ASCII one. An empty result must be refused, or the padding loop would
            // never end.
            auto blank = wire::encode(" ", db_ccsid);
            if (!bytes || !blank || blank->empty()) return fail("CPFA0A8", "Data could not be converted.");
            // The width counts bytes in the database CCSID. With width 5, a text of 2 bytes gains
            // 3 single-byte blanks and one of 7 bytes is cut to 5; a longer blank is added only
            // while it fits whole.
            bytes->resize(std::min(bytes->size(), records->width));
            while (bytes->size() + blank->size() <= records->width)
                bytes->insert(bytes->end(), blank->begin(), blank->end());
            // Padding comes before conversion, so a record has its database length first and may
            // change length in the stream file: é takes one byte in CCSID 37 and two in UTF-8.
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
        // keep is the last nonblank position: "AB  " gives 1 and the erase starts at 2. A text of
        // blanks only gives npos and becomes an empty line.
        auto keep = line.find_last_not_of(' ');
        line.erase(keep == std::string::npos ? 0 : keep + 1);
        // The line end is encoded together with the text so that both share one CCSID. With
        // CVTDTA(*NONE) that is the database CCSID, for the line end as well.
        auto bytes = wire::encode(line + eol, convert == "*NONE" ? db_ccsid : stmf_ccsid);
        if (!bytes) return fail("CPFA0A8", "Data could not be converted.");
        out.insert(out.end(), bytes->begin(), bytes->end());
    }
    auto real = stream_file_path(ctx.host, ctx.job, to);
    if (!real) return fail(real.error().id, real.error().text);
    struct stat st {};
    bool exists = ::lstat(real->c_str(), &st) == 0;
    // Only *NONE refuses an existing file here; *REPLACE empties it and *ADD appends. A missing
    // file is created under all three.
    if (exists && option == "*NONE") return fail("CPFA0A0", fmt::format("Object already exists. Object is {}.", to));
    if (auto w = write_stream_file(*real, out, option == "*ADD"); !w) return fail(w.error().id, w.error().text);
    ctx.complete("CPCA082", fmt::format("Member copied to stream file {}.", to));
    return true;
}

// CPYFRMSTMF into a save file: the stream file's bytes become the save
// file's, unchanged (whether they hold a save shows when it is listed or
// restored).
bool cpyfrmstmf(CommandContext& ctx) {
    auto from = ctx.text("FROMSTMF");
    auto to = ctx.text("TOMBR");
    auto fail = [&](std::string id, std::string text) {
        ctx.messages.push_back(rmtcmd::diagnostic(std::move(id), std::move(text)));
        return ctx.fail("CPFA097", "Object not copied.");
    };
    auto option = ctx.text("MBROPT", "*NONE");
    if (option != "*NONE" && option != "*REPLACE" && option != "*ADD")
        return ctx.fail("CPD0084", "Value for parameter MBROPT not valid.");
    auto savf = save_file_at(ctx, to);
    if (!savf) return fail("CPFA0A7", fmt::format("Path name {} not found or not a save file.", to));
    auto current = state::save_file_bytes(*ctx.host.state, savf->first, savf->second);
    // A save file with no stored bytes and one with zero bytes both count as empty, so *NONE may
    // still fill it.
    if (current && !current->empty() && option == "*NONE")
        return fail("CPF3782", fmt::format("File {} contains data.", to));
    auto real = stream_file_path(ctx.host, ctx.job, from);
    if (!real) return fail(real.error().id, real.error().text);
    std::error_code ec;
    const auto size = std::filesystem::file_size(*real, ec);
    if (ec) return fail("CPFA0A7", fmt::format("Path name {} not found.", from));
    // Tested before the buffer is allocated; exactly 1 << 30 bytes still passes.
    if (size > kMaxSaveFileBytes) return fail("CPF3782", fmt::format("Stream file {} is too large.", from));
    std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
    {
        std::ifstream in(*real, std::ios::binary);
        // The file can change after its size was taken. A shorter file makes read fail, and a
        // longer one leaves a byte for peek to see; a file that cannot be opened fails here too.
        // An empty stream file passes.
        if (!in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size())) ||
            in.peek() != std::ifstream::traits_type::eof())
            return fail("CPFA0A7", fmt::format("Stream file {} changed while it was read.", from));
    }
    // *ADD is done in memory: the old bytes go in front of the new ones and the joined data is
    // stored in one call.
    if (option == "*ADD" && current) data.insert(data.begin(), current->begin(), current->end());
    if (state::store_save_file(*ctx.host.state, savf->first, savf->second, data) != state::Status::Ok)
        return fail("CPF3782", fmt::format("File {} not usable.", to));
    ctx.complete("CPCA083", fmt::format("Stream file copied to save file {}.", to));
    return true;
}

bool rmvlnk(CommandContext& ctx) {
    auto path = ctx.text("OBJLNK");
    fileserver::IfsTree tree(ctx.host, &ctx.job, ctx.host.state->ifs_root());
    // The last part of the path is not followed, so for a symbolic link it is the link that goes
    // and not the file it points to.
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

// The handlers are reached through these constants, built during static initialisation; each pairs
// a command name and its parameter keywords with the function that runs it.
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
const CommandRegistrar cpyfrmstmf_command{{"CPYFRMSTMF",
                                           {{"FROMSTMF", true},
                                            {"TOMBR", true},
                                            {"MBROPT"},
                                            {"CVTDTA"},
                                            {"STMFCCSID"},
                                            {"DBFCCSID"},
                                            {"ENDLINFMT"},
                                            {"TABEXPN"},
                                            {"STMFCODPAG"},
                                            {"CONVTBL"}},
                                           cpyfrmstmf}};
const CommandRegistrar rmvlnk_command{{"RMVLNK", {{"OBJLNK", true}}, rmvlnk}};

}  // namespace
}  // namespace hostsim::cl
