/*
 * Turns a process's arguments into one outcome: a help screen, the version, a command's action or
 * the caller's own run function. RunShell builds an App from the metadata, reads the options
 * before the first positional argument, and hands a named command to runCommand, which reads that
 * command's options wherever they stand. Help text is collected as lines in a Screen and laid out
 * only when rendered. Arguments, output and ending the process go through ShellIO, which the
 * stored actions hold by reference. Errors travel back as values; one that carries an exit status
 * makes handleExitStatus end the process.
 */
#include "app/internal/shell.h"

#include <algorithm>
#include <span>
#include <string_view>

#include "app/internal/text.h"
#include "app/metadata.h"
#include "app/version.h"

namespace app::internal {
namespace {

// A boolean option; names[0] is the long name.
struct Option {
  std::vector<std::string> names;
  std::string usage;
};

struct Command {
  std::string name;
  std::vector<std::string> aliases;
  std::string usage;
  std::string argsUsage;
  std::string category;
  // Gets the arguments after the command's name, with the options already taken out. For "help" it
  // is null until RunShell fills it in.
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

struct App {
  std::string name;
  std::string helpName;
  std::string usage;
  std::string version;
  std::string copyright;
  std::vector<Option> options;
  std::vector<Command> commands;
};

const Option kHelpOption{{"help", "h"}, "show help"};
const Option kVersionOption{{"version", "v"}, "print the version"};

// What reading the options of a command line gave.
struct ParsedOptions {
  std::vector<bool> set;             // per option, its last value
  std::vector<std::string> given;    // option names in the order written
  std::vector<std::string> positional;
  base::Error err;                   // reading stops at the first fault
};

// The truth values a boolean option accepts after "=".
int parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return 1;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return 0;
  }
  // Only the exact spellings count: "yes", "tRUE" and the empty value of "--help=" end up here,
  // and readOption reports them as errors.
  return -1;
}

// Reads one argument that begins with "-" and is longer than "-" alone.
// Returns false once reading must stop (a fault, recorded in `p`).
bool readOption(const std::vector<Option>& options, const std::string& arg, ParsedOptions& p) {
  // Callers pass at least two characters, so arg[1] exists. One dash and two mean the same:
  // "-help" equals "--help".
  const std::size_t dashes = arg[1] == '-' ? 2 : 1;
  std::string_view name = std::string_view(arg).substr(dashes);
  // Catches "---x", whose name would be "-x", and "--=1", which has no name before the sign.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    p.err = base::Error("bad flag syntax: " + arg);
    return false;
  }
  std::string_view value;
  const std::size_t eq = name.find('=');
  const bool hasValue = eq != std::string_view::npos;
  if (hasValue) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  for (std::size_t i = 0; i < options.size(); ++i) {
    const auto& names = options[i].names;
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    // A bare option counts as true; "-h=0" records false, so an option that is written can still
    // be off.
    const int truth = hasValue ? parseBool(value) : 1;
    if (truth < 0) {
      p.err = base::Error("invalid boolean value " + Quote(value) + " for -" + std::string(name) +
                          ": parse error");
      return false;
    }
    p.set[i] = truth == 1;
    // Recorded even when the value is false, so twoForms also sees "-h --help=0".
    p.given.emplace_back(name);
    return true;
  }
  p.err = base::Error("flag provided but not defined: -" + std::string(name));
  return false;
}

// Application options: read up to the first positional argument or "--".
ParsedOptions readLeadingOptions(const std::vector<Option>& options,
                                 std::span<const std::string> args) {
  ParsedOptions p{std::vector<bool>(options.size()), {}, {}, {}};
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and an empty argument are positional; the break leaves i on them for the copy
    // below.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    // After a fault positional stays empty, but set and given keep what was read before it.
    if (!readOption(options, a, p)) return p;
  }
  p.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return p;
}

// Command options: read anywhere before a "--"; the other arguments keep
// their order.
ParsedOptions readInterleavedOptions(const std::vector<Option>& options,
                                     std::span<const std::string> args) {
  ParsedOptions p{std::vector<bool>(options.size()), {}, {}, {}};
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    // Unlike in readLeadingOptions, a positional argument does not end the reading: "a -h b" sets
    // help and keeps a and b.
    if (a.size() < 2 || a[0] != '-') {
      p.positional.push_back(a);
    } else if (!readOption(options, a, p)) {
      return p;
    }
  }
  p.positional.insert(p.positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i),
                      args.end());
  return p;
}

// Two names of one option on the same command line; the message names the
// later name of the option's list first: "h help".
base::Error twoForms(const std::vector<Option>& options, const std::vector<std::string>& given) {
  for (const Option& o : options) {
    const std::string* earlier = nullptr;
    for (const std::string& n : o.names) {
      // Repeating one name, as in "-h -h", is no conflict, since each name is looked up once
      // however often it was given.
      if (std::find(given.begin(), given.end(), n) == given.end()) continue;
      if (earlier != nullptr) {
        return base::Error("Cannot use two forms of the same flag: " + n + " " + *earlier);
      }
      earlier = &n;
    }
  }
  return {};
}

// Help screen text. Rows are names and usage; the usage texts of a run of
// consecutive rows line up two columns right of the run's widest names.
class Screen {
 public:
  void Section(std::string heading) {
    if (!lines_.empty()) Line("");
    lines_.push_back({std::move(heading), "", "", false});
  }
  void Line(std::string text) { lines_.push_back({std::move(text), "", "", false}); }
  void Row(std::string indent, std::string names, std::string usage) {
    lines_.push_back({std::move(indent), std::move(names), std::move(usage), true});
  }
  std::string Render() const;

 private:
  struct Entry {
    std::string text;  // the whole line, or a row's indentation
    std::string names;
    std::string usage;
    bool row;
  };
  std::vector<Entry> lines_;
};

// Counts UTF-8 code points by leaving out continuation bytes (10xxxxxx), so "é", two bytes long,
// is one column. Counting bytes would push the usage texts out of line.
std::size_t displayWidth(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string Screen::Render() const {
  std::string out;
  for (std::size_t i = 0; i < lines_.size();) {
    if (!lines_[i].row) {
      out += lines_[i++].text + "\n";
      continue;
    }
    // A run of rows is passed over twice: first to find its widest indentation plus names, then to
    // write it. A plain line ends the run, so the next group of rows gets a width of its own.
    std::size_t end = i, width = 0;
    for (; end < lines_.size() && lines_[end].row; ++end) {
      width = std::max(width, displayWidth(lines_[end].text + lines_[end].names));
    }
    for (; i < end; ++i) {
      const Entry& e = lines_[i];
      out += e.text + e.names;
      // With a width of 10, "   help, h" gets 2 spaces and an entry 7 columns wide gets 5.
      out.append(width - displayWidth(e.text + e.names) + 2, ' ');
      out += e.usage + "\n";
    }
  }
  return out;
}

std::string optionNames(const Option& o) {
  std::string s;
  for (const std::string& n : o.names) {
    if (!s.empty()) s += ", ";
    s += (n.size() > 1 ? "--" : "-") + n;
  }
  return s;
}

// Commands without a category come first, in list order. The others follow under their category's
// heading, with the categories sorted and the commands of each still in list order.
void addCommands(Screen& s, const std::vector<Command>& commands) {
  std::vector<std::string> categories;
  for (const Command& c : commands) {
    if (c.category.empty()) {
      s.Row("   ", c.JoinedNames(), c.usage);
    } else if (std::find(categories.begin(), categories.end(), c.category) == categories.end()) {
      categories.push_back(c.category);
    }
  }
  std::sort(categories.begin(), categories.end(), CategoryLess);
  for (const std::string& category : categories) {
    s.Line("");
    s.Line("   " + category + ":");
    for (const Command& c : commands) {
      if (c.category == category) s.Row("     ", c.JoinedNames(), c.usage);
    }
  }
}

// NAME:
//    vesh-plugin.exe
//
// USAGE:
//    vesh-plugin [global options] command [command options] [arguments...]
// ...
std::string appHelp(const App& app) {
  Screen s;
  s.Section("NAME:");
  s.Line("   " + app.name + (app.usage.empty() ? "" : " - " + app.usage));
  s.Section("USAGE:");
  s.Line("   " + app.helpName + " " + (app.options.empty() ? "" : "[global options]") +
         (app.commands.empty() ? "" : " command [command options]") + " [arguments...]");
  if (!app.version.empty()) {
    s.Section("VERSION:");
    s.Line("   " + app.version);
  }
  if (!app.commands.empty()) {
    s.Section("COMMANDS:");
    addCommands(s, app.commands);
  }
  if (!app.options.empty()) {
    s.Section("GLOBAL OPTIONS:");
    for (const Option& o : app.options) s.Row("   ", optionNames(o), o.usage);
  }
  if (!app.copyright.empty()) {
    s.Section("COPYRIGHT:");
    s.Line("   " + app.copyright);
  }
  return s.Render();
}

// NAME:
//    vesh-plugin Version - Binary Version Information
//
// USAGE:
//    vesh-plugin Version [arguments...]
//
// CATEGORY:
//    VESH Plugin
std::string commandHelp(const App& app, const Command& c) {
  const std::string helpName = app.helpName + " " + c.name;
  Screen s;
  s.Section("NAME:");
  s.Line("   " + helpName + " - " + c.usage);
  s.Section("USAGE:");
  s.Line("   " + helpName + " " + (c.argsUsage.empty() ? "[arguments...]" : c.argsUsage));
  if (!c.category.empty()) {
    s.Section("CATEGORY:");
    s.Line("   " + c.category);
  }
  return s.Render();
}

// Ends the process for an error that carries an exit status; passes any
// other error on.
base::Error handleExitStatus(base::Error err, const ShellIO& io) {
  if (err && err.exitStatus() != 0) {
    if (!err.message().empty()) (void)io.err->Write(err.message() + "\n");
    // With the exit that Create supplies this does not return; if another one does, the error
    // still goes back to the caller.
    io.exit(err.exitStatus());
  }
  return err;
}

// A usage error wins over help, and help over the action. The usage error is both written out,
// together with the command's help, and returned.
base::Error runCommand(const App& app, const Command& c, std::span<const std::string> args,
                       const ShellIO& io) {
  const std::vector<Option> options = {kHelpOption};
  const ParsedOptions p = readInterleavedOptions(options, args);
  if (p.err) {
    (void)io.out->Write("Incorrect Usage: " + p.err.message() + "\n\n" + commandHelp(app, c));
    return p.err;
  }
  if (p.set[0]) {
    (void)io.out->Write(commandHelp(app, c));
    return {};
  }
  return handleExitStatus(c.action(p.positional), io);
}

App makeApp(const Metadata& m, const ShellIO& io) {
  App app;
  app.name = m.StringFileInfo.Filename;
  // Without argument 0 there is no name the program was started as.
  app.helpName = io.args.empty() ? app.name : BaseName(io.args[0]);
  app.usage = m.StringFileInfo.Description;
  app.version = m.StringFileInfo.ProductVersion;
  app.copyright = m.StringFileInfo.Copyright;
  app.options = {kHelpOption, kVersionOption};
  Command version{"Version", {"Version"}, "Binary Version Information", "",
                  m.StringFileInfo.ProductName, nullptr};
  // io is captured by reference, so it has to outlive the App; RunShell's App is a local that ends
  // before its io does.
  version.action = [&io](const std::vector<std::string>&) {
    base::Error err = WriteVersion(*io.out);
    io.closeOut();  // whether the write succeeded or not
    return err;
  };
  app.commands.push_back(std::move(version));
  // The action stays null because it needs the App where RunShell finally holds it. RunShell finds
  // this command by its place, so it has to stay last.
  app.commands.push_back(
      {"help", {"h"}, "Shows a list of commands or help for one command", "[command]", "", nullptr});
  return app;
}

base::Error helpAction(const App& app, const std::vector<std::string>& topics,
                       const ShellIO& io) {
  if (topics.empty()) {
    (void)io.out->Write(appHelp(app));
    return {};
  }
  for (const Command& c : app.commands) {
    if (c.HasName(topics[0])) {
      (void)io.out->Write(commandHelp(app, c));
      return {};
    }
  }
  // runCommand passes this to handleExitStatus, which prints the message and exits with 3.
  return base::Error::WithExitStatus("No help topic for '" + topics[0] + "'", 3);
}

}  // namespace

// A strict order for std::sort. The first differing byte decides, by letter without regard to
// ASCII case, and between the two cases of one letter by byte value, so "Ab" sorts before "aa". A
// prefix sorts before the longer text.
bool CategoryLess(std::string_view a, std::string_view b) {
  // Unsigned bytes, so UTF-8 text sorts by code point.
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c + 0; };
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (lower(x) != lower(y)) return lower(x) < lower(y);
    return x < y;
  }
  return a.size() < b.size();
}

base::Error RunShell(const Execute& run, const ShellIO& io) {
  App app = makeApp(GetMetadata().value, io);
  // back() is "help", which makeApp pushes last. The action refers to this local App, so it must
  // not be used after RunShell returns.
  app.commands.back().action = [&app, &io](const std::vector<std::string>& topics) {
    return helpAction(app, topics, io);
  };

  // The first argument is the program's name. The empty case is handled apart because subspan(1)
  // of an empty span is undefined.
  const std::span<const std::string> args =
      io.args.empty() ? std::span<const std::string>() : std::span(io.args).subspan(1);
  const ParsedOptions p = readLeadingOptions(app.options, args);
  // Tested before p.err, so "-h --help --nope" reports the two forms, although reading stopped at
  // the unknown option.
  if (base::Error err = twoForms(app.options, p.given)) {
    (void)io.out->Write(err.message() + "\n" + appHelp(app));
    return err;
  }
  if (p.err) {
    (void)io.out->Write("Incorrect Usage. " + p.err.message() + "\n\n" + appHelp(app));
    return p.err;
  }
  if (p.set[0]) {
    (void)io.out->Write(appHelp(app));
    return {};
  }
  if (p.set[1]) {
    (void)io.out->Write(app.name + " version " + app.version + "\n");
    return {};
  }
  // The first positional argument picks a command. With none, or with an unknown name, run gets
  // the whole list, the first argument included.
  if (!p.positional.empty()) {
    for (const Command& c : app.commands) {
      if (c.HasName(p.positional[0])) {
        return runCommand(app, c, std::span(p.positional).subspan(1), io);
      }
    }
  }
  return handleExitStatus(run ? run(p.positional) : base::Error(), io);
}

}  // namespace app::internal
