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

}  // namespace hostsim_test::debug
