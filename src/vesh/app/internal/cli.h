#pragma once

// The parts of the command-line shell: its model of options and commands,
// the option reader and the help screens.

#include <algorithm>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesh/base/error.h"

namespace app::internal {

// A boolean option; names[0] is the long name.
struct Option {
  std::vector<std::string> names;
  std::string usage;
};

// A command: its name and aliases select it as the first positional argument.
struct Command {
  std::string name;
  std::vector<std::string> aliases;
  std::string usage;
  std::string argsUsage;
  std::string category;
  std::function<base::Error(const std::vector<std::string>&)> action;

  bool HasName(std::string_view s) const {
    return s == name || std::find(aliases.begin(), aliases.end(), s) != aliases.end();
  }
  std::string JoinedNames() const {
    std::string names = name;
    for (const std::string& a : aliases) names += ", " + a;
    return names;
  }
};

// The settings of the application that the help screens show.
struct App {
  std::string name;
  std::string helpName;  // begins the USAGE lines
  std::string usage;
  std::string version;
  std::string copyright;
  std::vector<Option> options;
  std::vector<Command> commands;
};

inline const Option kHelpOption{{"help", "h"}, "show help"};
inline const Option kVersionOption{{"version", "v"}, "print the version"};

// What reading the options of a command line gave.
struct ParsedOptions {
  std::vector<bool> set;           // per option, its last value
  std::vector<std::string> given;  // option names in the order written
  std::vector<std::string> positional;
  base::Error err;  // reading stops at the first fault
};

// Reads application options from the start of `args` up to the first
// positional argument; "--" ends them and is dropped. A fault stops reading:
// "bad flag syntax: ---x", "flag provided but not defined: -x",
// "invalid boolean value \"yes\" for -h: parse error".
ParsedOptions readLeadingOptions(const std::vector<Option>& options,
                                 std::span<const std::string> args);

// Reads command options anywhere in `args` before a "--" (dropped); the other
// arguments keep their order as positional ones. Faults as above.
ParsedOptions readInterleavedOptions(const std::vector<Option>& options,
                                     std::span<const std::string> args);

// The error for two names of one option given together, such as
// "Cannot use two forms of the same flag: h help"; absent when there are none.
base::Error twoForms(const std::vector<Option>& options, const std::vector<std::string>& given);

// The application help screen and a command's help screen, each ending in a
// line end.
std::string appHelp(const App& app);
std::string commandHelp(const App& app, const Command& c);

// The order of command categories in the application help screen: at the
// first differing character the smaller lower-case form comes first, then the
// smaller character; a name that begins the other comes first.
bool categoryLess(std::string_view a, std::string_view b);

}  // namespace app::internal
