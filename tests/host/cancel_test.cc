// Plugin::Cancel: the target is reported cancelled at once, the plugin is
// told only when it offers cancellation, and the cancel's own answer never
// reaches Receive.
#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "host/host_fixture.h"
#include "vesh/host/host.h"

namespace host {
namespace {

using namespace hosttest;

class CancelTest : public HostTest {};

TEST_F(CancelTest, TargetReportedCancelledAndPluginToldWhenItOffersIt) {
  const struct {
    std::string name;
    bool probeListsCancel = false;
    bool assume = false;
    bool told = false;
  } cases[] = {
      {"the handshake lists cancel", true, false, true},
      {"the option says so", false, true, true},
      {"not offered", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginOptions o = testPlugin();
    if (c.probeListsCancel) {
      o.Probe.Enabled = true;
      o.Environment = {"TEST_PLUGIN_FEATURES=deadlines,cancel"};
    }
    o.AssumeCancel = c.assume;
    Plugin plugin(o);
    ASSERT_FALSE(plugin.Start());
    EXPECT_EQ(plugin.OffersCancel(), c.told);

    auto [slow, err1] = plugin.Send(get("/sleep/200"));
    auto [next, err2] = plugin.Send(get("/ok"));
    ASSERT_FALSE(err1);
    ASSERT_FALSE(err2);
    EXPECT_FALSE(plugin.Cancel("no-such-id"));
    EXPECT_TRUE(plugin.Cancel(slow));
    EXPECT_FALSE(plugin.Cancel(slow)) << "its result is in already";
    EXPECT_EQ(plugin.InFlight(), 2U) << "the host's own request is not counted";

    auto [res, err] = plugin.Receive();
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(res.Cancelled);
    EXPECT_EQ(res.Status, 499);
    EXPECT_EQ(res.RequestId, slow);
    EXPECT_EQ(res.Body, "");
    EXPECT_FALSE(plugin.Cancel(slow)) << "received already";

    // The later answer is its own: the target's answer and the cancel's
    // were read and dropped in order.
    auto [ok, okErr] = plugin.Receive();
    ASSERT_FALSE(okErr) << okErr.message();
    EXPECT_FALSE(ok.Cancelled);
    EXPECT_EQ(ok.RequestId, next);
    EXPECT_EQ(ok.Body.rfind("alive ", 0), 0U) << ok.Body;

    auto [seen, seenErr] = plugin.RoundTrip(get("/cancels"));
    ASSERT_FALSE(seenErr) << seenErr.message();
    EXPECT_EQ(seen.Body, c.told ? "1 " + slow : "0 ");
    EXPECT_EQ(plugin.InFlight(), 0U);
    EXPECT_FALSE(plugin.Receive().err.message().empty()) << "nothing left to receive";
    EXPECT_TRUE(plugin.Stop().Success());
  }
}

// A cancel while the plugin has nothing else in flight is written at once
// and its answer read before the next request's, which the plugin serves
// in order behind it.
TEST_F(CancelTest, CancelOfTheOnlyRequestLeavesTheNextCallClean) {
  PluginOptions o = testPlugin();
  o.AssumeCancel = true;
  Plugin plugin(o);
  ASSERT_FALSE(plugin.Start());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto [id, err] = plugin.Send(get("/sleep/20"));
    ASSERT_FALSE(err);
    ASSERT_TRUE(plugin.Cancel(id));
    auto [res, rerr] = plugin.Receive();
    ASSERT_FALSE(rerr);
    EXPECT_TRUE(res.Cancelled);
    auto [after, aerr] = plugin.RoundTrip(get("/cancels"));
    ASSERT_FALSE(aerr) << aerr.message();
    EXPECT_EQ(after.Body, std::to_string(i + 1) + " " + id);
  }
  EXPECT_EQ(plugin.Restarts(), 0);
}

#ifdef ECHO_PLUGIN
// Against the real loop with workers: cancelled sleeps, running and queued,
// give way at once, so the answer behind them comes long before they would
// have ended (in order, it could not come earlier otherwise).
TEST_F(CancelTest, RealLoopStopsRunningAndQueuedTargets) {
  const std::string config = testing::TempDir() + "/echo_workers_cfg.json";
  std::ofstream(config) << R"({"logLevel": "INFO", "workers": 2})";
  PluginOptions o;
  o.Executable = ECHO_PLUGIN;
  o.ConfigPath = config;
  o.Probe.Enabled = true;
  o.RequestTimeout = 60s;
  Plugin plugin(o);
  ASSERT_FALSE(plugin.Start());
  ASSERT_TRUE(plugin.Report());
  EXPECT_TRUE(plugin.Report()->Has("parallel"));
  ASSERT_TRUE(plugin.OffersCancel());

  const auto start = std::chrono::steady_clock::now();
  std::string slow[3];  // two run on the workers, the third waits for one
  for (std::string& id : slow) {
    auto [sent, err] = plugin.Send(get("/sleep/20000"));
    ASSERT_FALSE(err) << err.message();
    id = sent;
  }
  auto [quick, qerr] = plugin.Send(get("/sleep/1"));
  ASSERT_FALSE(qerr);
  for (const std::string& id : slow) EXPECT_TRUE(plugin.Cancel(id));
  for (const std::string& id : slow) {
    auto [res, err] = plugin.Receive();
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(res.Cancelled);
    EXPECT_EQ(res.RequestId, id);
  }
  auto [res, err] = plugin.Receive();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.RequestId, quick);
  EXPECT_EQ(res.Body, "1");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s)
      << "the cancelled sleeps ran to their end";
  EXPECT_EQ(plugin.RoundTrip(get("/health")).value.Status, 200);
  EXPECT_TRUE(plugin.Stop().Success());
}
#endif

}  // namespace
}  // namespace host
