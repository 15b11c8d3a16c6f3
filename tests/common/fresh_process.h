#pragma once
// IN_FRESH_PROCESS(body): runs body in a fresh process of this test program
// (a death test in the "threadsafe" style) and expects it to end with status
// 0; the child's failed expectations are printed and give status 1. For code
// that may run once per process, such as the node's start-up.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

// True in the fresh process itself. It re-runs the whole test from its
// start, so a test whose set-up makes things outside the process (network
// namespaces, links) makes them only when this is false: the fresh process
// leaves through _Exit, and nothing it made would be removed.
inline bool in_fresh_process() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

#define IN_FRESH_PROCESS(body)                                             \
    do {                                                                   \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                    \
        EXPECT_EXIT(                                                       \
            {                                                              \
                body;                                                      \
                std::fflush(stdout);                                       \
                std::_Exit(::testing::Test::HasFailure() ? 1 : 0);         \
            },                                                             \
            ::testing::ExitedWithCode(0), "");                             \
    } while (0)
