#pragma once
// A program model for the debugger tests: an ILE RPG program with two
// procedures, typed variables and a listing; a program that calls it in a
// job that runs before any debugger comes; an OPM CL program with its
// recorded source; a service program.

#include <boost/json.hpp>

#include <string>

namespace hostsim_test::debug {

inline boost::json::object model_extra() {
    static const char* text = R"JSON({
  "libraries": [{
    "name": "DBGLIB", "text": "Debugger test library",
    "sourceFiles": [
      {"name": "QRPGLESRC", "recordLength": 112, "members": [
        {"name": "ORDERS", "type": "RPGLE", "text": "Orders", "lines": [
          "     H DFTACTGRP(*NO)",
          "     D ORDERS          PR",
          "     D  PNAME                        10A",
          "     D  PQTY                          7P 2",
          "      /free",
          "        count = 0;",
          "        calc();",
          "        total = pqty;",
          "        flag = '1';",
          "        return;",
          "      /end-free",
          "     P calc            B",
          "        count += 1;",
          "     P calc            E"]}]},
      {"name": "QCLSRC", "recordLength": 92, "members": [
        {"name": "CLPGM", "type": "CLP", "text": "CL program", "lines": [
          "PGM PARM(&NAME)",
          "DCL VAR(&NAME) TYPE(*CHAR) LEN(10)",
          "DCL VAR(&COUNT) TYPE(*DEC) LEN(5 0)",
          "CHGVAR VAR(&COUNT) VALUE(1)",
          "ENDPGM"]}]}
    ]
  }],
  "programs": [
    {"library": "DBGLIB", "name": "ORDERS", "attribute": "RPGLE", "text": "Orders entry",
     "minParameters": 2, "maxParameters": 2,
     "modules": [{"name": "ORDERS",
       "pcml": "<pcml version=\"6.0\"><program name=\"ORDERS\" entrypoint=\"ORDERS\"><data name=\"PNAME\" type=\"char\" length=\"10\" usage=\"input\"/><data name=\"PQTY\" type=\"packed\" length=\"7\" precision=\"2\" usage=\"input\"/></program></pcml>",
       "source": {"library": "DBGLIB", "file": "QRPGLESRC", "member": "ORDERS"},
       "views": [
         {"id": "ORDERS.SRC", "kind": "SOURCE", "text": "ORDERS source",
          "member": {"library": "DBGLIB", "file": "QRPGLESRC", "member": "ORDERS"}},
         {"id": "ORDERS.LST", "kind": "LISTING", "text": "ORDERS listing", "generate": {"lines": 40, "width": 100}}],
       "procedures": [
         {"name": "ORDERS", "parameters": ["PNAME", "PQTY"],
          "variables": [
            {"name": "PNAME", "type": "CHAR", "length": 10},
            {"name": "PQTY", "type": "PACKED", "digits": 7, "scale": 2},
            {"name": "COUNT", "type": "INT4", "value": "5"},
            {"name": "TOTAL", "type": "PACKED", "digits": 9, "scale": 2},
            {"name": "FLAG", "type": "IND"},
            {"name": "DS", "type": "STRUCT", "fields": [
              {"name": "QTY", "type": "ZONED", "digits": 5, "scale": 0, "value": "42"},
              {"name": "NOTE", "type": "VARCHAR", "length": 20, "value": "hello"}]},
            {"name": "ARR", "type": "ARRAY", "count": 10000, "element": {"type": "INT4"}, "values": ["7", "8", "9"]}],
          "statements": [
            {"line": 6, "assign": "COUNT", "value": "0"},
            {"line": 7, "call": "CALC"},
            {"line": 8, "assign": "TOTAL", "from": "PQTY"},
            {"line": 9, "assign": "FLAG", "value": "1"},
            {"line": 10, "return": true}]},
         {"name": "CALC",
          "variables": [{"name": "STEP", "type": "INT2", "value": "3"}],
          "statements": [{"line": 13}, {"line": 14, "return": true}]}]}]},
    {"library": "DBGLIB", "name": "LOOPER", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "LOOPER",
       "views": [{"id": "LOOPER.SRC", "kind": "SOURCE", "lines": ["loop:", "  call orders", "  wait", "  goto loop", "end"]}],
       "procedures": [{"name": "LOOPER",
         "variables": [{"name": "NAME", "type": "CHAR", "length": 10, "value": "LOOPING"},
                       {"name": "QTY", "type": "PACKED", "digits": 7, "scale": 2, "value": "3.50"}],
         "statements": [
           {"line": 1},
           {"line": 2, "call": "DBGLIB/ORDERS", "arguments": ["NAME", "QTY"]},
           {"line": 3, "run": 50},
           {"line": 4, "jump": 1}]}]}]},
    {"library": "DBGLIB", "name": "CLPGM", "model": "OPM", "attribute": "CLP", "minParameters": 1, "maxParameters": 1,
     "source": {"library": "DBGLIB", "file": "QCLSRC", "member": "CLPGM"},
     "modules": [{"name": "CLPGM",
       "views": [{"id": "CLPGM.SRC", "kind": "SOURCE", "member": {"library": "DBGLIB", "file": "QCLSRC", "member": "CLPGM"}}],
       "procedures": [{"name": "CLPGM", "parameters": ["NAME"],
         "variables": [{"name": "NAME", "type": "CHAR", "length": 10},
                       {"name": "COUNT", "type": "PACKED", "digits": 5, "scale": 0}],
         "statements": [{"line": 4, "assign": "COUNT", "value": "1"}, {"line": 5, "return": true}]}]}]},
    {"library": "DBGLIB", "name": "TOOLS", "type": "*SRVPGM", "attribute": "RPGLE",
     "modules": [{"name": "TOOLS",
       "views": [{"id": "TOOLS.SRC", "kind": "SOURCE", "lines": ["dcl-proc tool export;", "end-proc;"]}],
       "procedures": [{"name": "TOOL", "statements": [{"line": 1}, {"line": 2, "return": true}]}]}]}
  ],
  "debugJobs": [
    {"number": "123456", "user": "TESTUSER", "name": "LOOPJOB", "program": "DBGLIB/LOOPER", "ccsid": 37},
    {"number": "123457", "user": "TESTUSER", "name": "OLDJOB", "program": "DBGLIB/LOOPER", "active": false}
  ]
})JSON";
    return boost::json::parse(text).as_object();
}

// The model above and programs for running, stopping and inspecting: a
// tight loop, a long wait before an exception, 20,000-line views with an
// 8 MiB listing, a C program with structures and an array of 10,000, an ILE
// CL program, and Locals too large for the tree form.
inline boost::json::object runtime_extra() {
    static const char* text = R"JSON([
    {"library": "DBGLIB", "name": "SPINNER", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "SPINNER",
       "views": [{"id": "SPINNER.SRC", "kind": "SOURCE", "generate": {"lines": 20000, "width": 80}},
                 {"id": "SPINNER.LST", "kind": "LISTING", "generate": {"lines": 20000, "width": 420, "text": "LISTING"}}],
       "procedures": [{"name": "SPINNER", "variables": [{"name": "N", "type": "INT8"}],
         "statements": [{"line": 10}, {"line": 11, "assign": "N", "add": 1},
                        {"line": 12, "loop": {"count": 100000000, "to": 11}}, {"line": 20000, "return": true}]}]}]},
    {"library": "DBGLIB", "name": "SLEEPER", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "SLEEPER",
       "views": [{"id": "SLEEPER.SRC", "kind": "SOURCE", "lines": ["start", "wait a minute", "divide", "end"]}],
       "procedures": [{"name": "SLEEPER",
         "statements": [{"line": 1}, {"line": 2, "run": 60000},
                        {"line": 3, "raise": {"id": "MCH1211", "text": "Attempt made to divide by zero for fixed point operation."}},
                        {"line": 4, "return": true}]}]}]},
    {"library": "DBGLIB", "name": "CVARS", "attribute": "CLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "CVARS",
       "views": [{"id": "CVARS.SRC", "kind": "SOURCE", "lines": ["int main() {", "  order.qty++;", "  return 0;", "}"]}],
       "procedures": [{"name": "main",
         "variables": [
           {"name": "order", "type": "STRUCT", "fields": [
             {"name": "qty", "type": "INT4", "value": "5"},
             {"name": "name", "type": "CHAR", "length": 8, "value": "widget"},
             {"name": "price", "type": "PACKED", "digits": 7, "scale": 2, "value": "12.50"}]},
           {"name": "items", "type": "ARRAY", "count": 10000, "low": 0,
            "element": {"type": "STRUCT", "fields": [{"name": "id", "type": "INT4"}, {"name": "tag", "type": "CHAR", "length": 4, "value": "none"}]}},
           {"name": "values", "type": "ARRAY", "count": 10000, "low": 0, "element": {"type": "INT4"}, "values": ["10", "11", "12"]},
           {"name": "deep", "type": "STRUCT", "depth": 20},
           {"name": "ratio", "type": "FLOAT", "bytes": 8, "value": "1.5"},
           {"name": "count", "type": "INT2", "value": "7"},
           {"name": "ptr", "type": "PTR", "value": "set"},
           {"name": "nullp", "type": "PTR"}],
         "statements": [{"line": 2, "assign": "order.qty", "add": 1}, {"line": 3, "return": true}]}]}]},
    {"library": "DBGLIB", "name": "CLLEPGM", "attribute": "CLLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "CLLEPGM",
       "views": [{"id": "CLLEPGM.SRC", "kind": "SOURCE", "lines": ["PGM", "DCL &NAME *CHAR 10", "DCL &COUNT *DEC (5 0)", "CHGVAR &COUNT (&COUNT + 1)", "ENDPGM"]}],
       "procedures": [{"name": "CLLEPGM",
         "variables": [{"name": "NAME", "type": "CHAR", "length": 10, "value": "WORLD"},
                       {"name": "COUNT", "type": "PACKED", "digits": 5, "scale": 0, "value": "3"}],
         "statements": [{"line": 4, "assign": "COUNT", "add": 1}, {"line": 5, "return": true}]}]}]},
    {"library": "DBGLIB", "name": "BIGHDR", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "BIGHDR", "views": [{"id": "BH", "kind": "SOURCE", "lines": ["go", "end"]}],
       "procedures": [{"name": "BIGHDR",
         "variables": [{"name": "W", "type": "STRUCT", "repeat": {"count": 66000, "field": {"name": "", "type": "INT2"}}}],
         "statements": [{"line": 1}, {"line": 2, "return": true}]}]}]},
    {"library": "DBGLIB", "name": "BIGIDX", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "BIGIDX", "views": [{"id": "BI", "kind": "SOURCE", "lines": ["go", "end"]}],
       "procedures": [{"name": "BIGIDX",
         "variables": [{"name": "W", "type": "STRUCT", "repeat": {"count": 3000, "field": {"name": "T", "type": "CHAR", "length": 200, "value": "wide text"}}}],
         "statements": [{"line": 1}, {"line": 2, "return": true}]}]}]}
    ])JSON";
    auto extra = model_extra();
    auto& programs = extra["programs"].as_array();
    const auto more = boost::json::parse(text);
    for (const auto& p : more.as_array()) programs.push_back(p);
    return extra;
}

}  // namespace hostsim_test::debug
