/*
 * Splits the kernel's record of the command line into strings once and hands out that cached list.
 */
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/util/util.h"

namespace util {
namespace {

// /proc/self/cmdline holds every argument followed by a NUL byte.
std::vector<std::string> readArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  // A trailing NUL ends the loop without adding an empty argument, while "a\0\0b\0" gives "a", ""
  // and "b".
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return args;
}

}  // namespace

const std::vector<std::string>& Arguments() {
  static const std::vector<std::string> args = readArguments();
  return args;
}

}  // namespace util
