#pragma once
// A bound on the memory one SQL statement takes: SQLite allocates through
// counting functions, and an allocation that would take the running
// statement's thread past its budget fails (SQLite ends the statement as out
// of memory, and the caller reports the host's resource limit).

#include <cstdint>

namespace hostsim::state {

// Puts the counting functions under SQLite; only possible before SQLite's
// first use in the process (false when too late: no bound then).
bool install_statement_memory_accounting();

// While alive, the statements on this thread may take `limit` bytes more
// than the thread held when it began.
class StatementMemory {
public:
    explicit StatementMemory(std::int64_t limit);
    ~StatementMemory();
    StatementMemory(const StatementMemory&) = delete;
    StatementMemory& operator=(const StatementMemory&) = delete;

    // Whether an allocation was refused for the bound.
    bool exceeded() const;

private:
    std::int64_t previous_limit_;
    std::int64_t previous_base_;
    bool previous_exceeded_;
};

}  // namespace hostsim::state
