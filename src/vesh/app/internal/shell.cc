/*
 * Runs one command line from its arguments to an action. The application model is built from the
 * build metadata, the leading options are read, and then a help screen, the version line, a named
 * command or the caller's own function answers. Output goes through the given ShellIO, and an
 * error with an exit status from a command or that function ends the process through it.
 */
#include "vesh/app/internal/shell.h"

#include <span>
#include <string_view>

#include "vesh/app/internal/cli.h"
#include "vesh/app/metadata.h"
#include "vesh/app/version.h"
#include "vesh/base/path.h"

namespace app::internal {
namespace {

// Ends the process for an error that carries an exit status; passes any
// other error on.
base::Error handleExitStatus(base::Error err, const ShellIO& io) {
  if (err && err.exitStatus() != 0) {
    if (!err.message().empty()) (void)io.err->Write(err.message() + "\n");
    // In the real program this call does not come back; with a test's fake it may, and the error
    // is then returned below.
    io.exit(err.exitStatus());
  }
  return err;
}

base::Error runCommand(const App& app, const Command& c, std::span<const std::string> args,
                       const ShellIO& io) {
  // Help is the only option a command has, so `p.set[0]` below is its value.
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
  app.helpName = io.args.empty() ? app.name : base::Base(io.args[0]);
  app.usage = m.StringFileInfo.Description;
  app.version = m.StringFileInfo.ProductVersion;
  app.copyright = m.StringFileInfo.Copyright;
  app.options = {kHelpOption, kVersionOption};
  Command version{
      "Version", {"Version"}, "Binary Version Information", "", m.StringFileInfo.ProductName,
      nullptr};
  // Holds `io` by reference, so the App must not outlive it.
  version.action = [&io](const std::vector<std::string>&) {
    base::Error err = WriteVersion(*io.out);
    io.closeOut();  // whether the write succeeded or not
    return err;
  };
  app.commands.push_back(std::move(version));
  // Must stay the last command: runShell binds the missing action through `commands.back()`.
  app.commands.push_back({"help",
                          {"h"},
                          "Shows a list of commands or help for one command",
                          "[command]",
                          "",
                          nullptr});
  return app;
}

// Only the first topic is looked up; further ones are ignored. An unknown topic gives exit status
// 3, which runCommand passes to handleExitStatus, so the message goes to the error stream.
base::Error helpAction(const App& app, const std::vector<std::string>& topics, const ShellIO& io) {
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
  return base::Error::WithExitStatus("No help topic for '" + topics[0] + "'", 3);
}

}  // namespace

base::Error runShell(const Execute& run, const ShellIO& io) {
  // The reference inside the returned MetadataRef points to the process-wide record, so it stays
  // valid after the temporary is gone.
  App app = makeApp(GetMetadata().value, io);
  // The help command shows screens of the finished application, so its
  // action is bound once `app` holds every command.
  app.commands.back().action = [&app, &io](const std::vector<std::string>& topics) {
    return helpAction(app, topics, io);
  };

  // Drops argument 0. The test for an empty list is needed because subspan(1) of an empty span is
  // undefined.
  const std::span<const std::string> args =
      io.args.empty() ? std::span<const std::string>() : std::span(io.args).subspan(1);
  const ParsedOptions p = readLeadingOptions(app.options, args);
  // Checked before the reading fault, so "-h --help -x" reports the two forms and not the
  // undefined -x.
  if (base::Error err = twoForms(app.options, p.given)) {
    (void)io.out->Write(err.message() + "\n" + appHelp(app));
    return err;
  }
  if (p.err) {
    (void)io.out->Write("Incorrect Usage. " + p.err.message() + "\n\n" + appHelp(app));
    return p.err;
  }
  // Indexes follow the order of `app.options`: 0 is help, 1 is version. Help wins when both are
  // set.
  if (p.set[0]) {
    (void)io.out->Write(appHelp(app));
    return {};
  }
  if (p.set[1]) {
    (void)io.out->Write(app.name + " version " + app.version + "\n");
    return {};
  }
  if (!p.positional.empty()) {
    for (const Command& c : app.commands) {
      if (c.HasName(p.positional[0])) {
        return runCommand(app, c, std::span(p.positional).subspan(1), io);
      }
    }
  }
  // Reached without positional arguments or when the first names no command; `run` then gets them
  // all, that first one included. An empty `run` counts as success.
  return handleExitStatus(run ? run(p.positional) : base::Error(), io);
}

}  // namespace app::internal
