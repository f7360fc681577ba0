/*
 * Asks glibc to trim the heap, and counts work under a mutex to tell when a burst is over.
 */
#include "base/free_memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace base {

bool give_back_free_memory() {
#if defined(__GLIBC__)
    return ::malloc_trim(0) != 0;
#else
    return false;
#endif
}

void BurstEnd::started() {
    std::lock_guard lock(mutex_);
    ++running_;
}

bool BurstEnd::ended() {
    std::lock_guard lock(mutex_);
    // An end without a start cannot wrap the unsigned count, yet still counts towards the batch.
    if (running_ > 0) --running_;
    ++ended_since_;
    if (running_ != 0 || ended_since_ < batch_) return false;
    ended_since_ = 0;
    return true;
}

}  // namespace base
