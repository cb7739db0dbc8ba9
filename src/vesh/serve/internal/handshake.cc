#include "vesh/serve/internal/handshake.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>

#include "vesh/app/metadata.h"
#include "vesh/serve/internal/whole_number.h"
#include "vesh/serve/json_response.h"

namespace serve::internal {
namespace {

std::int64_t millis(std::chrono::milliseconds d) { return d.count() > 0 ? d.count() : 0; }

}  // namespace

bool isHandshake(const protocol::Request& req) {
  if (std::string_view(req.Method) != "OPTIONS" || std::string_view(req.Path) != "*") return false;
  const auto asked = req.Headers.find("Vesh-Protocol");
  if (asked == req.Headers.end() || asked->second.size() != 1) return false;
  return parseWholeNumber(asked->second[0], 1, std::numeric_limits<std::int32_t>::max())
      .has_value();
}

std::vector<std::string_view> loopFeatures(const ServeOptions& options) {
  // Options that turn a feature on add it here. "cancel" is always there:
  // the loop answers "POST /.vesh/cancel" with or without workers (without,
  // nothing is ever waiting or running when a cancel is read).
  std::vector<std::string_view> features = {"streaming-answers", "streaming-requests", "trailers",
                                            "deadlines", "cancel"};
  if (options.Workers > 0) features.push_back("parallel");
  return features;
}

base::Result<std::string> handshakeReport(const HandshakeInfo& who, const ServeOptions& options,
                                          std::size_t largestBodyBytes) {
  JsonResponse json;
  json.StartObject().Key("protocol").Int(kProtocolVersion);
  json.Key("name").String(who.Name).Key("version").String(who.Version);
  json.Key("library");
  // Not CreateVersion: its first call reads the clock and the time zone,
  // which would cost the first exchange of a fresh process a third of its time.
  if (auto [v, err] = app::BuildProductVersion(); err) {
    json.Null();
  } else {
    json.String(v);
  }
  json.Key("features").StartArray();
  for (const std::string_view f : loopFeatures(options)) json.String(f);
  json.EndArray().Key("limits").StartObject();
  json.Key("maxHeaderBytes").Uint(options.MaxHeaderBytes);
  json.Key("maxBodyBytes").Uint(largestBodyBytes);
  json.Key("maxDrainBytes").Uint(options.MaxDrainBytes);
  json.Key("maxRequestTimeoutMs").Int(millis(options.MaxRequestTimeout));
  json.Key("defaultRequestTimeoutMs").Int(millis(options.DefaultRequestTimeout));
  json.Key("shutdownGraceMs").Int(millis(options.ShutdownGrace));
  json.EndObject().EndObject();
  return json.Text();
}

HandlerResult handshakeAnswer(const HandshakeInfo& who, const ServeOptions& options,
                              std::size_t largestBodyBytes) {
  auto [text, err] = handshakeReport(who, options, largestBodyBytes);
  if (err) return {nullptr, err};
  HandlerResult res = TextResponse(protocol::Ok, std::move(text), "application/json");
  res.value->Headers.SetKeyValue("Vesh-Protocol", std::to_string(kProtocolVersion));
  return res;
}

}  // namespace serve::internal
