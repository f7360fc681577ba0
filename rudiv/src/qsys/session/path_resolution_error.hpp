#pragma once
// The error of the host's IFS-path to QSYS-name conversion (kept for its users;
// the conversion lives in path_resolution/).

#include "rudiv/src/qsys/session/path_resolution/path_resolution.hpp"
