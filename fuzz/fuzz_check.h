#pragma once

// FUZZ_CHECK(cond): names the failed condition before crashing, so an
// artifact explains itself. A macro because this clang has no
// std::source_location.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                 \
  do {                                                   \
    if (!(cond)) {                                       \
      std::fprintf(stderr, "check failed: %s\n", #cond); \
      std::abort();                                      \
    }                                                    \
  } while (false)
