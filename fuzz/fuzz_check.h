#pragma once

// FUZZ_CHECK(cond): names the failed condition before crashing, so an
// artifact explains itself. A macro because this clang has no
// std::source_location.

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(cond)                                 \
  do {                                                   \
    if (!(cond)) {                                       \
      std::fprintf(stderr, "check failed: %s\n", #cond); \
      std::abort();                                      \
    }                                                    \
  } while (false)

// Fields that mean something only in a header section (the framing and
// connection ones, which make readers frame the rest of a stream
// differently), listed here apart from the readers' own list so that the
// oracles of the request and response targets check it independently.
inline bool HeaderOnlyField(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* n : {"connection", "content-length", "transfer-encoding", "trailer", "host",
                        "keep-alive", "te", "upgrade", "expect", "proxy-connection"}) {
    if (name == n) return true;
  }
  return false;
}
