// The Python interpreter the tests run their oracles, reference readers and
// independent clients with.
#pragma once

#include <unistd.h>

#include <string>

namespace base::testing {

// The distribution's python3, which scripts/setup.sh installs together with
// the modules the tests import (jsonschema); the first python3 on PATH only
// where there is none. A python3 earlier on PATH may lack those modules or
// be a version manager's shim: pyenv's runs about thirty shell processes
// (0.2 s of processor time) before each interpreter starts, and the test job
// starts about ninety.
inline const std::string& python3() {
    static const std::string path = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    return path;
}

}  // namespace base::testing
