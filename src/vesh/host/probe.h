#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vesh/base/error.h"

namespace host {

// The handshake a host may make at Start (PluginOptions::Probe): "OPTIONS *"
// with "Vesh-Protocol: 1", which a plugin of this library answers with who it
// is, what it can do and its limits, before any other request.
struct ProbeOptions {
  // Off by default: Start then only starts the process.
  bool Enabled = false;
  // How long Start waits for the answer, from the start of the process: the
  // plugin's own start-up (configuration, logger) counts. 0 or less: 5 s.
  std::chrono::milliseconds Timeout{5000};
  // The plugin's name must be this one ("kv-plugin"); empty: any name.
  std::string Name;
  // The lowest handshake protocol accepted: 0 also takes a plugin from
  // before the handshake (which answers 404: protocol 0, no name, no
  // features); 1 wants one that answers it.
  int MinProtocol = 0;
  // The plugin's version must be at least MinVersion and below BelowVersion
  // (empty: no bound). Versions compare by their leading dotted numbers,
  // each as a number, missing ones as 0: "1.10" is above "1.9", "2" equals
  // "2.0.0", "1.4.0-rc1" counts as 1.4.0. A bound or version without a
  // leading number fails the check.
  std::string MinVersion;
  std::string BelowVersion;
};

// A plugin's limits, as it reported them in the handshake: -1 when it did
// not, 0 when there is none.
struct PluginLimits {
  std::int64_t MaxHeaderBytes = -1;
  std::int64_t MaxBodyBytes = -1;  // the largest body a route reads whole
  std::int64_t MaxDrainBytes = -1;
  std::int64_t MaxRequestTimeoutMs = -1;
  std::int64_t DefaultRequestTimeoutMs = -1;
  std::int64_t ShutdownGraceMs = -1;
};

// What a plugin told of itself in the handshake.
struct PluginReport {
  // The handshake protocol it speaks; 0: it predates the handshake, and
  // nothing else below is known.
  int Protocol = 0;
  std::string Name;     // "kv-plugin"
  std::string Version;  // "1.0.0"
  std::string Library;  // the version of the library it is built on; "" when it could not tell
  // What its loop offers: "streaming-answers", "streaming-requests",
  // "trailers", "deadlines", and what later versions add.
  std::vector<std::string> Features;
  PluginLimits Limits;

  bool Has(std::string_view feature) const;
};

// Reads the handshake's JSON body into `report` (Protocol from
// `protocolHeader`, the answer's "Vesh-Protocol"). Members it does not know
// are skipped, so later plugins may tell more. Fails on a body that is no
// JSON object, a member of the wrong type, a feature that is no string, or a
// header that is no whole number of 1 or more.
base::Error ParseHandshake(std::string_view protocolHeader, std::string_view body,
                           PluginReport& report);

// Whether `report` passes `want`'s name, protocol and version checks;
// the error says what came instead: `it is "echo-plugin", not "kv-plugin"`,
// `its version "0.9" is below "1.0"`, `its version "2.1" is not below
// "2"`, `it speaks handshake protocol 0, below 1`, or, for a check on a
// plugin that predates the handshake, `its name cannot be checked: it
// predates the handshake (protocol 0)`.
base::Error CheckReport(const PluginReport& report, const ProbeOptions& want);

// Compares two versions as ProbeOptions does: below 0, 0 or above 0 as `a`
// is below, equal to or above `b`; fails when either has no leading number.
base::Result<int> CompareVersions(std::string_view a, std::string_view b);

}  // namespace host
