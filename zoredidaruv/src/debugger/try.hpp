#pragma once
// Early return of a failed Result inside the debugger's decoders:
//
//   DEBUGGER_TRY(count, read_count(in, 32));   // declares `count`; returns its error if it holds one
//   use(*count);
//
// DEBUGGER_CO_TRY does the same with co_return, in coroutines.

#include <expected>
#include <utility>

#define DEBUGGER_TRY(var, expr) \
    auto var = (expr);          \
    if (!var) return std::unexpected(std::move(var).error())

#define DEBUGGER_CO_TRY(var, expr) \
    auto var = (expr);             \
    if (!var) co_return std::unexpected(std::move(var).error())
