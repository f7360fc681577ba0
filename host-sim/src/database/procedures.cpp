// The procedure registry and the procedures every host has: QSYS2.QCMDEXC
// (runs a CL command in the caller's job, e.g. CHGLIBL), and the HOSTSIM
// samples that exercise outputs, arrays and result sets.

#include "host-sim/src/database/procedures.hpp"

#include "host-sim/src/cl/registry.hpp"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <mutex>

namespace hostsim::database {
namespace {

std::mutex& procedure_mutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, ProcedureDef>& procedure_table() {
    static std::map<std::string, ProcedureDef> table;
    return table;
}

std::optional<std::int64_t> integer_argument(const Argument& a) {
    if (a.null) return std::nullopt;
    if (auto* i = std::get_if<std::int64_t>(&a.scalar.value)) return *i;
    if (auto* s = std::get_if<std::string>(&a.scalar.value)) {
        std::int64_t n = 0;
        auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), n);
        if (ec != std::errc() || end != s->data() + s->size()) return std::nullopt;
        return n;
    }
    if (auto* d = std::get_if<double>(&a.scalar.value)) {
        if (!(*d >= -9223372036854775808.0 && *d < 9223372036854775808.0)) return std::nullopt;
        return static_cast<std::int64_t>(*d);
    }
    return std::nullopt;
}

Argument integer_output(std::int64_t v) {
    Argument a;
    a.null = false;
    a.scalar.value = v;
    return a;
}

std::expected<void, SqlError> qcmdexc(ProcedureCall& call) {
    const auto& a = call.arguments.at(0);
    auto* text = std::get_if<std::string>(&a.scalar.value);
    if (a.null || !text) return std::unexpected(sql_error(-443, "38501", "QCMDEXC needs a command."));
    auto outcome = cl::run_command(call.host, call.job, *text);
    if (!outcome.ok) {
        std::string id = outcome.messages.empty() ? "CPF0001" : outcome.messages.back().id;
        auto e = sql_error(-443, "38501", fmt::format("Trigger program or external routine detected an error: {}", id));
        return std::unexpected(e);
    }
    return {};
}

// ECHO(IN A INTEGER, OUT B INTEGER, INOUT C VARCHAR(40)): B = 2 x A, C
// gains a "!".
std::expected<void, SqlError> echo(ProcedureCall& call) {
    auto& args = call.arguments;
    if (auto a = integer_argument(args[0])) {
        std::int64_t doubled = 0;
        if (__builtin_mul_overflow(*a, 2, &doubled))
            return std::unexpected(sql_error(-802, "22003", "Data conversion or data mapping error."));
        args[1] = integer_output(doubled);
    }
    if (!args[2].null) {
        if (auto* s = std::get_if<std::string>(&args[2].scalar.value)) *s += "!";
    }
    return {};
}

// RESULT_SETS(IN COUNT INTEGER): COUNT result sets, set k holding k rows.
std::expected<void, SqlError> result_sets(ProcedureCall& call) {
    auto n = integer_argument(call.arguments[0]).value_or(0);
    if (n < 0 || n > 100) return std::unexpected(sql_error(-171, "42815", "COUNT must be 0 to 100."));
    for (std::int64_t k = 1; k <= n; ++k) {
        call.result_sets.push_back(fmt::format(
            "WITH RECURSIVE R(N) AS (SELECT 1 FROM SYSIBM.SYSDUMMY1 UNION ALL SELECT N + 1 FROM R WHERE N < {0}) "
            "SELECT CAST({0} AS INTEGER) AS SET_NUMBER, CAST(N AS INTEGER) AS ROW_NUMBER FROM R",
            k));
    }
    return {};
}

// ARRAY_SUM(IN VALS INTEGER ARRAY[16], OUT TOTAL INTEGER, OUT DOUBLED
// INTEGER ARRAY[16]): the sum of the non-null elements and each doubled.
std::expected<void, SqlError> array_sum(ProcedureCall& call) {
    auto& in = call.arguments[0];
    if (in.null) return {};
    std::int64_t total = 0;
    Argument doubled;
    doubled.null = false;
    doubled.array = true;
    for (const auto& e : in.elements) {
        if (!e) {
            doubled.elements.emplace_back();
            continue;
        }
        auto v = std::get_if<std::int64_t>(&e->value) ? *std::get_if<std::int64_t>(&e->value) : 0;
        total += v;
        BoundValue d;
        d.value = v * 2;
        doubled.elements.emplace_back(d);
    }
    call.arguments[1] = integer_output(total);
    call.arguments[2] = std::move(doubled);
    return {};
}

// ARRAY_SCALE(IN FACTOR SMALLINT, IN VALS INTEGER ARRAY[8], OUT SCALED
// BIGINT ARRAY[8]): each element times the factor (a null element stays
// null); a null factor or array gives a null array. A scalar input beside an
// array one, of another width than the array's elements.
std::expected<void, SqlError> array_scale(ProcedureCall& call) {
    const auto factor = integer_argument(call.arguments[0]);
    const auto& in = call.arguments[1];
    if (!factor || in.null) return {};
    Argument scaled;
    scaled.null = false;
    scaled.array = true;
    for (const auto& e : in.elements) {
        const auto* v = e ? std::get_if<std::int64_t>(&e->value) : nullptr;
        if (!v) {
            scaled.elements.emplace_back();
            continue;
        }
        BoundValue d;
        d.value = *v * *factor;
        scaled.elements.emplace_back(d);
    }
    call.arguments[2] = std::move(scaled);
    return {};
}

// ECHO_TYPES(INOUT ... ): one INOUT parameter of each kind of value a
// procedure takes, each returned as it came (its field written anew from the
// value the host read).
std::expected<void, SqlError> echo_types(ProcedureCall&) { return {}; }

constexpr const char* kEchoTypes[] = {"SMALLINT",
                                      "INTEGER",
                                      "BIGINT",
                                      "REAL",
                                      "DOUBLE",
                                      "DECFLOAT(16)",
                                      "DECFLOAT(34)",
                                      "DECIMAL(63, 31)",
                                      "NUMERIC(31, 2)",
                                      "BOOLEAN",
                                      "CHAR(5) CCSID 37",
                                      "VARCHAR(20) CCSID 273",
                                      "VARCHAR(20) CCSID 1208",
                                      "GRAPHIC(3) CCSID 1200",
                                      "VARGRAPHIC(10) CCSID 13488",
                                      "BINARY(3)",
                                      "VARBINARY(8)",
                                      "DATE",
                                      "TIME",
                                      "TIMESTAMP(12)"};

std::vector<ProcedureParameter> echo_types_parameters() {
    std::vector<ProcedureParameter> out;
    for (const char* type : kEchoTypes) out.push_back({fmt::format("P{}", out.size() + 1), type, kInOut});
    return out;
}

const ProcedureRegistrar qcmdexc_procedure{{"QSYS2", "QCMDEXC", {{"COMMAND", "VARCHAR(32702)", kIn}}, qcmdexc}};
const ProcedureRegistrar echo_procedure{
    {"HOSTSIM", "ECHO", {{"A", "INTEGER", kIn}, {"B", "INTEGER", kOut}, {"C", "VARCHAR(40)", kInOut}}, echo}};
const ProcedureRegistrar result_sets_procedure{
    {"HOSTSIM", "RESULT_SETS", {{"COUNT", "INTEGER", kIn}}, result_sets, 100}};
const ProcedureRegistrar echo_types_procedure{{"HOSTSIM", "ECHO_TYPES", echo_types_parameters(), echo_types}};
const ProcedureRegistrar array_sum_procedure{
    {"HOSTSIM",
     "ARRAY_SUM",
     {{"VALS", "INTEGER", kIn, 16}, {"TOTAL", "INTEGER", kOut}, {"DOUBLED", "INTEGER", kOut, 16}},
     array_sum}};
const ProcedureRegistrar array_scale_procedure{
    {"HOSTSIM",
     "ARRAY_SCALE",
     {{"FACTOR", "SMALLINT", kIn}, {"VALS", "INTEGER", kIn, 8}, {"SCALED", "BIGINT", kOut, 8}},
     array_scale}};

}  // namespace

void register_procedure(ProcedureDef def) {
    std::lock_guard lock(procedure_mutex());
    auto key = def.schema + "." + def.name;
    procedure_table()[key] = std::move(def);
}

const ProcedureDef* find_procedure(const std::string& schema, const std::string& name) {
    std::lock_guard lock(procedure_mutex());
    auto it = procedure_table().find(schema + "." + name);
    return it == procedure_table().end() ? nullptr : &it->second;
}

std::vector<const ProcedureDef*> registered_procedures() {
    std::lock_guard lock(procedure_mutex());
    std::vector<const ProcedureDef*> out;
    for (const auto& [key, def] : procedure_table()) out.push_back(&def);
    return out;
}

}  // namespace hostsim::database
