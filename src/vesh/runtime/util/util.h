#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace util {

// The last element of argument 0 of this process (see Arguments): the
// executable's name as it was invoked. A process started without argument 0
// yields the name of the executable file itself. The text stays valid for
// the life of the process (SetArguments brings a new one, it never changes
// one handed out), so that callers on hot paths need not copy it.
const std::string& ProcessName();

// The directory part of argument 0 ("." when it has none); valid as long as
// ProcessName's text.
const std::string& InvocationPath();

// The machine's host name. Cached after the first successful lookup; when the
// lookup fails, `defaultValue` is returned and nothing is cached.
std::string Hostname(std::string_view defaultValue);

}  // namespace util

namespace util {

// Hands the argument list that main() received to the functions of this
// header: Arguments() returns it, ProcessName() and InvocationPath() derive
// from its argument 0. Call it first in main(), before another thread starts;
// a later call replaces the list (lists handed out before stay valid).
// `argv` holds `argc` texts; copied, so it need not outlive the call.
void SetArguments(int argc, const char* const* argv);

// The process's argument list, argument 0 first: the one given to
// SetArguments, or, before any was given, the kernel's record of the command
// line (/proc/self/cmdline, read once), so that code outside main() sees the
// real arguments. Empty when the process has none or neither source is
// there.
const std::vector<std::string>& Arguments();

}  // namespace util
