// A property that must hold for every input of a fuzz target: when it does not, the target
// says which and aborts, so libFuzzer keeps the input as a crash artifact.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(...)                                                                   \
    do {                                                                                  \
        if (!(__VA_ARGS__)) {                                                               \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__,      \
                         #__VA_ARGS__);                                                     \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)
