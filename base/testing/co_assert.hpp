// Assertions inside a coroutine test body: ASSERT_* returns from the
// function, which a coroutine cannot do.
#pragma once

#include <gtest/gtest.h>

// Fails the test and ends the coroutine when `cond` does not hold.
#define CO_ASSERT(cond)                        \
    do {                                       \
        if (!(cond)) {                         \
            ADD_FAILURE() << "failed: " #cond; \
            co_return;                         \
        }                                      \
    } while (0)
