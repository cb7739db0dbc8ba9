#pragma once

#include <string_view>

// The plugin's fixed names and identifiers.
namespace constant {

// Configuration file used when the command line names none, relative to the
// working directory.
inline constexpr std::string_view ConfigFile = "vesh_plugin_cfg.json";
// Log file path used when the command line names none.
inline constexpr std::string_view LogFile = "kpr_vesh_plugin.log";
// Service name printed in every line of the process logger.
inline constexpr std::string_view ServiceName = "VESH-PLUGIN";
// Transaction identifier of the entries written during start-up and while the
// configuration is loaded.
inline constexpr std::string_view TransactionID = "vesh-plugin";

}  // namespace constant
