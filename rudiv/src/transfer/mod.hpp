#pragma once
// What every step of a save, transfer or restore shares: the error values it
// builds, the operation's cancel flag and id, the native-name rule and the
// container and release grammar of requests. Pure functions, except the id,
// which draws from the system's random generator.

#include "ZEZUZ/src/error/error.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rudiv::transfer {

// An invalid-input error carrying `text` (category InvalidInput).
zezuz::error::ZezuzError invalid_input(std::string text);
// A Data error carrying `text`.
zezuz::error::ZezuzError data_error(std::string text);

// One operation's cancel flag: false when made, set once, never cleared.
// Every step of the operation holds the same flag.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
CancelFlag new_cancel_flag();
void cancel(const CancelFlag& flag);
bool is_cancelled(const CancelFlag& flag);
// Success while the flag is clear; afterwards the Interrupted error
// "library copy cancelled".
zezuz::Result<void> check_cancelled(const CancelFlag& flag);

// 32 lower-case hexadecimal digits of 16 fresh random bytes.
zezuz::Result<std::string> new_operation_id();

// Whether `name` is an unquoted native name: 1 to 10 bytes, the first an
// ASCII letter or one of # $ @, every byte a letter, a digit or # $ @ _ .
bool is_unquoted_name(std::string_view name);

// A library path in friendly or native form (MYLIB, /QSYS/MYLIB,
// /QSYS.LIB/MYLIB.LIB, either slash) or one single name: the upper-cased
// library (or name).
zezuz::Result<std::string> parse_copy_container(std::string_view path);
// One path component that must end with `suffix` (".LIB", ".FILE", ".MBR",
// any case): the name before it, checked and upper-cased.
zezuz::Result<std::string> resolve_container(std::string_view component, std::string_view suffix);
// "*CURRENT" or VnRnMn in any case: the upper-cased release.
zezuz::Result<std::string> parse_target_release(std::string_view text);

// The parts of a path: backslashes read as slashes, slashes at both ends
// removed, split at every slash (empty pieces between two slashes kept).
std::vector<std::string> split_transfer_path(std::string_view path);

// An unsigned 64-bit count as the host's reports write it: digits with an
// optional leading '+'; anything else is no count.
std::optional<std::uint64_t> parse_report_count(std::string_view text);
// The fields of one report line, split at every '|' (empty fields kept).
std::vector<std::string_view> split_report_fields(std::string_view line);

}  // namespace rudiv::transfer
