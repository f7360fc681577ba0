#include "host-sim/src/state/statement_memory.hpp"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace hostsim::state {
namespace {

// Bytes SQLite holds for this thread (what it freed here of what another
// thread took counts too: a thread's own statements are what matters).
thread_local std::int64_t held = 0;
thread_local std::int64_t budget = -1;  // none
thread_local std::int64_t base = 0;
thread_local bool refused = false;

constexpr std::size_t kHeader = 16;  // keeps the block 16-byte aligned

std::int64_t block_size(void* p) {
    std::int64_t n = 0;
    std::memcpy(&n, static_cast<char*>(p) - kHeader, sizeof n);
    return n;
}

bool allowed(std::int64_t more) {
    if (budget < 0 || more <= 0 || held - base + more <= budget) return true;
    refused = true;
    return false;
}

void* take(int n) {
    if (n <= 0 || !allowed(n)) return nullptr;
    auto* raw = static_cast<char*>(std::malloc(static_cast<std::size_t>(n) + kHeader));
    if (!raw) return nullptr;
    std::int64_t size = n;
    std::memcpy(raw, &size, sizeof size);
    held += n;
    return raw + kHeader;
}

void give(void* p) {
    if (!p) return;
    held -= block_size(p);
    std::free(static_cast<char*>(p) - kHeader);
}

void* resize(void* p, int n) {
    if (!p) return take(n);
    if (n <= 0) return nullptr;
    const auto old = block_size(p);
    if (!allowed(n - old)) return nullptr;
    auto* raw = static_cast<char*>(std::realloc(static_cast<char*>(p) - kHeader, static_cast<std::size_t>(n) + kHeader));
    if (!raw) return nullptr;
    std::int64_t size = n;
    std::memcpy(raw, &size, sizeof size);
    held += n - old;
    return raw + kHeader;
}

int size_of(void* p) { return p ? static_cast<int>(block_size(p)) : 0; }
int round_up(int n) { return (n + 7) & ~7; }
int init(void*) { return SQLITE_OK; }
void shutdown(void*) {}

}  // namespace

bool install_statement_memory_accounting() {
    static const bool installed = [] {
        static sqlite3_mem_methods methods{take, give, resize, size_of, round_up, init, shutdown, nullptr};
        return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK;
    }();
    return installed;
}

StatementMemory::StatementMemory(std::int64_t limit)
    : previous_limit_(budget), previous_base_(base), previous_exceeded_(refused) {
    budget = limit;
    base = held;
    refused = false;
}

StatementMemory::~StatementMemory() {
    budget = previous_limit_;
    base = previous_base_;
    refused = previous_exceeded_ || refused;
}

bool StatementMemory::exceeded() const { return refused; }

}  // namespace hostsim::state
