#pragma once
// The program's start and end: its command line, the log file of debug
// mode, the runtime and the objects of one session, and the exit status.

namespace brenvik {

// The process entry: the exit status (0, 1 on a session error, 2 for a
// command-line error, 101 when the start cannot go on).
int main(int argc, char** argv);

}  // namespace brenvik
