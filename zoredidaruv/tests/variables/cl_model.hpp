/*
 * Builds the simulator's description of two small CL programs as one JSON object, which tests pass
 * to a host as it is or extend first. Each program pairs its source lines with typed variables,
 * starting values and the statements the simulator runs. These describe the same program twice, so
 * a change to a declaration has to be made in both places.
 */
#pragma once
// Host-sim's program model of CL programs: CLOPM, an OPM CL program whose
// variable names are its compiled source's declarations, and CLVARS, an
// ILE CL program whose names come from its module's dumped variables.

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

namespace debug_cl_programs {

// Each call parses the text again and returns an object of its own, so a test may add variables or
// programs without affecting others.
inline boost::json::object cl_model() {
    static const char* text = R"JSON({
  "libraries": [{"name": "DBGLIB", "text": "Debugger CL tests"}],
  "programs": [
    {"library": "DBGLIB", "name": "CLOPM", "model": "OPM", "attribute": "CLP", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "CLOPM",
       "views": [{"id": "CLOPM.SRC", "kind": "SOURCE", "main": true,
                  "lines": ["PGM", "DCL VAR(&TOTAL) TYPE(*DEC) LEN(7 2)", "DCL &CODE *CHAR 4 /* a code */",
                            "CHGVAR &TOTAL (&TOTAL + 1)", "ENDPGM"]}],
       "procedures": [{"name": "CLOPM", "view": 0,
         "variables": [{"name": "TOTAL", "type": "PACKED", "digits": 7, "scale": 2, "value": "12.5"},
                       {"name": "CODE", "type": "CHAR", "length": 4, "value": "AB"}],
         "statements": [{"line": 4, "assign": "TOTAL", "add": 1}, {"line": 5, "return": true}]}]}]},
    {"library": "DBGLIB", "name": "CLVARS", "attribute": "CLLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "CLVARS",
       "pcml": "<pcml version=\"6.0\"><program name=\"CLVARS\" path=\"/QSYS.LIB/DBGLIB.LIB/CLVARS.PGM\"></program></pcml>",
       "views": [{"id": "CLVARS.SRC", "kind": "SOURCE", "main": true,
                  "lines": ["PGM", "DCL &NAME *CHAR 10", "DCL &COUNT *DEC (5 0)", "DCL &FLAG *LGL",
                            "CHGVAR &COUNT (&COUNT + 1)", "ENDPGM"]}],
       "procedures": [{"name": "CLVARS", "view": 0,
         "variables": [{"name": "NAME", "type": "CHAR", "length": 10, "value": "WORLD"},
                       {"name": "COUNT", "type": "PACKED", "digits": 5, "scale": 0, "value": "3"},
                       {"name": "FLAG", "type": "CHAR", "length": 1, "value": "1"}],
         "statements": [{"line": 5, "assign": "COUNT", "add": 1}, {"line": 6, "return": true}]}]}]}
  ]
})JSON";
    return boost::json::parse(text).as_object();
}

}  // namespace debug_cl_programs
