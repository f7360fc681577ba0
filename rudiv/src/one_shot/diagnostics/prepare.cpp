/*
 * Works through checks and host commands in a fixed order and stops at the first one that does not
 * hold. The checks on the command and the job come first because they change nothing on the host;
 * then come the allocation, the snapshot read under it, the private output file and finally the
 * override that points at that file. A stop gives either an Unavailable value with its reason or
 * an error, and the caller has to handle both. Each flag is raised right after its command
 * succeeded, so it is right on every way out.
 */
#include "rudiv/src/one_shot/diagnostics/prepare.hpp"

#include "rudiv/src/compile_diagnostics/command/checks.hpp"
#include "rudiv/src/ifs/read.hpp"
#include "rudiv/src/qsys/commands.hpp"
#include "rudiv/src/qsys/objects.hpp"
#include "rudiv/src/source_member/records.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace rudiv::one_shot::diagnostics {

using boost::asio::awaitable;
using compile_diagnostics::CompileCommandKind;
using Result = zezuz::Result<LocatedCompilePreparation>;

namespace {

constexpr std::string_view kNotResolved = "The compile command did not resolve to the supported QSYS compiler.";
constexpr std::string_view kNeedsCcsid277 = "Located compiler diagnostics currently require command-job CCSID 277.";
constexpr std::string_view kNotProtected =
    "The selected compiler input could not be protected against concurrent changes.";
constexpr std::string_view kNoSnapshot = "The protected compiler input snapshot was unavailable.";
constexpr std::string_view kUnprovable =
    "The source's physical line numbering could not be proved; compiler output is available without editor locations.";
constexpr std::string_view kNameInUse = "The private compiler output name was already in use.";
constexpr std::string_view kNoOutputFile = "The private compiler output file could not be created.";
constexpr std::string_view kRedirectRejected = "Compiler output redirection was rejected; command not submitted.";

// Five ASCII characters count as blanks; a vertical tab does not and would stay part of a word.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Returns the first blank-delimited word, library qualifier included: "  QSYS/CRTBNDC PGM(A)"
// gives "QSYS/CRTBNDC". An empty or blank command gives an empty string.
std::string command_word(std::string_view command) {
    std::size_t at = 0;
    while (at < command.size() && is_space(command[at])) ++at;
    std::size_t end = at;
    while (end < command.size() && !is_space(command[end])) ++end;
    return std::string(command.substr(at, end - at));
}

// The two SQL precompiler kinds belong here as well, so their members must pass the same
// line-numbering check as plain C and C++.
bool c_family(CompileCommandKind k) {
    using K = CompileCommandKind;
    return k == K::CrtCMod || k == K::CrtBndC || k == K::CrtCppMod || k == K::CrtBndCpp || k == K::CrtSqlCI ||
           k == K::CrtSqlCppI;
}

LocatedCompilePreparation unavailable(std::string_view reason) { return Unavailable{std::string(reason)}; }

// Holds only text that passed the UTF-8 and size checks of take_snapshot.
struct Snapshot {
    std::string text;
};

// The member's text, read under the allocation; nullopt on any failure.
awaitable<std::optional<Snapshot>> take_snapshot(zezuz::remote_command::RemoteCommandChannel& channel,
                                                 ifs::FileServiceSession& files, const MemberIdentity& member,
                                                 base::async::Clock& clock) {
    // The read below needs the file's record length, so the metadata has to come first.
    auto metadata = co_await qsys::session::source_physical_file_metadata(channel, member.library, member.file);
    if (!metadata) co_return std::nullopt;
    const auto path = member_native_path(member);
    // The placeholder error is overwritten by the first read before anything looks at it.
    base::Result<ifs::SourceDocument> doc = std::unexpected(base::BoxedError{});
    for (int attempt = 1;; ++attempt) {
        doc = co_await ifs::read::read_source_document(metadata->record_length, files, path, kSnapshotBudget);
        if (doc) break;
        // Only a file-in-use error is retried, with ten reads at most. The waits after attempts 1
        // to 9 grow from 50 to 450 ms, 2250 ms in all; any other error gives up at once.
        if (attempt >= 10 || !ifs::is_file_in_use(*doc.error())) co_return std::nullopt;
        co_await clock.sleep_for(attempt * std::chrono::milliseconds(50));
    }
    if (!doc->ccsid) co_return std::nullopt;
    if (!source_member::validate_utf8(doc->bytes)) co_return std::nullopt;
    // Checks the limit on the result itself; exactly 262144 bytes still pass.
    if (doc->bytes.size() > kSnapshotBudget) co_return std::nullopt;
    co_return Snapshot{std::string(doc->bytes.begin(), doc->bytes.end())};
}

}  // namespace

// A token starting with the bytes AB CD 01 2F gives the file name "ICABCD012F", which is ten
// characters, the longest an IBM i object name can be. Only four of the sixteen bytes fit into it,
// so different tokens can share a file name, while the stream path carries all 32 digits.
PrivateNames private_names(const std::array<std::uint8_t, 16>& token) {
    std::string lower;
    for (auto b : token) lower += fmt::format("{:02x}", b);
    std::string upper = lower.substr(0, 8);
    for (auto& c : upper)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 32);
    return {"IC" + upper, "/tmp/rudiv-compile-" + lower + ".txt"};
}

std::uint64_t physical_line_count(std::string_view text) {
    // Must come first, because back() on an empty view is undefined. "a\nb" and "a\nb\n" both
    // count as 2, and a lone "\n" as 1.
    if (text.empty()) return 0;
    const auto lf = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    return lf + (text.back() == '\n' ? 0 : 1);
}

awaitable<Result> prepare_located_compile(std::string_view command, CompileCommandKind kind,
                                          zezuz::remote_command::RemoteCommandChannel& channel,
                                          ifs::FileServiceSession& files, const MemberIdentity& member,
                                          bool& allocation_held, bool& override_installed, base::async::Clock& clock) {
    std::array<std::uint8_t, 16> token{};
    // Without a token there is an error before any host command, and both flags stay untouched.
    if (auto ok = qsys::random_token(token); !ok) co_return std::unexpected(zezuz::error::from_string(ok.error()));
    co_return co_await prepare_located_compile_with_token(command, kind, channel, files, member, allocation_held,
                                                          override_installed, clock, token);
}

// The flags are only ever set to true here, so the caller has to pass them in as false. What they
// report is still in place on return, whatever the result. The command is inspected but neither
// changed nor run.
awaitable<Result> prepare_located_compile_with_token(std::string_view command, CompileCommandKind kind,
                                                     zezuz::remote_command::RemoteCommandChannel& channel,
                                                     ifs::FileServiceSession& files, const MemberIdentity& member,
                                                     bool& allocation_held, bool& override_installed,
                                                     base::async::Clock& clock, std::array<std::uint8_t, 16> token) {
    // The compile command must resolve to the compiler in QSYS.
    const auto word = command_word(command);
    // Only an unqualified name depends on the job's library list: if CRTBNDC is found first in a
    // library other than QSYS, the preparation stops here.
    if (word.find('/') == std::string::npos) {
        auto description = co_await qsys::session::object_description(channel, word, "*LIBL", "CMD");
        if (!description || description->library != "QSYS") co_return unavailable(kNotResolved);
    }
    // Located diagnostics are only mapped for CCSID 277 command jobs.
    if (channel.job_ccsid() != 277) co_return unavailable(kNeedsCcsid277);
    // Hold the member against changes while it is compiled.
    {
        // *EXCLRD lets other jobs read the member but not change it, and WAIT(0) makes a lock
        // conflict fail at once instead of waiting.
        const auto alcobj =
            "QSYS/ALCOBJ OBJ((" + member.library + "/" + member.file + " *FILE *EXCLRD " + member.member + ")) WAIT(0)";
        auto ran = co_await qsys::session::run_cl_command(channel, alcobj);
        if (!ran) co_return std::unexpected(ran.error());
        if (ran->return_code != 0) co_return unavailable(kNotProtected);
        allocation_held = true;
    }
    // The text the compiler will see, read under that allocation.
    auto snapshot = co_await take_snapshot(channel, files, member, clock);
    // From here on a stop leaves allocation_held true, so the lock is the caller's to release.
    if (!snapshot) co_return unavailable(kNoSnapshot);
    // C and C++ diagnostics map to editor lines only when the compiler's line
    // numbers provably are the source's physical lines.
    if (c_family(kind) && compile_diagnostics::command::has_unsupported_c_source(snapshot->text))
        co_return unavailable(kUnprovable);
    // A precompiler's generated source is ours only when QTEMP held no QSQLT* file before.
    bool generated_sql_private = false;
    if (kind == CompileCommandKind::CrtSqlCI || kind == CompileCommandKind::CrtSqlCppI) {
        // Has to be asked before the compile creates such files. A match or a failed listing
        // leaves the flag false, and the preparation goes on.
        auto listed = co_await qsys::session::list_objects(channel, "QSQLT*", "QTEMP", "FILE");
        generated_sql_private = listed && listed->empty();
    }
    // The private output file name must be free in QTEMP.
    const auto names = private_names(token);
    {
        auto listed = co_await qsys::session::list_objects(channel, names.output_file, "QTEMP", "FILE");
        // Unlike the QSQLT* query, a failed listing is an error here, since nothing then shows
        // that the name is free.
        if (!listed) co_return std::unexpected(listed.error());
        if (!listed->empty()) co_return unavailable(kNameInUse);
    }
    // Create the file that receives the compiler's event records.
    {
        // The file's single member takes the name of the source member, and the override below
        // names the same one, so the two commands must stay in step.
        auto ran = co_await qsys::session::run_cl_command(channel, "QSYS/CRTPF FILE(QTEMP/" + names.output_file +
                                                                       ") RCDLEN(400) MBR(" + member.member +
                                                                       ") MAXMBRS(1) SIZE(*NOMAX)");
        if (!ran) co_return std::unexpected(ran.error());
        if (ran->return_code != 0) co_return unavailable(kNoOutputFile);
    }
    // Redirect the compiler's event file to it for this job.
    {
        // Job scope makes the override outlast this call and apply to a compile run later in the
        // same job. A rejection is an error, not an Unavailable value.
        auto ran = co_await qsys::session::run_cl_command(channel, "QSYS/OVRDBF FILE(EVFEVENT) TOFILE(QTEMP/" +
                                                                       names.output_file + ") MBR(" + member.member +
                                                                       ") OVRSCOPE(*JOB)");
        if (!ran) co_return std::unexpected(ran.error());
        if (ran->return_code != 0)
            co_return std::unexpected(
                zezuz::error::from_io_error(base::IoError(base::IoErrorKind::Other, std::string(kRedirectRejected))));
        override_installed = true;
    }
    // Everything the compile and its diagnostics need afterwards.
    Prepared prepared;
    prepared.output_file = names.output_file;
    prepared.event_stream_path = names.event_stream_path;
    prepared.source_lines = compile_diagnostics::split_crlf_lines(snapshot->text);
    prepared.physical_line_count = physical_line_count(snapshot->text);
    // Moved only now, because the line split and the count above still read the text.
    prepared.source_text = std::move(snapshot->text);
    // Recorded, not enforced: a command that is not proved to compile this member still yields a
    // Prepared value.
    prepared.command_names_member = compile_diagnostics::command::proves_member_compile(kind, command, member);
    prepared.generated_sql_private = generated_sql_private;
    co_return LocatedCompilePreparation{std::move(prepared)};
}

}  // namespace rudiv::one_shot::diagnostics
