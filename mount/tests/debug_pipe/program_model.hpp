/*
 * Builds one JSON document that stands for a simulated host: source files with their members, and
 * programs whose modules or program entries may refer to those members. The document is a literal
 * parsed on each call, after which the PCML of the first program is filled in from a separate
 * constant. The programs differ in what is known of their parameters: PCML in a module, a recorded
 * source, or just a parameter count.
 */
#pragma once
// A program model of host-sim for the descriptions of debuggable programs:
// an ILE RPG program with its entry PCML, one whose entry module has a
// free-form RPG source, an ILE CL program with its header, one whose entry
// module carries two PCML documents, one without parameters, an ILE C
// program, and two OPM CL programs (with a recorded source, and without
// parameters).

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <string_view>

namespace debug_program_model {

namespace json = boost::json;

// The two data elements agree with the parameter count of 2 that the model gives PCMLPGM, and the
// path names the same library and program, so these have to change together.
constexpr std::string_view kPcml =
    R"(<pcml version="6.0"><program name="PCMLPGM" path="/QSYS.LIB/DBGLIB.LIB/PCMLPGM.PGM">)"
    R"(<data name="PNAME" type="char" length="10" usage="input" ccsid="37"/>)"
    R"(<data name="PQTY" type="packed" length="7" precision="2" usage="input"/></program></pcml>)";

// Each caller gets an object of its own and may change it freely. Sources are referred to by
// library, file and member name, so renaming a member means renaming it in the programs too: ILECL
// and OPMCL both point at member ILECL in QCLSRC. json::parse throws if an edit leaves the literal
// malformed.
inline json::object model() {
    json::value model = json::parse(R"JSON({
  "libraries": [{"name": "DBGLIB", "sourceFiles": [
    {"name": "QRPGLESRC", "recordLength": 112, "members": [
      {"name": "FREERPG", "type": "RPGLE", "lines": [
        "**free",
        "ctl-opt main(Entry);",
        "dcl-proc Entry;",
        "  dcl-pi *n;",
        "    amount packed(7:2) const;",
        "    code char(4) const ccsid(37);",
        "  end-pi;",
        "end-proc;"]}]},
    {"name": "QCLSRC", "recordLength": 92, "members": [
      {"name": "ILECL", "type": "CLLE", "lines": [
        "PGM PARM(&CUST &QTY)",
        "  DCL VAR(&CUST) TYPE(*CHAR) LEN(10)",
        "  DCL &QTY *CHAR 5",
        "  CHGVAR &QTY '00001'",
        "ENDPGM"]}]}]}],
  "programs": [
    {"library": "DBGLIB", "name": "PCMLPGM", "attribute": "RPGLE", "minParameters": 2, "maxParameters": 2,
     "modules": [{"name": "PCMLPGM", "pcml": "", "views": [{"kind": "SOURCE", "lines": ["x"]}]}]},
    {"library": "DBGLIB", "name": "FREERPG", "attribute": "RPGLE", "minParameters": 2, "maxParameters": 2,
     "modules": [{"name": "FREERPG", "source": {"library": "DBGLIB", "file": "QRPGLESRC", "member": "FREERPG"},
                  "views": [{"kind": "SOURCE", "lines": ["x"]}]}]},
    {"library": "DBGLIB", "name": "ILECL", "attribute": "CLLE", "minParameters": 2, "maxParameters": 2,
     "modules": [{"name": "ILECL", "source": {"library": "DBGLIB", "file": "QCLSRC", "member": "ILECL"},
                  "views": [{"kind": "SOURCE", "lines": ["x"]}]}]},
    {"library": "DBGLIB", "name": "TWOPCML", "attribute": "RPGLE",
     "modules": [{"name": "TWOPCML", "pcml": "<pcml><program name=\"A\"/></pcml>",
                  "views": [{"kind": "SOURCE", "lines": ["x"]}]},
                 {"name": "TWOPCML", "pcml": "<pcml><program name=\"B\"/></pcml>",
                  "views": [{"id": "TWOPCML.SECOND", "kind": "SOURCE", "lines": ["y"]}]}]},
    {"library": "DBGLIB", "name": "NOPARMS", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "NOPARMS", "views": [{"kind": "SOURCE", "lines": ["x"]}]}]},
    {"library": "DBGLIB", "name": "CPGM", "attribute": "CLE", "minParameters": 1, "maxParameters": 1,
     "modules": [{"name": "CPGM", "views": [{"kind": "SOURCE", "lines": ["x"]}]}]},
    {"library": "DBGLIB", "name": "OPMCL", "model": "OPM", "attribute": "CLP", "minParameters": 2, "maxParameters": 2,
     "source": {"library": "DBGLIB", "file": "QCLSRC", "member": "ILECL"},
     "modules": [{"name": "OPMCL", "views": [{"kind": "SOURCE", "lines": ["x"]}]}]},
    {"library": "DBGLIB", "name": "OPMZERO", "model": "OPM", "attribute": "CLP", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "OPMZERO", "views": [{"kind": "SOURCE", "lines": ["x"]}]}]}]
})JSON");
    // The PCML is full of double quotes that would each need escaping inside the JSON text, so the
    // literal holds an empty string that is replaced here. The path goes by position: PCMLPGM must
    // stay the first program and this module its first.
    model.as_object()["programs"].as_array()[0].as_object()["modules"].as_array()[0].as_object()["pcml"] =
        json::string(kPcml);
    return model.as_object();
}

}  // namespace debug_program_model
