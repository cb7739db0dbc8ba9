#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace clar {

// Where the plugin's configuration and log files are, and where its
// executable lies. One process-wide instance (ServiceInitFactoryImpl).
class ServiceInit {
 public:
  virtual ~ServiceInit() = default;
  virtual std::string GetConfigPath() const = 0;
  // The directory of the executable as invoked; empty until SetupOsArgs saw
  // a non-empty argument 0.
  virtual std::string GetExecutablePath() const = 0;
  virtual std::string GetLogFilePath() const = 0;
  // Takes the configuration path from args[configIdex] and the log path from
  // args[logIndex] when present and not empty, else the defaults; the
  // executable directory from args[0]. Arguments after those are ignored.
  virtual void SetupOsArgs(std::string_view defaultConfig, std::string_view defaultLog,
                           const std::vector<std::string>& args, std::size_t configIdex,
                           std::size_t logIndex) = 0;
};

class serviceInit : public ServiceInit {
 public:
  std::string GetConfigPath() const override { return configFilePath; }
  std::string GetExecutablePath() const override { return executablePath; }
  std::string GetLogFilePath() const override { return logFilePath; }
  void SetupOsArgs(std::string_view defaultConfig, std::string_view defaultLog,
                   const std::vector<std::string>& args, std::size_t configIdex,
                   std::size_t logIndex) override;

 private:
  void setupConfigFile(const std::vector<std::string>& args);
  void setupLogFile(const std::vector<std::string>& args);
  void setupExecutablePath(const std::vector<std::string>& args);

  std::string configFilePath;
  std::int64_t configIndex = 0;
  std::string logFilePath;
  std::int64_t logIndex = 0;
  std::string executablePath;
};

// Hands out the process-wide ServiceInit, created empty on first use. Not
// synchronised: only the start-up thread reaches it.
class ServiceInitFactoryImpl {
 public:
  ServiceInit& GetServiceInit() const;
};

}  // namespace clar
