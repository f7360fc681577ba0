/*
 * Recognises two fixed compound statements by their text and answers them as RUNSQL would, without
 * running any SQL. run_compound_statement lets statements that do not start with BEGIN go by,
 * match cuts three literals out of a known statement, active_jobs counts the job they name, and
 * the result picks the text of the SQL0438 message. A set of job numbers, shared by all callers
 * and guarded by a mutex, decides whether the messages about QSQLSRC come first.
 */
#include "host-sim/src/debugger/signal_statements.hpp"

#include "host-sim/src/debugger/world.hpp"
#include "host-sim/src/net/host.hpp"

#include <fmt/format.h>

#include <cctype>
#include <mutex>
#include <set>

namespace hostsim::debugger {
namespace {

// One statement is prefix, filter literal, kFilterPart, job literal, middle, marker literal and
// tail, in that order. The fixed parts hold the quotes around the literals.
struct Template {
    std::string_view prefix;
    std::string_view middle;
    std::string_view tail;
    std::size_t expected;  // the count that proves the check
    std::string_view warning;
    std::string_view wrong_count;
};

// Starts with the quote that closes the filter and ends with the one that opens the job name,
// which is why match steps back one character after each literal.
constexpr std::string_view kFilterPart = "',DETAILED_INFO=>'NONE')) J WHERE JOB_NAME='";
constexpr std::string_view kEnd = "'; END";

// The prefixes differ in their warning text, so a statement fits one entry at most and match can
// give up once a later part fails.
constexpr Template kTemplates[] = {
    {"BEGIN DECLARE N INTEGER; DECLARE EXIT HANDLER FOR SQLWARNING SIGNAL SQLSTATE '75000' SET "
     "MESSAGE_TEXT='ATTACH_WARNING'; SET N=(SELECT COUNT(*) FROM TABLE(QSYS2.ACTIVE_JOB_INFO(JOB_NAME_FILTER=>'",
     "'); IF N<>1 THEN SIGNAL SQLSTATE '75000' SET MESSAGE_TEXT='ATTACH_JOB_NOT_FOUND'; END IF; SIGNAL SQLSTATE "
     "'75000' SET MESSAGE_TEXT='",
     kEnd, 1, "ATTACH_WARNING", "ATTACH_JOB_NOT_FOUND"},
    {"BEGIN DECLARE N INTEGER; DECLARE EXIT HANDLER FOR SQLWARNING SIGNAL SQLSTATE '75000' SET "
     "MESSAGE_TEXT='TARGET_WARNING'; SET N=(SELECT COUNT(*) FROM TABLE(QSYS2.ACTIVE_JOB_INFO(JOB_NAME_FILTER=>'",
     "'); IF N<>0 THEN SIGNAL SQLSTATE '75000' SET MESSAGE_TEXT='TARGET_STILL_ACTIVE'; END IF; SIGNAL SQLSTATE "
     "'75000' SET MESSAGE_TEXT='",
     kEnd, 0, "TARGET_WARNING", "TARGET_STILL_ACTIVE"},
};

const faults::FaultRegistrar runsql_faults[] = {
    faults::FaultRegistrar{{"runsql-warning", "the job check of RUNSQL raises an SQL warning (its warning signal)"}},
    faults::FaultRegistrar{{"runsql-variant",
                            "the job check of RUNSQL answers 1 (default) without SQL9010, 2 with SQL9010 first, "
                            "3 with the signal text repeated in a completion message, 4 with return code 0, "
                            "5 with two SQL0438 messages"}},
};

// Reads an SQL string literal's content up to its closing quote (a doubled
// quote is one quote); `at` moves past the closing quote.
std::optional<std::string> literal(std::string_view s, std::size_t& at) {
    // Called with `at` just behind the opening quote. For the text A''B' the result is A'B and
    // `at` moves from 0 to 5.
    std::string out;
    while (at < s.size()) {
        if (s[at] == '\'') {
            if (at + 1 < s.size() && s[at + 1] == '\'') {
                out += '\'';
                at += 2;
                continue;
            }
            ++at;
            return out;
        }
        out += s[at++];
    }
    // The text ran out before a closing quote, so there is no literal to return.
    return std::nullopt;
}

// An exact comparison: case and blanks count. `at` moves only when the part matches.
bool expect(std::string_view s, std::size_t& at, std::string_view part) {
    if (s.substr(at, part.size()) != part) return false;
    at += part.size();
    return true;
}

struct Check {
    const Template* t = nullptr;
    std::string filter, job, marker;
};

std::optional<Check> match(std::string_view sql) {
    for (const auto& t : kTemplates) {
        std::size_t at = 0;
        if (!expect(sql, at, t.prefix)) continue;
        Check c{&t};
        auto filter = literal(sql, at);
        if (!filter) return std::nullopt;
        // The literal's closing quote was the first quote of the next part.
        --at;
        if (!expect(sql, at, kFilterPart)) return std::nullopt;
        auto job = literal(sql, at);
        if (!job) return std::nullopt;
        --at;
        if (!expect(sql, at, t.middle)) return std::nullopt;
        auto marker = literal(sql, at);
        if (!marker) return std::nullopt;
        --at;
        // Nothing may follow the tail; even one blank behind END makes the statement unknown.
        if (!expect(sql, at, t.tail) || at != sql.size()) return std::nullopt;
        c.filter = std::move(*filter);
        c.job = std::move(*job);
        c.marker = std::move(*marker);
        return c;
    }
    return std::nullopt;
}

// Jobs of this job that ran a compound statement: the host keeps its
// source in QTEMP/QSQLSRC, and later statements say it exists.
std::mutex& compiled_mutex() {
    static std::mutex m;
    return m;
}
std::set<std::uint32_t>& compiled_jobs() {
    static std::set<std::uint32_t> s;
    return s;
}

// Adds up the world's debug jobs and the host's own jobs. The filter and the qualified name must
// both fit, so a filter that is not the job's name finds nothing.
std::size_t active_jobs(Host& host, const std::string& filter, const std::string& qualified) {
    std::size_t n = 0;
    for (const auto& j : world(host).active_jobs_named(filter)) n += j == qualified;
    for (const auto& j : host.jobs.list()) {
        if (j->name == filter && j->qualified_name() == qualified) ++n;
    }
    return n;
}

}  // namespace

std::optional<StatementOutcome> run_compound_statement(Host& host, state::Job& job, std::string_view sql) {
    std::size_t lead = 0;
    while (lead < sql.size() && std::isspace(static_cast<unsigned char>(sql[lead]))) ++lead;
    // The word is compared in any case, but match is exact: a statement starting with "begin" gets
    // past here and is then refused with SQL0104.
    auto word = sql.substr(lead, 5);
    std::string upper(word);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper != "BEGIN") return std::nullopt;
    StatementOutcome out;
    auto check = match(sql.substr(lead));
    // Refused before the job is recorded, so a refused statement does not bring on the QSQLSRC
    // messages later.
    if (!check) {
        out.messages.push_back(rmtcmd::diagnostic("SQL0104", "Token BEGIN was not valid. Valid tokens: SELECT INSERT UPDATE DELETE.", 30));
        out.messages.push_back(rmtcmd::escape("SQL9010", "RUNSQL command failed.", 30));
        return out;
    }
    {
        std::lock_guard lock(compiled_mutex());
        // insert reports false when the number is already there: a job's first check runs without
        // these two messages, later ones get them first.
        if (!compiled_jobs().insert(job.number).second) {
            out.messages.push_back(rmtcmd::diagnostic("CPF5813", "File QSQLSRC in library QTEMP already exists.", 40));
            out.messages.push_back(rmtcmd::diagnostic(
                "CPF5812", "Member QCMPD00001 already exists in file QSQLSRC in library QTEMP.", 40));
        }
    }
    std::string signalled;
    // The fault goes before the count, so it gives the warning text whatever jobs are active.
    if (host.faults.take("command", "RUNSQL", "runsql-warning")) {
        signalled = std::string(check->t->warning);
    } else if (active_jobs(host, check->filter, check->job) != check->t->expected) {
        signalled = std::string(check->t->wrong_count);
    } else {
        signalled = check->marker;
    }
    auto signal = rmtcmd::diagnostic(
        "SQL0438", fmt::format("Message {} returned from SIGNAL, RESIGNAL, or RAISE_ERROR.", signalled), 30);
    signal.file = "QSQLMSG";
    auto failed = rmtcmd::escape("SQL9010", "RUNSQL command failed.", 30);
    auto variant = host.faults.take("command", "RUNSQL", "runsql-variant");
    // 0 means no fault is set; a fault without a value counts as 1.
    const auto v = variant ? variant->value.value_or(1) : 0;
    if (v == 2) out.messages.push_back(failed);
    out.messages.push_back(signal);
    if (v == 5) out.messages.push_back(signal);
    if (v == 3) out.messages.push_back(rmtcmd::completion("CPC9801", "Signal " + signalled + " sent."));
    // SQL9010 comes last by default and for 3, 4 and 5; for 2 it is already in front, for 1 it is
    // left out.
    if (v != 1 && v != 2) out.messages.push_back(failed);
    // Even a check that holds ends as a failed command, because the statement ends in a SIGNAL;
    // the marker in the SQL0438 text tells the results apart.
    out.ok = v == 4;
    return out;
}

}  // namespace hostsim::debugger
