#pragma once
// Stored procedures the database server can CALL, registered by name: their
// parameters (IN, OUT, INOUT; scalar or array) and a body that reads the
// inputs, sets the outputs and names the result sets the CALL returns (as
// queries of the host's dialect, opened one after another by the client).

#include "host-sim/src/database/dialect.hpp"
#include "host-sim/src/database/native.hpp"

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace hostsim::database {

inline constexpr std::uint8_t kIn = 0xF0;
inline constexpr std::uint8_t kOut = 0xF1;
inline constexpr std::uint8_t kInOut = 0xF2;

struct ProcedureParameter {
    std::string name;
    std::string type;  // host type text of a scalar or of an array's elements
    std::uint8_t direction = kIn;
    std::uint32_t array_cardinality = 0;  // an array parameter when above 0
};

// One argument or output: a scalar, or an array of scalars; null either way.
struct Argument {
    bool null = true;
    BoundValue scalar;
    bool array = false;
    std::vector<std::optional<BoundValue>> elements;  // none = null element
};

struct ProcedureCall {
    Host& host;
    state::Job& job;
    std::vector<Argument> arguments;       // per parameter; outputs start null
    std::vector<std::string> result_sets;  // queries to return, in order
};

struct ProcedureDef {
    std::string schema, name;
    std::vector<ProcedureParameter> parameters;
    std::function<std::expected<void, SqlError>(ProcedureCall&)> run;
    std::uint16_t max_result_sets = 0;  // what the catalog reports
};

void register_procedure(ProcedureDef def);
const ProcedureDef* find_procedure(const std::string& schema, const std::string& name);
// Every registered procedure, ordered by schema and name.
std::vector<const ProcedureDef*> registered_procedures();

struct ProcedureRegistrar {
    explicit ProcedureRegistrar(ProcedureDef def) { register_procedure(std::move(def)); }
};

}  // namespace hostsim::database
