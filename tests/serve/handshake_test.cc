// The handshake the loop answers by itself: "OPTIONS *" with
// "Vesh-Protocol: 1".
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vesh/app/version.h"
#include "vesh/serve/harness.h"
#include "vesh/serve/json_body.h"
#include "vesh/serve/plugin.h"
#include "vesh/serve/responses.h"

namespace {

using protocol::Request;

// Headers with these values of "Vesh-Protocol" (none: without it).
protocol::Headers asking(std::vector<std::string> versions = {"1"}) {
  protocol::Headers h;
  if (!versions.empty()) h.SetKeyValues("Vesh-Protocol", std::move(versions));
  return h;
}

struct Report {
  std::int64_t protocol = -1;
  std::string name, version, library;
  std::vector<std::string> features;
  std::int64_t maxHeaderBytes = -1, maxBodyBytes = -1, maxDrainBytes = -1;
  std::int64_t maxRequestTimeoutMs = -1, defaultRequestTimeoutMs = -1, shutdownGraceMs = -1;
};

// Strict: a member the host would not know of, or one missing, fails.
base::Error decode(std::string_view json, Report& r) {
  using serve::Presence;
  serve::JsonObject limits;
  limits.Int("maxHeaderBytes", &r.maxHeaderBytes, Presence::kRequired)
      .Int("maxBodyBytes", &r.maxBodyBytes, Presence::kRequired)
      .Int("maxDrainBytes", &r.maxDrainBytes, Presence::kRequired)
      .Int("maxRequestTimeoutMs", &r.maxRequestTimeoutMs, Presence::kRequired)
      .Int("defaultRequestTimeoutMs", &r.defaultRequestTimeoutMs, Presence::kRequired)
      .Int("shutdownGraceMs", &r.shutdownGraceMs, Presence::kRequired);
  serve::JsonObject report;
  report.Int("protocol", &r.protocol, Presence::kRequired)
      .String("name", &r.name, Presence::kRequired)
      .String("version", &r.version, Presence::kRequired)
      .String("library", &r.library, Presence::kRequired)
      .StringArray("features", &r.features, Presence::kRequired)
      .Object("limits", limits, Presence::kRequired);
  return serve::DecodeJsonObject(json, report);
}

struct Plugin {
  protocol::Route hi{"GET /hi", [](Request&) { return serve::TextResponse(protocol::Ok, "hi"); }};
  protocol::Route upload{"POST /upload",
                         [](Request&) { return serve::EmptyResponse(protocol::StatusNoContent); }};
  serve::PluginSetup setup() {
    upload.Options.MaxBodyBytes = 5000;  // the largest body any route takes
    serve::PluginSetup s;
    s.Info = {"kv-plugin", "1.2.3"};
    s.Routes = {&hi, &upload};
    s.Options.MaxHeaderBytes = 32 * 1024;
    s.Options.MaxBodyBytes = 1000;
    s.Options.MaxDrainBytes = 500;
    s.Options.MaxRequestTimeout = std::chrono::seconds(7);
    s.Options.DefaultRequestTimeout = std::chrono::seconds(2);
    s.Options.ShutdownGrace = std::chrono::seconds(3);
    return s;
  }
};

TEST(Handshake, NamesThePluginItsFeaturesAndLimits) {
  Plugin p;
  serve::Harness h(p.setup());
  auto [res, err] = h.Do("OPTIONS", "*", {}, asking());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Header("Vesh-Protocol"), "1");
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  Report r;
  ASSERT_FALSE(decode(res.Body, r)) << decode(res.Body, r).message() << "\n" << res.Body;
  EXPECT_EQ(r.protocol, 1);
  EXPECT_EQ(r.name, "kv-plugin");
  EXPECT_EQ(r.version, "1.2.3");
  EXPECT_EQ(r.library, app::CreateVersion().value.ProductVersion);
  EXPECT_FALSE(r.library.empty());
  EXPECT_EQ(r.features, (std::vector<std::string>{"streaming-answers", "streaming-requests",
                                                  "trailers", "deadlines", "cancel"}));
  EXPECT_EQ(r.maxHeaderBytes, 32 * 1024);
  EXPECT_EQ(r.maxBodyBytes, 5000);
  EXPECT_EQ(r.maxDrainBytes, 500);
  EXPECT_EQ(r.maxRequestTimeoutMs, 7000);
  EXPECT_EQ(r.defaultRequestTimeoutMs, 2000);
  EXPECT_EQ(r.shutdownGraceMs, 3000);
}

// A host that knows a later protocol asks with its own number and learns
// the one spoken here; every other "OPTIONS *" keeps its old answer, which
// is what a host takes for a plugin before the handshake.
TEST(Handshake, OnlyOptionsStarWithAVersionIsTheHandshake) {
  Plugin p;
  serve::Harness h(p.setup());
  const struct {
    std::string_view method, target;
    std::vector<std::string> versions;
    protocol::ResponseStatus want;
  } cases[] = {
      {"OPTIONS", "*", {"2"}, 200},      {"OPTIONS", "*", {}, 404},
      {"OPTIONS", "*", {"0"}, 404},      {"OPTIONS", "*", {"one"}, 404},
      {"OPTIONS", "*", {"1", "2"}, 404}, {"OPTIONS", "/hi", {"1"}, 204},  // the route's own answer
      {"GET", "/hi", {"1"}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target) + " " +
                 testing::PrintToString(c.versions));
    auto [res, err] = h.Do(c.method, c.target, {}, asking(c.versions));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(res.Status, c.want);
    EXPECT_EQ(res.Header("Vesh-Protocol"), c.want == 200 && c.target == "*" ? "1" : "");
  }

  // Serve alone answers it only when asked to.
  serve::Harness bare({&p.hi});
  EXPECT_EQ(bare.Do("OPTIONS", "*", {}, asking()).value.Status, 404);
}

// The handshake is an exchange like any other: its body is read, and the
// request behind it is served.
TEST(Handshake, PipelinedWithABodyAndTheNextRequest) {
  Plugin p;
  serve::Harness h(p.setup());
  const serve::Exchange ex = h.Send(
      "OPTIONS * HTTP/1.1\r\nHost: p\r\nVesh-Protocol: 1\r\nX-Request-Id: hs-1\r\n"
      "Content-Length: 3\r\n\r\nabc"
      "GET /hi HTTP/1.1\r\nHost: p\r\n\r\n");
  ASSERT_FALSE(ex.WireError) << ex.WireError.message();
  ASSERT_EQ(ex.Responses.size(), 2u) << ex.Wire;
  EXPECT_EQ(ex.Responses[0].Status, 200);
  EXPECT_EQ(ex.Responses[0].Header("X-Request-Id"), "hs-1");
  EXPECT_EQ(ex.Responses[1].Body, "hi");
}

}  // namespace
