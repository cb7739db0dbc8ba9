/*
 * Runs the command-line shell inside the test process and compares what it prints, what it
 * returns, and whether it runs the action, asks for an exit or closes standard output. ShellIO
 * carries the argument list, two streams and two callbacks, so an exit or a close does not touch
 * the test process. runOver sets the stamps, runs the shell and then writes a version report from
 * the same record, which the table test puts in place of a marker. Tests that need a failing sink
 * or other stamps fill in ShellIO themselves. The last test checks the order of category names.
 */
#include "vesh/app/internal/shell.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/testutil.h"
#include "support/streams.h"
#include "vesh/app/internal/cli.h"
#include "vesh/app/internal/metadata_internal.h"
#include "vesh/app/version.h"
#include "vesh/base/stream.h"

namespace app::internal {
namespace {

using ::testing::HasSubstr;

// Two names appear here: NAME and VERSION come from the record, but USAGE takes the last element
// of argument 0. The text therefore fits runs whose argument 0 ends in vesh-plugin.
constexpr std::string_view kAppHelp =
    "NAME:\n"
    "   vesh-plugin.exe\n"
    "\n"
    "USAGE:\n"
    "   vesh-plugin [global options] command [command options] [arguments...]\n"
    "\n"
    "VERSION:\n"
    "   1.0.101\n"
    "\n"
    "COMMANDS:\n"
    "   help, h  Shows a list of commands or help for one command\n"
    "\n"
    "   VESH Plugin:\n"
    "     Version, Version  Binary Version Information\n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --help, -h     show help\n"
    "   --version, -v  print the version\n"
    "\n"
    "COPYRIGHT:\n"
    "   Copyright (c) 2026 The VESH Plugin Authors\n";

constexpr std::string_view kVersionHelp =
    "NAME:\n"
    "   vesh-plugin Version - Binary Version Information\n"
    "\n"
    "USAGE:\n"
    "   vesh-plugin Version [arguments...]\n"
    "\n"
    "CATEGORY:\n"
    "   VESH Plugin\n";

constexpr std::string_view kHelpHelp =
    "NAME:\n"
    "   vesh-plugin help - Shows a list of commands or help for one command\n"
    "\n"
    "USAGE:\n"
    "   vesh-plugin help [command]\n";

// Stands for the version report in expected output; the report carries the
// start time, so it is produced by WriteVersion in the same run.
constexpr std::string_view kReport = "<report>";

struct Outcome {
  std::string out;
  std::string err;
  // No value means the action was not called; an empty list means it was called without arguments.
  std::optional<std::vector<std::string>> ran;  // the run action's arguments
  base::Error returned;
  int exitStatus = -1;  // -1: the shell did not end the process
  bool stdoutClosed = false;
  std::string report;  // WriteVersion's output in the same run
};

// Runs the shell over `argv` with this build's stamps; the run action
// records its arguments and returns `runResult`.
Outcome runOver(std::vector<std::string> argv, base::Error runResult = {}) {
  base::StringOutputStream messages;
  ScopedStamps stamps(testing::ThisBuildStamps(), &messages);
  base::StringOutputStream out, err;
  Outcome o;
  // This exit callback returns, unlike a real exit, so the shell runs on to its own return and the
  // status has to be read from o. Both callbacks write to o, which must therefore outlive io.
  const ShellIO io{std::move(argv), &out, &err, [&o](int status) { o.exitStatus = status; },
                   [&o] { o.stdoutClosed = true; }};
  o.returned = app::internal::runShell(
      [&](const std::vector<std::string>& args) {
        o.ran = args;
        return runResult;
      },
      io);
  o.out = out.data();
  o.err = err.data();
  // Must stay inside the scope of stamps: the record the shell used is then read again, so both
  // outputs show the same running_since.
  base::StringOutputStream report;
  EXPECT_FALSE(WriteVersion(report));
  o.report = report.data();
  EXPECT_EQ(messages.data(), "");  // the fixed compile time reads fine
  return o;
}

std::string replaceReport(std::string_view want, const std::string& report) {
  std::string s(want);
  // Replaces the first marker and leaves text without one as it is, so the table can pass every
  // expected output through here.
  if (const auto at = s.find(kReport); at != std::string::npos)
    s.replace(at, kReport.size(), report);
  return s;
}

using Args = std::vector<std::string>;

// Option reading stops at the first argument that is no option, so in "cfg.json --help -x" the
// rest goes to the action untouched. A lone "-" counts as such an argument, while "--" ends the
// options and is dropped. The command name is matched with its case, so "version" is an ordinary
// argument for the action.
TEST(Shell, CommandLines) {
  const std::string badX = "flag provided but not defined: -x";
  // Help wins over the version option, and that option wins over the command Version. Repeating -h
  // is fine, but using both forms of one flag is an error even when the values are false, as
  // "-v=false --version=false" shows.
  const struct {
    // Behind a command name the rule differs: "Version a -h" shows help, as options are still read
    // after an argument. A "--" ends them there too, so "Version -- -h" writes the report.
    Args args;  // after argument 0
    std::string out;
    std::optional<Args> ran;
    std::string returned;  // "" for none
    // Set for the cases that write the version report; help screens, the version line and usage
    // errors leave standard output open.
    bool closed = false;
    // One case a line reads as a table.
    // clang-format off
  } cases[] = {
      {{}, "", Args{}, ""},
      {{"cfg.json", "app.log"}, "", Args{"cfg.json", "app.log"}, ""},
      {{"version"}, "", Args{"version"}, ""},
      {{"VERSION", "x"}, "", Args{"VERSION", "x"}, ""},
      {{"cfg.json", "--help", "-x"}, "", Args{"cfg.json", "--help", "-x"}, ""},
      {{"-", "--help"}, "", Args{"-", "--help"}, ""},
      {{"--", "-h"}, "", Args{"-h"}, ""},
      {{"-h=false"}, "", Args{}, ""},
      {{"--help=0", "-v=F", "cfg.json"}, "", Args{"cfg.json"}, ""},
      {{"-h"}, std::string(kAppHelp), std::nullopt, ""},
      {{"--help", "cfg.json"}, std::string(kAppHelp), std::nullopt, ""},
      {{"-help"}, std::string(kAppHelp), std::nullopt, ""},
      {{"--h=TRUE"}, std::string(kAppHelp), std::nullopt, ""},
      {{"-h", "-h"}, std::string(kAppHelp), std::nullopt, ""},
      {{"-v", "-h"}, std::string(kAppHelp), std::nullopt, ""},
      {{"-h=false", "-h"}, std::string(kAppHelp), std::nullopt, ""},
      {{"-v"}, "vesh-plugin.exe version 1.0.101\n", std::nullopt, ""},
      {{"--version", "Version"}, "vesh-plugin.exe version 1.0.101\n", std::nullopt, ""},
      {{"-h", "--help"},
       "Cannot use two forms of the same flag: h help\n" + std::string(kAppHelp), std::nullopt,
       "Cannot use two forms of the same flag: h help"},
      {{"--help", "-h", "-x"},  // the two forms are reported before the bad option
       "Cannot use two forms of the same flag: h help\n" + std::string(kAppHelp), std::nullopt,
       "Cannot use two forms of the same flag: h help"},
      {{"-v=false", "--version=false"},
       "Cannot use two forms of the same flag: v version\n" + std::string(kAppHelp),
       std::nullopt, "Cannot use two forms of the same flag: v version"},
      {{"-x"}, "Incorrect Usage. " + badX + "\n\n" + std::string(kAppHelp), std::nullopt, badX},
      {{"--x=1", "Version"}, "Incorrect Usage. " + badX + "\n\n" + std::string(kAppHelp),
       std::nullopt, badX},
      {{"-h", "-x"}, "Incorrect Usage. " + badX + "\n\n" + std::string(kAppHelp), std::nullopt,
       badX},
      {{"-cfg.json"},
       "Incorrect Usage. flag provided but not defined: -cfg.json\n\n" + std::string(kAppHelp),
       std::nullopt, "flag provided but not defined: -cfg.json"},
      {{"---x"}, "Incorrect Usage. bad flag syntax: ---x\n\n" + std::string(kAppHelp),
       std::nullopt, "bad flag syntax: ---x"},
      {{"-=x"}, "Incorrect Usage. bad flag syntax: -=x\n\n" + std::string(kAppHelp),
       std::nullopt, "bad flag syntax: -=x"},
      {{"-h=yes"},
       "Incorrect Usage. invalid boolean value \"yes\" for -h: parse error\n\n" +
           std::string(kAppHelp),
       std::nullopt, "invalid boolean value \"yes\" for -h: parse error"},
      {{"--version="},
       "Incorrect Usage. invalid boolean value \"\" for -version: parse error\n\n" +
           std::string(kAppHelp),
       std::nullopt, "invalid boolean value \"\" for -version: parse error"},
      {{"Version"}, std::string(kReport), std::nullopt, "", true},
      {{"Version", "a", "b"}, std::string(kReport), std::nullopt, "", true},
      {{"--", "Version"}, std::string(kReport), std::nullopt, "", true},
      {{"Version", "--", "-h"}, std::string(kReport), std::nullopt, "", true},
      {{"Version", "-h=0"}, std::string(kReport), std::nullopt, "", true},
      {{"Version", "-x"}, "Incorrect Usage: " + badX + "\n\n" + std::string(kVersionHelp),
       std::nullopt, badX},
      {{"Version", "-v"},  // the version option is the application's only
       "Incorrect Usage: flag provided but not defined: -v\n\n" + std::string(kVersionHelp),
       std::nullopt, "flag provided but not defined: -v"},
      {{"Version", "--help"}, std::string(kVersionHelp), std::nullopt, ""},
      {{"Version", "a", "-h"}, std::string(kVersionHelp), std::nullopt, ""},
      {{"help", "Version"}, std::string(kVersionHelp), std::nullopt, ""},
      {{"h", "Version", "nosuch"}, std::string(kVersionHelp), std::nullopt, ""},
      {{"help", "--", "Version"}, std::string(kVersionHelp), std::nullopt, ""},
      {{"help"}, std::string(kAppHelp), std::nullopt, ""},
      {{"h"}, std::string(kAppHelp), std::nullopt, ""},
      {{"help", "help"}, std::string(kHelpHelp), std::nullopt, ""},
      {{"help", "h"}, std::string(kHelpHelp), std::nullopt, ""},
      {{"help", "-h"}, std::string(kHelpHelp), std::nullopt, ""},
      {{"help", "Version", "--help"}, std::string(kHelpHelp), std::nullopt, ""},
      {{"help", "-x"}, "Incorrect Usage: " + badX + "\n\n" + std::string(kHelpHelp),
       std::nullopt, badX},
  };
  // clang-format on
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    Args argv = {"/opt/agent/plugins/vesh-plugin"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Outcome o = runOver(argv);
    EXPECT_EQ(o.out, replaceReport(c.out, o.report));
    // Usage errors and help screens go to the ordinary output stream, so nothing may show up here.
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.ran, c.ran);
    EXPECT_EQ(o.returned.message(), c.returned);
    // Comparing messages alone would miss an error with empty text, which looks the same as none.
    EXPECT_EQ(static_cast<bool>(o.returned), !c.returned.empty());
    // Even a usage error goes back to the caller instead of ending the process.
    EXPECT_EQ(o.exitStatus, -1);
    EXPECT_EQ(o.stdoutClosed, c.closed);
  }
}

// The topic lookup keeps case, so "version" names no command here. The first topic decides: in
// "nosuch Version" the valid second word does not help.
TEST(Shell, HelpTopicThatNamesNoCommandEndsWithStatus3) {
  for (const Args& args : {Args{"p", "help", "nosuch"}, Args{"p", "h", "nosuch", "Version"},
                           Args{"p", "help", "version"}}) {
    SCOPED_TRACE(args[2]);
    const Outcome o = runOver(args);
    EXPECT_EQ(o.err, "No help topic for '" + args[2] + "'\n");
    EXPECT_EQ(o.exitStatus, 3);
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(o.ran);
  }
}

TEST(Shell, RunActionErrors) {
  // An error with an exit status ends the process; any other is returned.
  Outcome o = runOver({"p", "cfg.json"}, base::Error("no config"));
  EXPECT_EQ(o.returned.message(), "no config");
  EXPECT_EQ(o.exitStatus, -1);
  // An ordinary error is handed back unprinted; showing it is left to the caller.
  EXPECT_EQ(o.err, "");

  // Here the shell itself prints the text with a line end and passes 7 to the exit callback.
  o = runOver({"p"}, base::Error::WithExitStatus("stopped", 7));
  EXPECT_EQ(o.err, "stopped\n");
  EXPECT_EQ(o.exitStatus, 7);

  o = runOver({"p"}, base::Error::WithExitStatus("", 5));
  EXPECT_EQ(o.err, "");  // nothing to say, but the status still counts
  EXPECT_EQ(o.exitStatus, 5);
}

// A trailing slash is ignored, so /usr/lib/plugins/ gives plugins, and empty text gives a dot. An
// empty argument 0 still allows options after it, while an empty list goes straight to the action.
TEST(Shell, HelpNameIsTheLastElementOfArgumentZero) {
  const struct {
    std::string arg0, usageLine;
  } cases[] = {
      {"vesh-plugin", "   vesh-plugin [global options]"},
      {"./bin/run.exe", "   run.exe [global options]"},
      {"/usr/lib/plugins/", "   plugins [global options]"},
      {"", "   . [global options]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg0);
    const Outcome o = runOver({c.arg0, "-h"});
    EXPECT_THAT(o.out, HasSubstr("USAGE:\n" + c.usageLine + " command"));
  }
  // Without argument 0 there are no options either: the run action runs.
  const Outcome o = runOver({});
  EXPECT_EQ(o.ran, Args{});
  EXPECT_EQ(o.out, "");
}

TEST(Shell, VersionWriteFailureIsReturnedAndStdoutStillClosed) {
  ScopedStamps stamps(testing::ThisBuildStamps(), nullptr);
  // Fails as standard output does once the reader has gone.
  testsupport::RecordingSink out(0, base::Error("write /dev/stdout: broken pipe"));
  base::StringOutputStream err;
  bool closed = false;
  bool ran = false;
  // Filled in by hand because runOver writes to a string stream and this test needs a sink that
  // fails. The exit callback fails the test if called, since a write error must come back as the
  // return value.
  const ShellIO io{{"p", "Version"},
                   &out,
                   &err,
                   [](int) { FAIL() << "no exit expected"; },
                   [&closed] { closed = true; }};
  const base::Error e = runShell(
      [&ran](const std::vector<std::string>&) {
        ran = true;
        return base::Error();
      },
      io);
  EXPECT_EQ(e.message(), "write /dev/stdout: broken pipe");
  EXPECT_TRUE(closed);
  EXPECT_FALSE(ran);
  EXPECT_EQ(err.data(), "");
}

TEST(Shell, ReadsTheRecordForItsSettings) {
  // A record with a description, no copyright and another category shows in
  // the screens; the version line follows the record too.
  base::StringOutputStream messages;
  ScopedStamps stamps(
      {R"({"StringFileInfo":{"OriginalFilename":"tool","FileDescription":"does things",
      "ProductVersion":"2.0","ProductName":"Zeta"}})",
       "", ""},
      &messages);
  base::StringOutputStream out, err;
  const ShellIO io{{"tool", "-h"}, &out, &err, [](int) {}, [] {}};
  // The action can be null in this run, because -h shows the screen and returns without calling
  // it. The false result also shows that an unreadable compile time is not an error for the shell.
  EXPECT_FALSE(runShell(nullptr, io));
  EXPECT_EQ(out.data(),
            "NAME:\n"
            "   tool - does things\n"
            "\n"
            "USAGE:\n"
            "   tool [global options] command [command options] [arguments...]\n"
            "\n"
            "VERSION:\n"
            "   2.0\n"
            "\n"
            "COMMANDS:\n"
            "   help, h  Shows a list of commands or help for one command\n"
            "\n"
            "   Zeta:\n"
            "     Version, Version  Binary Version Information\n"
            "\n"
            "GLOBAL OPTIONS:\n"
            "   --help, -h     show help\n"
            "   --version, -v  print the version\n");
  // The unreadable compile time was reported once, while the shell was set up.
  EXPECT_THAT(messages.data(), HasSubstr("cannot read \"\""));
}

// Plain byte order would put Beta before alpha, as 'B' is 66 and 'a' is 97; comparing lower-case
// forms turns that round. If those forms are equal the characters themselves decide, 66 before 98
// for Beta and beta. When one name begins the other, the shorter comes first.
TEST(categoryLess, LowerCaseFirstThenCharacterThenLength) {
  const struct {
    std::string_view a, b;
    // False for equal names, as sorting functions require of a comparison; the swapped pairs check
    // that the order does not hold both ways.
    bool less;
  } cases[] = {
      {"alpha", "Beta", true},  // a < b although 'B' < 'a'
      {"Beta", "alpha", false},
      {"Beta", "beta", true},  // equal lower-case forms: 'B' < 'b'
      {"beta", "Beta", false},
      {"VESH", "VESH Plugin", true},  // a name that begins the other
      {"VESH Plugin", "VESH", false},
      {"same", "same", false},
      {"z", "\xc3\xa9", true},  // é sorts after ASCII
      {"", "a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " < " + std::string(c.b));
    EXPECT_EQ(categoryLess(c.a, c.b), c.less);
  }
}

}  // namespace
}  // namespace app::internal
