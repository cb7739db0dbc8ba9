// An example plugin that answers requests: the start-up of the plugin
// executable (configuration from argument 1, the process logger on standard
// error) followed by the serving loop over the standard streams.
//
//   echo-plugin [config.json]
//
// Routes: POST /echo/{id} sends the body back with the id in "X-Echo-Id";
// GET /items/{id:[0-9]+} answers a small JSON record; /noisy prints to
// standard output on purpose (the loop keeps that off the protocol stream);
// /fail answers with the error form. Built in: /health and /version.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "vesh/app/version.h"
#include "vesh/base/stream.h"
#include "vesh/config/config.h"
#include "vesh/protocol/protocol.h"
#include "vesh/runtime/logger/logger.h"
#include "vesh/serve/serve_stdio.h"
#include "vesh/serve/stdout_guard.h"

namespace {

constexpr std::string_view kServiceName = "ECHO-PLUGIN";
constexpr std::string_view kTransactionID = "echo-plugin";
constexpr std::string_view kConfigFile = "echo_plugin_cfg.json";

using HandlerResult = base::Result<std::shared_ptr<protocol::Response>>;

// Start-up failures: descriptor 1 already leads to standard error here, and
// the protocol stream must not carry them.
[[noreturn]] void failStartup(std::string_view what, const base::Error& err) {
  std::cerr << what << err.message() << std::endl;
  std::exit(1);
}

logger::Config loggerConfig(logger::LogLevel level, std::int64_t maxSize, std::int64_t maxBackups) {
  logger::Config c;
  c.LogLevel = level;
  c.MaxSize = maxSize;
  c.MaxBackups = maxBackups;
  c.ServiceName = std::string(kServiceName);
  c.Destination = logger::STDERR;
  return c;
}

std::shared_ptr<protocol::Response> respond(std::string body, std::string_view contentType) {
  auto res = std::make_shared<protocol::Response>();
  res->Status = protocol::Ok;
  res->Headers.SetKeyValue("Content-Type", std::string(contentType));
  res->Body = std::make_shared<base::StringInputStream>(std::move(body));
  return res;
}

HandlerResult echo(protocol::Request& req) {
  // The loop hands over the body already read into memory.
  auto [body, err] = base::ReadAll(*req.Body);
  if (err) return {nullptr, err};
  std::string type = req.Headers.GetKeyValue("Content-Type");
  auto res = respond(std::move(body), type.empty() ? "application/octet-stream" : type);
  res->Headers.SetKeyValue("X-Echo-Id", req.PathParams->at("id"));
  logger::Get().Debug(req.TransactionID, "echoed for %s", {req.PathParams->at("id")});
  return {res, {}};
}

HandlerResult item(protocol::Request& req) {
  // The pattern lets digits only through, so the id needs no JSON escaping.
  const std::string& id = req.PathParams->at("id");
  return {respond(R"({"id":)" + id + R"(,"name":"item )" + id + R"("})", "application/json"), {}};
}

HandlerResult noisy(protocol::Request&) {
  std::printf("stray printf from /noisy\n");
  std::cout << "stray std::cout from /noisy" << std::endl;
  [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, "stray write(1) from /noisy\n", 27);
  return {respond("quiet", "text/plain; charset=utf-8"), {}};
}

HandlerResult fail(protocol::Request&) {
  return {nullptr, base::Error("echo-plugin: asked to fail")};
}

std::string versionReport() {
  base::StringOutputStream out;
  if (base::Error err = app::WriteVersion(out)) {
    return R"({"error":"version report unavailable"})";
  }
  return out.data();
}

}  // namespace

int main(int argc, char** argv) {
  // First of all, so that nothing printed from here on reaches the host's
  // protocol stream.
  auto [stdoutGuard, guardErr] = serve::ProtectStdout();
  if (guardErr) failStartup("error while protecting standard output: ", guardErr);
  // A host that closed its end of the pipe must not kill the plugin.
  std::signal(SIGPIPE, SIG_IGN);

  if (auto [log, err] = logger::Create(loggerConfig(logger::INFO, 10, 1)); err) {
    failStartup("error while initializing a logger: ", err);
  }
  const std::string configPath =
      argc > 1 && argv[1][0] != '\0' ? argv[1] : std::string(kConfigFile);
  auto [cfg, cfgErr] = config::LoadConfig(configPath);
  if (cfgErr) failStartup("error while reading config: ", cfgErr);
  logger::Update(loggerConfig(cfg->LogLevel, cfg->MaxLogFileSizeInMB,
                              static_cast<std::int64_t>(cfg->OldLogFileToKeep)));
  logger::Log& log = logger::Get();
  log.Info(kTransactionID, "Starting %s", {kServiceName});

  protocol::Route echoRoute{"/echo/{id}", echo};
  protocol::Route itemRoute{"/items/{id:[0-9]+}", item};
  protocol::Route noisyRoute{"/noisy", noisy};
  protocol::Route failRoute{"/fail", fail};
  serve::ServeOptions options;
  options.healthRoute = true;
  options.versionReport = versionReport;
  const base::Error err =
      serve::ServeStdio({&echoRoute, &itemRoute, &noisyRoute, &failRoute}, stdoutGuard, options);
  if (err) {
    log.Error(kTransactionID, "Serve-Error", "Serving stopped: %+v", {err});
    return 1;
  }
  log.Info(kTransactionID, "Stopping %s", {kServiceName});
  return 0;
}
