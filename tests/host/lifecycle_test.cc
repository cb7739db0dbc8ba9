// A request's life on the host's side: deadlines sent to the plugin and kept
// for the caller whatever the plugin does, late answers dropped, the stop
// sequence run by the pump, restarts reported, stops that reach the whole
// process group, and waits that the host's interrupt descriptor ends.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/host_fixture.h"
#include "support/child_process.h"
#include "support/pipe.h"
#include "vesh/host/host.h"

namespace host {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using namespace hosttest;
using Clock = std::chrono::steady_clock;

class LifecycleTest : public HostTest {};

const std::string kPlugin = TEST_PLUGIN;

template <typename F>
std::chrono::milliseconds timed(F&& f) {
  const Clock::time_point start = Clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

Request withTimeout(std::string target, std::chrono::milliseconds timeout) {
  Request r = get(std::move(target));
  r.Timeout = timeout;
  return r;
}

std::string bodyOf(Plugin& plugin, const Request& request) {
  auto [res, err] = plugin.RoundTrip(request);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(res.Status, 200) << res.Body;
  return res.Body;
}

long number(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
  const Clock::time_point until = Clock::now() + limit;
  while (testsupport::ProcessRunning(pid) && Clock::now() < until) ::usleep(5'000);
  return !testsupport::ProcessRunning(pid);
}

TEST_F(LifecycleTest, VeshTimeoutCarriesTheBudgetLeftWhenTheHeadGoesOut) {
  PluginOptions o = testPlugin();  // a RequestTimeout of 60 s
  Plugin plugin(o);
  ASSERT_FALSE(plugin.Start());
  const long own = number(bodyOf(plugin, withTimeout("/header/Vesh-Timeout", 5000ms)));
  EXPECT_GT(own, 0);
  EXPECT_LE(own, 5000);
  const long byDefault = number(bodyOf(plugin, get("/header/Vesh-Timeout")));
  EXPECT_GT(byDefault, 5000);
  EXPECT_LE(byDefault, 60000);

  // A new process takes one request at a time: the second head goes out
  // once the first answer is in, 300 ms into its budget at least.
  Plugin queued(o);
  ASSERT_FALSE(queued.Start());
  ASSERT_FALSE(queued.Send(get("/sleep/300")).err);
  ASSERT_FALSE(queued.Send(withTimeout("/header/Vesh-Timeout", 5000ms)).err);
  EXPECT_EQ(queued.Receive().value.Body, "slept 300");
  auto [behind, err] = queued.Receive();
  ASSERT_FALSE(err) << err.message();
  EXPECT_GT(number(behind.Body), 0);
  EXPECT_LE(number(behind.Body), 5000 - 300);

  o.RequestTimeout = 0ms;
  Plugin none(o);
  ASSERT_FALSE(none.Start());
  EXPECT_EQ(bodyOf(none, get("/header/Vesh-Timeout")), "(none)");
}

// The caller's call comes back at the deadline, whatever the handler does
// (this one sleeps through it); the process is kept, its late answer is
// dropped, and it answers the next request.
TEST_F(LifecycleTest, DeadlineReturnsToTheCallerAndTheProcessServesOn) {
  PluginOptions o;  // the defaults: DeadlineGrace 2 s
  o.Executable = TEST_PLUGIN;
  Plugin plugin(o);
  ASSERT_FALSE(plugin.Start());
  const pid_t pid = plugin.Pid();
  base::Result<Response> late;
  const auto took = timed([&] { late = plugin.RoundTrip(withTimeout("/sleep/2000", 500ms)); });
  EXPECT_EQ(late.err.kind(), base::ErrorKind::kDeadline);
  EXPECT_EQ(late.err.message(),
            "plugin " + kPlugin + ": no answer to GET /sleep/2000 within 500 ms");
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 600ms);
  EXPECT_EQ(plugin.Pid(), pid);
  EXPECT_EQ(plugin.InFlight(), 0u);

  auto [id, sendErr] = plugin.Send(withTimeout("/ok", 10s));
  ASSERT_FALSE(sendErr) << sendErr.message();
  auto [next, err] = plugin.Receive();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(next.Body, "alive " + std::to_string(pid));
  EXPECT_EQ(next.RequestId, id);
  EXPECT_EQ(plugin.Pid(), pid);
  EXPECT_EQ(plugin.Restarts(), 0);
}

TEST_F(LifecycleTest, LateAnswerIsDroppedAndEachNextAnswerGoesToItsOwnRequest) {
  Plugin plugin(testPlugin());
  ASSERT_FALSE(plugin.Start());
  ASSERT_FALSE(plugin.RoundTrip(get("/ok")).err);  // pipelined from here on
  ASSERT_FALSE(plugin.Send(withTimeout("/sleep/600", 200ms)).err);
  auto [second, secondErr] = plugin.Send(get("/header/X-Request-Id"));
  auto [third, thirdErr] = plugin.Send(get("/ok"));
  ASSERT_FALSE(secondErr || thirdErr);
  EXPECT_EQ(plugin.Receive().err.kind(), base::ErrorKind::kDeadline);
  auto [a, aErr] = plugin.Receive();
  ASSERT_FALSE(aErr) << aErr.message();
  EXPECT_EQ(a.RequestId, second);
  EXPECT_EQ(a.Body, second);
  auto [b, bErr] = plugin.Receive();
  ASSERT_FALSE(bErr) << bErr.message();
  EXPECT_EQ(b.RequestId, third);
  EXPECT_EQ(b.Body, "alive " + std::to_string(plugin.Pid()));
}

// No answer within DeadlineGrace: the process is stopped while the host
// waits for the request behind it (nothing waits for the stop itself), that
// request fails with the cause, and the next Send starts a new process and
// reports it.
TEST_F(LifecycleTest, NoAnswerWithinTheGraceEndsTheProcessAndTheRestartIsReported) {
  std::vector<RestartReport> reports;
  PluginOptions o = testPlugin();
  o.DeadlineGrace = 300ms;
  o.TermGrace = 300ms;
  o.Restart.Restart = RestartPolicy::When::kOnFailure;
  o.Restart.FirstDelay = 10ms;
  o.OnRestart = [&](const RestartReport& r) { reports.push_back(r); };
  Plugin plugin(o);
  ASSERT_FALSE(plugin.Start());
  const pid_t first = plugin.Pid();
  ASSERT_FALSE(plugin.Send(withTimeout("/sleep/60000", 200ms)).err);
  ASSERT_FALSE(plugin.Send(get("/ok")).err);
  EXPECT_EQ(plugin.Receive().err.kind(), base::ErrorKind::kDeadline);
  const std::string cause = "plugin " + kPlugin +
                            ": no answer to GET /sleep/60000 within 200 ms, nor in the 300 ms "
                            "grace after its deadline; stopped by the host: killed by signal "
                            "SIGTERM (Terminated)\nlast standard error lines:\n"
                            "  test_plugin: sleeping 60000 ms";
  EXPECT_EQ(plugin.Receive().err.message(), cause);
  EXPECT_TRUE(noChildren());
  ASSERT_TRUE(plugin.LastExit());
  EXPECT_EQ(plugin.LastExit()->Signal, SIGTERM);
  EXPECT_TRUE(reports.empty());

  const std::string alive = bodyOf(plugin, get("/ok"));
  EXPECT_EQ(alive, "alive " + std::to_string(plugin.Pid()));
  EXPECT_EQ(plugin.Restarts(), 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Cause, cause);
  EXPECT_TRUE(reports[0].AfterFailure);
  EXPECT_EQ(reports[0].OldExit, (ExitStatus{0, SIGTERM}));
  EXPECT_EQ(reports[0].OldPid, first);
  EXPECT_EQ(reports[0].NewPid, plugin.Pid());
  EXPECT_EQ(reports[0].Count, 1);
}

// A process that does not go quickly is stopped behind its successor: the
// new process answers at once, and the host's calls take the old one's
// stop sequence to its end.
TEST_F(LifecycleTest, ANewProcessServesWhileTheOldOneIsStillBeingStopped) {
  std::vector<RestartReport> reports;
  PluginOptions o = testPlugin();
  o.Environment = {"TEST_PLUGIN_IGNORE_TERM=1"};
  o.DeadlineGrace = 100ms;
  o.TermGrace = 2000ms;
  o.StopGrace = 5000ms;  // the new one leaves at the end of its input, even on a busy machine
  o.Restart.Restart = RestartPolicy::When::kOnFailure;
  o.Restart.FirstDelay = 10ms;
  o.OnRestart = [&](const RestartReport& r) { reports.push_back(r); };
  Plugin plugin(o);
  ASSERT_FALSE(plugin.Start());
  const pid_t old = plugin.Pid();
  EXPECT_EQ(plugin.RoundTrip(withTimeout("/sleep/60000", 100ms)).err.kind(),
            base::ErrorKind::kDeadline);
  ::usleep(300'000);  // the grace is over, and nothing has looked

  const std::string alive = bodyOf(plugin, get("/ok"));
  EXPECT_EQ(alive, "alive " + std::to_string(plugin.Pid()));
  EXPECT_NE(plugin.Pid(), old);
  EXPECT_TRUE(testsupport::ProcessRunning(old));  // sent SIGTERM, which it ignores
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].OldExit, std::nullopt);
  EXPECT_THAT(reports[0].Cause, HasSubstr("grace after its deadline; being stopped by the host"));

  const Clock::time_point until = Clock::now() + 20s;
  while (!plugin.LastExit() && Clock::now() < until) {
    plugin.Pump();
    ::usleep(10'000);
  }
  EXPECT_FALSE(testsupport::ProcessRunning(old));
  ASSERT_TRUE(plugin.LastExit());
  EXPECT_EQ(plugin.LastExit()->Signal, SIGKILL);
  EXPECT_EQ(plugin.Stop().Describe(), "exited with status 0");
}

// A plugin that ends its stream after an answer is replaced at the next
// Send; that is no failure, but it is no silent restart either.
TEST_F(LifecycleTest, RestartAfterAnAnnouncedEndIsReportedAndCounted) {
  std::vector<RestartReport> reports;
  PluginOptions o = testPlugin();
  o.OnRestart = [&](const RestartReport& r) { reports.push_back(r); };
  Plugin plugin(o);
  ASSERT_FALSE(plugin.Start());
  const pid_t first = plugin.Pid();
  EXPECT_EQ(bodyOf(plugin, get("/plain")), "/plain");
  const std::string alive = bodyOf(plugin, get("/ok"));
  EXPECT_EQ(alive, "alive " + std::to_string(plugin.Pid()));
  EXPECT_EQ(plugin.Restarts(), 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0].Cause, StartsWith("plugin " + kPlugin +
                                           ": it ended its stream after the answer to GET "
                                           "/plain"));
  EXPECT_FALSE(reports[0].AfterFailure);
  EXPECT_EQ(reports[0].OldPid, first);
  EXPECT_EQ(reports[0].NewPid, plugin.Pid());
  EXPECT_NE(reports[0].NewPid, first);
}

TEST_F(LifecycleTest, StopEndsWhatThePluginStartedUnlessItSharesTheHostsGroup) {
  for (const bool ownGroup : {true, false}) {
    SCOPED_TRACE(ownGroup ? "own group" : "the host's group");
    PluginOptions o = testPlugin();
    o.OwnProcessGroup = ownGroup;
    Plugin plugin(o);
    ASSERT_FALSE(plugin.Start());
    EXPECT_EQ(::getpgid(plugin.Pid()) == plugin.Pid(), ownGroup);
    const pid_t grandchild = static_cast<pid_t>(number(bodyOf(plugin, get("/fork"))));
    ASSERT_GT(grandchild, 0);
    ASSERT_TRUE(testsupport::ProcessRunning(grandchild));
    // The plugin leaves at the end of its input; the child it started holds
    // its output open and would run on.
    EXPECT_EQ(plugin.Stop(), ExitStatus{});
    if (ownGroup) {
      EXPECT_TRUE(endsWithin(grandchild, 10s));
    } else {
      EXPECT_TRUE(testsupport::ProcessRunning(grandchild));
      ::kill(grandchild, SIGKILL);
    }
  }
}

TEST_F(LifecycleTest, InterruptDescriptorEndsWaitsAndLeavesTheRequestInFlight) {
  base::Pipe wake = testsupport::NewPipe();
  PluginOptions o = testPlugin();
  o.InterruptFd = wake.read.get();
  Plugin plugin(o);
  ASSERT_FALSE(plugin.Start());
  ASSERT_FALSE(plugin.Send(get("/sleep/300")).err);
  ASSERT_EQ(::write(wake.write.get(), "!", 1), 1);
  EXPECT_EQ(plugin.Receive().err.kind(), base::ErrorKind::kInterrupted);
  EXPECT_EQ(plugin.WaitExit(10s).err.kind(), base::ErrorKind::kInterrupted);
  EXPECT_EQ(plugin.InFlight(), 1u);
  char byte;
  ASSERT_EQ(::read(wake.read.get(), &byte, 1), 1);
  EXPECT_EQ(plugin.Receive().value.Body, "slept 300");
  // The stop sequence runs to its end regardless.
  ASSERT_EQ(::write(wake.write.get(), "!", 1), 1);
  EXPECT_EQ(plugin.Stop(), ExitStatus{});
}

// A plugin that no longer reads its input: the host's writes never block
// the caller, who gets the deadline error on time, and the stop ends it.
TEST_F(LifecycleTest, PluginThatStopsReadingHoldsNoCallerPastItsDeadline) {
  Plugin plugin(testPlugin());
  ASSERT_FALSE(plugin.Start());
  EXPECT_EQ(bodyOf(plugin, get("/stop-reading")), "reading no more");
  Request big = withTimeout("/ok", 300ms);
  big.Method = "POST";
  big.Body = std::string(4 << 20, 'b');  // far more than the pipe holds
  ASSERT_FALSE(plugin.Send(big).err);
  base::Error err;
  const auto took = timed([&] { err = plugin.Receive().err; });
  EXPECT_EQ(err.kind(), base::ErrorKind::kDeadline) << err.message();
  EXPECT_LT(took, 5300ms);
  EXPECT_EQ(plugin.Stop().Signal, SIGTERM);
}

#ifdef ECHO_PLUGIN
// The same against a handler that sleeps through the serving loop's helper
// and stops at its deadline: the next answer is there at once.
TEST_F(LifecycleTest, EchoPluginSleepReturnsAtTheDeadlineAndServesOn) {
  PluginOptions o;
  o.Executable = ECHO_PLUGIN;
  o.ConfigPath = ECHO_CONFIG;
  Plugin plugin(o);
  ASSERT_FALSE(plugin.Start());
  auto [probe, probeErr] = plugin.RoundTrip(get("/sleep/1"));
  ASSERT_FALSE(probeErr) << probeErr.message();
  ASSERT_EQ(probe.Status, 200) << "echo-plugin answers GET /sleep/{ms}";
  const pid_t pid = plugin.Pid();
  base::Error err;
  const auto took = timed([&] { err = plugin.RoundTrip(withTimeout("/sleep/2000", 500ms)).err; });
  EXPECT_EQ(err.kind(), base::ErrorKind::kDeadline) << err.message();
  EXPECT_LT(took, 600ms);
  auto [next, nextErr] = plugin.RoundTrip(withTimeout("/items/1", 10s));
  ASSERT_FALSE(nextErr) << nextErr.message();
  EXPECT_EQ(next.Status, 200);
  EXPECT_EQ(plugin.Pid(), pid);
}
#endif

}  // namespace
}  // namespace host
