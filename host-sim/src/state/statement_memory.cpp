/*
 * Puts a per-thread budget under SQLite's allocator: a block carries its size in a hidden header,
 * and a thread-local count grows on malloc and shrinks on free. StatementMemory sets a budget and
 * a base for its lifetime; the counting functions test against them, and a refusal raises a flag
 * that exceeded() reads. Installation has to come before SQLite's first use, and runs once per
 * process.
 */
#include "host-sim/src/state/statement_memory.hpp"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace hostsim::state {
namespace {

// Bytes SQLite holds for this thread (what it freed here of what another
// thread took counts too: a thread's own statements are what matters).
thread_local std::int64_t statement_held = 0;
thread_local std::int64_t statement_budget = -1;  // none
thread_local std::int64_t statement_base = 0;
thread_local bool statement_refused = false;

constexpr std::size_t kHeader = 16;  // keeps the block 16-byte aligned

std::int64_t counted_block_size(void* p) {
    std::int64_t n = 0;
    std::memcpy(&n, static_cast<char*>(p) - kHeader, sizeof n);
    return n;
}

// Measures growth since the scope began, not the thread's total: with 900 held, a base of 800 and
// a budget of 150, 50 more pass and 51 are refused. Shrinking passes even over the budget.
bool within_budget(std::int64_t more) {
    if (statement_budget < 0 || more <= 0 || statement_held - statement_base + more <= statement_budget) return true;
    statement_refused = true;
    return false;
}

void* counted_malloc(int n) {
    if (n <= 0 || !within_budget(n)) return nullptr;
    auto* raw = static_cast<char*>(std::malloc(static_cast<std::size_t>(n) + kHeader));
    if (!raw) return nullptr;
    std::int64_t size = n;
    std::memcpy(raw, &size, sizeof size);
    statement_held += n;
    return raw + kHeader;
}

// The freeing thread's count drops even for a block another thread allocated, so statement_held
// can go below zero.
void counted_free(void* p) {
    if (!p) return;
    statement_held -= counted_block_size(p);
    std::free(static_cast<char*>(p) - kHeader);
}

void* counted_realloc(void* p, int n) {
    if (!p) return counted_malloc(n);
    if (n <= 0) return nullptr;
    const auto old = counted_block_size(p);
    // Only the growth is tested; on refusal the old block stays valid and counted.
    if (!within_budget(n - old)) return nullptr;
    auto* raw = static_cast<char*>(std::realloc(static_cast<char*>(p) - kHeader, static_cast<std::size_t>(n) + kHeader));
    if (!raw) return nullptr;
    std::int64_t size = n;
    std::memcpy(raw, &size, sizeof size);
    statement_held += n - old;
    return raw + kHeader;
}

int counted_size(void* p) { return p ? static_cast<int>(counted_block_size(p)) : 0; }
int counted_roundup(int n) { return (n + 7) & ~7; }
int counted_init(void*) { return SQLITE_OK; }
void counted_shutdown(void*) {}

}  // namespace

bool install_statement_memory_accounting() {
    static const bool installed = [] {
        static sqlite3_mem_methods methods{counted_malloc, counted_free, counted_realloc, counted_size, counted_roundup, counted_init, counted_shutdown, nullptr};
        // SQLite's own memory statistics take one process-wide mutex around
        // every allocation; the budget above is what host-sim reads, so
        // they are off.
        return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK &&
               sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    }();
    return installed;
}

StatementMemory::StatementMemory(std::int64_t limit)
    : previous_limit_(statement_budget), previous_base_(statement_base), previous_exceeded_(statement_refused) {
    statement_budget = limit;
    statement_base = statement_held;
    statement_refused = false;
}

// A refusal inside a nested scope stays visible to the enclosing one, while budget and base return
// to what they were.
StatementMemory::~StatementMemory() {
    statement_budget = previous_limit_;
    statement_base = previous_base_;
    statement_refused = previous_exceeded_ || statement_refused;
}

bool StatementMemory::exceeded() const { return statement_refused; }

}  // namespace hostsim::state
