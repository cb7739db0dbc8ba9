// The plugin executable: creates the process logger on standard error, hands
// the command line to the shell and runs the plugin when no command is named.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "vesh/app/action.h"
#include "vesh/base/fd_stream.h"
#include "vesh/base/format.h"
#include "vesh/base/posix.h"
#include "vesh/clar/clar.h"
#include "vesh/config/config.h"
#include "vesh/constant/constant.h"
#include "vesh/listeners/listeners.h"
#include "vesh/runtime/logger/logger.h"
#include "vesh/runtime/util/util.h"

namespace {

// Start-up failures go to standard output without a line end; the host reads
// them from there.
[[noreturn]] void failStartup(std::string_view format, const base::Error& err) {
  base::FdOutputStream out(STDOUT_FILENO);
  (void)out.Write(base::Sprintf(format, {err.message()}));
  std::exit(1);
}

logger::Config initialLoggerConfig() {
  logger::Config c;
  c.LogLevel = logger::INFO;
  c.MaxSize = 10;
  c.MaxBackups = 1;
  c.ServiceName = std::string(constant::ServiceName);
  c.Destination = logger::STDERR;
  return c;
}

void createInitialConfigLogger() {
  auto [log, err] = logger::Create(initialLoggerConfig());
  if (err) failStartup("error while initializing a logger: %s", err);
}

// Built from zero values, not from the initial configuration: a plugin
// configuration that gives 0 leaves 0 here.
void updateLogger(const config::VeshPluginConfig& cfg) {
  logger::Config c;
  c.LogLevel = cfg.LogLevel;
  c.MaxSize = cfg.MaxLogFileSizeInMB;
  c.MaxBackups = static_cast<std::int64_t>(cfg.OldLogFileToKeep);
  c.ServiceName = std::string(constant::ServiceName);
  c.Destination = logger::STDERR;
  auto [log, err] = logger::Update(std::move(c));
  if (err) failStartup("error while initializing a logger: %s", err);
}

// The run action. The shell hands over its positional arguments, but the
// service arguments are positional in the raw process argument list, so
// that list is what counts here ("--" included).
const app::Execute execute = [](const std::vector<std::string>& /*positional*/) -> base::Error {
  clar::ServiceInit& service = clar::ServiceInitFactoryImpl{}.GetServiceInit();
  service.SetupOsArgs(constant::ConfigFile, constant::LogFile, util::Arguments(), 1, 2);

  auto [cfg, err] = config::LoadConfig(service.GetConfigPath());
  if (err) failStartup("error while reading config: %s", err);

  updateLogger(*cfg);
  logger::Get().Info(constant::TransactionID, "Starting %s", {constant::ServiceName});

  listeners::Server listener;
  listener.Process();
  return {};
};

}  // namespace

int main(int argc, char** argv) {
  // The arguments as the host gave them: /proc, where they could be read
  // again, may not be mounted.
  util::SetArguments(argc, argv);
  // A host may start the plugin with a standard descriptor closed; a file
  // opened later must not take its number. Without /dev/null nothing can be
  // done about it, and the run goes on as before.
  (void)base::EnsureStandardDescriptors();
  // A host that closed its end of a pipe must not kill the plugin: the failed
  // write comes back as an error value instead.
  std::signal(SIGPIPE, SIG_IGN);

  createInitialConfigLogger();
  const base::Error err = app::Create(execute);
  if (err) {
    logger::Get().Error(constant::TransactionID, "Request-Error", "Unable to process Request %+v",
                        {err});
  }
  return 0;
}
