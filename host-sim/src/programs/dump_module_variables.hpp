#pragma once
// The procedure QteDumpModuleVariables of QSYS/QTEDMPV as QSYS/QZRUCLSP
// calls it: the names of a module's variables in format DMPV0100, one page
// per call, a continuation handle asking for the next.

#include "host-sim/src/programs/registry.hpp"

namespace hostsim::programs {

// The call of QZRUCLSP whose service program is QTEDMPV; answers the
// handler's result.
bool dump_module_variables(ProgramCall& call);

}  // namespace hostsim::programs
