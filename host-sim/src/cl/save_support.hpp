#pragma once
// What the save and restore commands share: their output files (models
// QASAVOBJ and QASRRSTO, OUTPUT(*OUTFILE)), the profiles that exist on this
// host, the host's release, and the list parameters of their selections.

#include "host-sim/src/cl/registry.hpp"

#include <optional>
#include <string>
#include <vector>

namespace hostsim::cl {

// The column definitions of a model output file (QASAVOBJ or QASRRSTO);
// empty for any other name.
std::string outfile_model_columns(const std::string& model);

// One row of an output file: column name to value (texts as texts, numbers
// as their decimal digits).
using OutfileRow = std::vector<std::pair<std::string, std::string>>;

// Writes `rows` into the output file OUTFILE(lib/name) of the model, made
// from the model when missing, its rows replaced otherwise (OUTMBR(*FIRST
// *REPLACE)). False with a failure message recorded in `ctx`.
bool write_outfile(CommandContext& ctx, const std::string& model, const std::vector<OutfileRow>& rows);

// Whether a user profile of this name exists here (configured users and the
// system's own profiles).
bool profile_exists(CommandContext& ctx, const std::string& profile);

// The texts of a list parameter (a single value is a list of one).
std::vector<std::string> list_texts(const Value* v);

// SELECT((*INCLUDE LIB/NAME TYPE *ALL MEMBER) ...) of SAVOBJ and RSTOBJ.
struct SelectElement {
    std::string library;
    std::string name;
    std::string type;
    std::string member;  // *ALL or a member name
};
// nullopt: the parameter is malformed (the message is recorded).
std::optional<std::vector<SelectElement>> select_elements(CommandContext& ctx);

}  // namespace hostsim::cl
