/*
 * Builds the text of the application and command help screens. Both builders append headings,
 * plain lines and aligned rows to a Screen and render it last, because the padding of a row
 * depends on the rows next to it. A plain line, even a blank one, ends a group of rows, so every
 * command category gets a usage column of its own.
 */
#include <algorithm>

#include "vesh/app/internal/cli.h"
#include "vesh/base/ascii.h"

namespace app::internal {
namespace {

// Help screen text. Rows are names and usage; the usage texts of a run of
// consecutive rows line up two columns right of the run's widest names.
class Screen {
 public:
  void section(std::string heading) {
    // The blank line goes before a heading, so the first section does not start the screen with an
    // empty line.
    if (!lines_.empty()) line("");
    lines_.push_back({std::move(heading), "", "", false});
  }
  void line(std::string text) { lines_.push_back({std::move(text), "", "", false}); }
  void row(std::string indent, std::string names, std::string usage) {
    lines_.push_back({std::move(indent), std::move(names), std::move(usage), true});
  }
  std::string render() const;

 private:
  struct Entry {
    std::string text;  // the whole line, or a row's indentation
    std::string names;
    std::string usage;
    bool row;
  };
  std::vector<Entry> lines_;
};

// Counts the bytes that do not continue a UTF-8 character (10xxxxxx), so the two-byte "é" counts
// as 1. Counting bytes instead would shift the usage column of rows with such text.
std::size_t displayWidth(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string Screen::render() const {
  std::string out;
  for (std::size_t i = 0; i < lines_.size();) {
    if (!lines_[i].row) {
      out += lines_[i++].text + "\n";
      continue;
    }
    // The first pass finds the end of the run and its widest row, the second writes it. With "
    // --help, -h" (13) and "   --version, -v" (16) the width is 16, so the rows get 5 and 2 spaces
    // and both usage texts start after 18 characters.
    std::size_t end = i, width = 0;
    for (; end < lines_.size() && lines_[end].row; ++end) {
      width = std::max(width, displayWidth(lines_[end].text + lines_[end].names));
    }
    for (; i < end; ++i) {
      const Entry& e = lines_[i];
      out += e.text + e.names;
      out.append(width - displayWidth(e.text + e.names) + 2, ' ');
      out += e.usage + "\n";
    }
  }
  return out;
}

// A name of one character gets one dash and a longer one two: {"help", "h"} gives "--help, -h".
std::string optionNames(const Option& o) {
  std::string s;
  for (const std::string& n : o.names) {
    if (!s.empty()) s += ", ";
    s += (n.size() > 1 ? "--" : "-") + n;
  }
  return s;
}

// The first pass writes the commands without a category and gathers each category name once; the
// second writes a block per category, its commands in their order in `commands`.
void addCommands(Screen& s, const std::vector<Command>& commands) {
  std::vector<std::string> categories;
  for (const Command& c : commands) {
    if (c.category.empty()) {
      s.row("   ", c.JoinedNames(), c.usage);
    } else if (std::find(categories.begin(), categories.end(), c.category) == categories.end()) {
      categories.push_back(c.category);
    }
  }
  std::sort(categories.begin(), categories.end(), categoryLess);
  for (const std::string& category : categories) {
    s.line("");
    s.line("   " + category + ":");
    for (const Command& c : commands) {
      if (c.category == category) s.row("     ", c.JoinedNames(), c.usage);
    }
  }
}

}  // namespace

bool categoryLess(std::string_view a, std::string_view b) {
  // Unsigned bytes, so UTF-8 text sorts by code point.
  const auto byte = [](char c) { return static_cast<unsigned char>(c); };
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    // The first differing byte decides and later ones are not looked at: "Zoo" comes before
    // "zebra", because 'Z' and 'z' share a lower-case form and 'Z' is the smaller byte.
    if (a[i] == b[i]) continue;
    const unsigned char x = byte(base::AsciiLower(a[i])), y = byte(base::AsciiLower(b[i]));
    return x != y ? x < y : byte(a[i]) < byte(b[i]);
  }
  // Equal names give false, as std::sort requires of its comparison.
  return a.size() < b.size();
}

// NAME:
//    vesh-plugin.exe
//
// USAGE:
//    vesh-plugin [global options] command [command options] [arguments...]
// ...
std::string appHelp(const App& app) {
  Screen s;
  s.section("NAME:");
  s.line("   " + app.name + (app.usage.empty() ? "" : " - " + app.usage));
  s.section("USAGE:");
  s.line("   " + app.helpName + " " + (app.options.empty() ? "" : "[global options]") +
         (app.commands.empty() ? "" : " command [command options]") + " [arguments...]");
  if (!app.version.empty()) {
    s.section("VERSION:");
    s.line("   " + app.version);
  }
  if (!app.commands.empty()) {
    s.section("COMMANDS:");
    addCommands(s, app.commands);
  }
  if (!app.options.empty()) {
    s.section("GLOBAL OPTIONS:");
    for (const Option& o : app.options) s.row("   ", optionNames(o), o.usage);
  }
  if (!app.copyright.empty()) {
    s.section("COPYRIGHT:");
    s.line("   " + app.copyright);
  }
  return s.render();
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
  s.section("NAME:");
  s.line("   " + helpName + " - " + c.usage);
  s.section("USAGE:");
  s.line("   " + helpName + " " + (c.argsUsage.empty() ? "[arguments...]" : c.argsUsage));
  if (!c.category.empty()) {
    s.section("CATEGORY:");
    s.line("   " + c.category);
  }
  return s.render();
}

}  // namespace app::internal
