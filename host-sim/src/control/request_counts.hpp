#pragma once
// How many requests each server has answered since the host started, by reply
// point ("read-file", "list-attributes", "call-program", ...), and how often
// each host program was called: what tests read to tell how many round trips
// an operation cost. The control request {"requestCounts":true} answers
// {"requests":{"file":{"read-file":2,...},...},"programs":{"QUSLMBR":1,...},
// "commands":{"COMMIT":1,...},"paths":{"file":{"/home/a.txt":{"list-attributes":1},...}},
// "held":{"file":{"list-attributes":1},...}}; "held" counts the replies a
// "hold" fault kept back after their request was served, so that a test
// changes the host only once the held answer is made. "paths" is counted
// only after {"countPaths":true}.

#include <string_view>

namespace hostsim::control {

// Counts one request that `server` received at reply point `point`.
void count_request(std::string_view server, std::string_view point);
// Counts one request at reply point `point` that named the IFS path `path`
// (as the client sent it), while a test has asked for it; answered under
// "paths":{server:{path:{point:n}}}.
void count_path_request(std::string_view server, std::string_view point, std::string_view path);
// Counts one reply of `server` at `point` that a "hold" fault keeps back: its
// request has been served, the answer is made and waits.
void count_held_reply(std::string_view server, std::string_view point);
// Counts one call of the program `name`.
void count_program_call(std::string_view name);
// Counts one run-command request of the CL command `name` (whether it then
// runs or fails).
void count_command(std::string_view name);

}  // namespace hostsim::control
