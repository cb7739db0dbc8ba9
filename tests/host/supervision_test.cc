// A plugin that fails: crashes, hangs, floods, garbage, a closed output, an
// early answer; restarts and the stop sequence. Every plugin is reaped (the
// fixture checks that no child is left, running or as a zombie).
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/host_fixture.h"
#include "vesh/host/host.h"

namespace host {
namespace {

using ::testing::HasSubstr;

using namespace hosttest;
using Clock = std::chrono::steady_clock;

class SupervisionTest : public HostTest {};

const std::string kPlugin = TEST_PLUGIN;

void expectHas(const base::Error& err, std::string_view part) {
  ASSERT_TRUE(err) << "no error where one holding \"" << part << "\" was due";
  EXPECT_THAT(err.message(), HasSubstr(part));
}

template <typename F>
std::chrono::milliseconds timed(F&& f) {
  const Clock::time_point start = Clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST_F(SupervisionTest, CrashNamesTheSignalAndTheLastStandardErrorLines) {
  const struct {
    std::string target, cause;
  } cases[] = {
      {"/crash", "plugin " + kPlugin + ": no answer to GET /crash: its output ended; "},
      {"/crash/mid-answer",
       "plugin " + kPlugin + ": answer to GET /crash/mid-answer cut short: its output ended; "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Plugin plugin(testPlugin());
    ASSERT_FALSE(plugin.Start());
    ASSERT_FALSE(plugin.RoundTrip(get("/ok")).err);  // pipelined from here on
    ASSERT_FALSE(plugin.Send(get(c.target)).err);
    ASSERT_FALSE(plugin.Send(get("/ok")).err);
    auto [crashed, err] = plugin.Receive();
    EXPECT_EQ(err.message(), c.cause +
                                 "killed by signal SIGSEGV (Segmentation fault)\n"
                                 "last standard error lines:\n"
                                 "  test_plugin: crashing: " +
                                 c.target);
    EXPECT_TRUE(noChildren());
    ASSERT_TRUE(plugin.LastExit());
    EXPECT_EQ(plugin.LastExit()->Signal, SIGSEGV);
    // The request behind it fails with the same text: it is not lost silently.
    EXPECT_EQ(plugin.Receive().err, err);
  }
}

// Right after an answer the host does not look before writing (the write
// finds the input closed); a while later it looks first. Either way the
// request is not sent to the process that has gone.
TEST_F(SupervisionTest, ProcessThatDiesWhileIdleIsNoticedBeforeTheNextRequest) {
  for (const auto idle : {0ms, 20ms}) {
    SCOPED_TRACE(idle.count());
    Plugin plugin(testPlugin());
    ASSERT_FALSE(plugin.Start());
    ASSERT_FALSE(plugin.RoundTrip(get("/ok")).err);
    const pid_t pid = plugin.Pid();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Wait until it is gone, leaving the reaping to the host.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    std::this_thread::sleep_for(idle);
    const base::Error err = plugin.Send(get("/ok")).err;
    expectHas(err, "not restarted (restart policy: never): plugin " + kPlugin +
                       ": its output ended; killed by signal SIGKILL (Killed)");
    EXPECT_EQ(plugin.InFlight(), 0u);
  }
}

TEST_F(SupervisionTest, RestartPolicyStartsANewProcessAfterABackOff) {
  PluginOptions o = testPlugin();
  o.Restart.Restart = RestartPolicy::When::kOnFailure;
  o.Restart.FirstDelay = std::chrono::milliseconds(100);
  o.Restart.MaxDelay = std::chrono::milliseconds(150);
  o.Restart.MaxRestarts = 2;
  Plugin plugin(o);
  ASSERT_FALSE(plugin.Start());
  const pid_t first = plugin.Pid();
  expectHas(plugin.RoundTrip(get("/crash")).err, "SIGSEGV");

  // The first restart waits FirstDelay, the second twice that but at most
  // MaxDelay.
  Response res;
  EXPECT_GE(timed([&] { res = plugin.RoundTrip(get("/ok")).value; }).count(), 100);
  EXPECT_NE(plugin.Pid(), first);
  EXPECT_EQ(res.Body, "alive " + std::to_string(plugin.Pid()));
  expectHas(plugin.RoundTrip(get("/crash")).err, "SIGSEGV");  // the answer reset the count
  EXPECT_GE(timed([&] { EXPECT_FALSE(plugin.Send(get("/crash")).err); }).count(), 100);
  expectHas(plugin.Receive().err, "SIGSEGV");
  std::chrono::milliseconds second{};
  second = timed([&] { EXPECT_FALSE(plugin.Send(get("/crash")).err); });
  EXPECT_GE(second.count(), 150);
  EXPECT_LT(second.count(), 150 + 5000);  // generous: the machine may be busy
  expectHas(plugin.Receive().err, "SIGSEGV");
  // Three failures in a row and MaxRestarts 2: no more tries.
  expectHas(plugin.Send(get("/ok")).err,
            "not restarted after 3 failures in a row: plugin " + kPlugin);
  EXPECT_FALSE(plugin.Start());  // asked for explicitly, it starts again
  EXPECT_FALSE(plugin.RoundTrip(get("/ok")).err);
}

// The caller gets its deadline error at the deadline and the process is
// kept; with no answer DeadlineGrace later, the host's pump stops it,
// SIGTERM first and SIGKILL for a plugin that ignores SIGTERM.
TEST_F(SupervisionTest, MissedDeadlineStopsTheHungPluginInTheBackgroundWithSigtermOrSigkill) {
  const struct {
    std::string name;
    std::vector<std::string> env;
    std::string fate;
  } cases[] = {
      {"ends on SIGTERM", {}, "stopped by the host: killed by signal SIGTERM (Terminated)"},
      {"ignores SIGTERM",
       {"TEST_PLUGIN_IGNORE_TERM=1"},
       "stopped by the host: killed by signal SIGKILL (Killed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginOptions o = testPlugin();
    o.RequestTimeout = std::chrono::milliseconds(300);
    o.DeadlineGrace = std::chrono::milliseconds(300);
    o.TermGrace = std::chrono::milliseconds(300);
    o.Environment = c.env;
    Plugin plugin(o);
    ASSERT_FALSE(plugin.Start());
    const pid_t pid = plugin.Pid();
    base::Error err;
    const auto took = timed([&] { err = plugin.RoundTrip(get("/hang")).err; });
    EXPECT_EQ(err.message(), "plugin " + kPlugin + ": no answer to GET /hang within 300 ms");
    EXPECT_EQ(err.kind(), base::ErrorKind::kDeadline);
    EXPECT_GE(took.count(), 300);
    EXPECT_LT(took.count(), 300 + 5000);
    EXPECT_EQ(plugin.Pid(), pid);
    // Nothing waits for the stop; each Pump takes it a step further.
    const Clock::time_point until = Clock::now() + std::chrono::seconds(20);
    while (plugin.Pid() != -1 && Clock::now() < until) {
      plugin.Pump();
      ::usleep(10'000);
    }
    EXPECT_TRUE(noChildren());
    EXPECT_EQ(plugin.Send(get("/ok")).err.message(),
              "not restarted (restart policy: never): plugin " + kPlugin +
                  ": no answer to GET /hang within 300 ms, nor in the 300 ms grace after its "
                  "deadline; " +
                  c.fate + "\nlast standard error lines:\n  test_plugin: hanging");
  }
}

TEST_F(SupervisionTest, AnswersThatCameBeforeTheDeadlineAreTakenAfterIt) {
  PluginOptions o = testPlugin();
  o.RequestTimeout = std::chrono::milliseconds(400);
  Plugin plugin(o);
  ASSERT_FALSE(plugin.Start());
  ASSERT_FALSE(plugin.RoundTrip(get("/ok")).err);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(plugin.Send(get("/ok")).err);
  plugin.Pump();  // the requests go out
  // Waiting longer than the deadline between Send and Receive is no fault of
  // the plugin's as long as its answers came in time.
  ::usleep(500'000);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(plugin.Receive().err);
}

// The classic two-pipe deadlock: the plugin writes standard error faster
// than anyone reads it while the host is still writing a large body. With
// both pipes served by one poll loop, neither side ever waits for good.
TEST_F(SupervisionTest, FloodOfStandardErrorWhileSending8MiBDoesNotDeadlock) {
  const std::string body(8 << 20, 'b');
  std::vector<std::string> lines;
  PluginOptions o = testPlugin(&lines);
  o.Environment = {"TEST_PLUGIN_STDERR_BYTES=1048576"};  // before it reads anything
  Plugin plugin(o);
  ASSERT_FALSE(plugin.Start());
  Request r = get("/flood");
  r.Method = "POST";
  r.Body = body;
  auto [res, err] = plugin.RoundTrip(r);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Body.substr(0, res.Body.find(' ')), std::to_string(body.size()));
  // Most of it was drained while the body went out: 1 MiB before the
  // request and as much again as the body, less the last piece.
  EXPECT_GE(lines.size(), ((8u << 20) - (64u << 10)) / 80);
  EXPECT_EQ(plugin.Stop(), ExitStatus{});
  EXPECT_GE(lines.size(), ((9u << 20) - (64u << 10)) / 80);
  EXPECT_EQ(lines.back(), "flood: " + std::string(72, 'x'));
}

TEST_F(SupervisionTest, AnswerBeforeTheBodyIsReadArrivesWhileTheHostStillWrites) {
  PluginOptions o = testPlugin();
  Plugin plugin(o);
  ASSERT_FALSE(plugin.Start());
  Request r = get("/early");
  r.Method = "POST";
  r.Body = std::string(8 << 20, 'e');  // far more than the pipe holds
  auto [res, err] = plugin.RoundTrip(r);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Body, "early");
  // The plugin then exits: the rest of the body meets a closed pipe, which
  // must not raise SIGPIPE in the host (this test would die of it).
  EXPECT_EQ(plugin.WaitExit(std::chrono::seconds(10)).value, ExitStatus{});
  EXPECT_FALSE(plugin.RoundTrip(get("/ok")).err);  // a clean exit: a new process answers
}

TEST_F(SupervisionTest, GarbageInsteadOfAnAnswerIsAFramingErrorWithoutHanging) {
  const struct {
    std::string kind, want;
  } cases[] = {
      {"text", R"(not an HTTP/1.0 or 1.1 response: "this is no answer\n")"},
      {"no-newline", R"(not an HTTP/1.0 or 1.1 response: "garbage")"},
      {"bad-header", R"(malformed header line "X-Bad\x01: 1")"},
      {"bad-length", R"(invalid Content-Length "1x")"},
      {"endless-header", "response header block larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Plugin plugin(testPlugin());
    ASSERT_FALSE(plugin.Start());
    const base::Error err = plugin.RoundTrip(get("/garbage/" + c.kind)).err;
    expectHas(err, "plugin " + kPlugin + ": malformed answer to GET /garbage/" + c.kind + ": ");
    expectHas(err, c.want);
    EXPECT_TRUE(noChildren());
  }
}

TEST_F(SupervisionTest, ClosedOutputFailsTheRequestAndThePluginIsStopped) {
  Plugin plugin(testPlugin());
  ASSERT_FALSE(plugin.Start());
  const base::Error err = plugin.RoundTrip(get("/close-output")).err;
  // Once its input is closed the plugin ends by itself.
  EXPECT_EQ(err.message(), "plugin " + kPlugin +
                               ": no answer to GET /close-output: its output ended; exited with "
                               "status 0\nlast standard error lines:\n"
                               "  test_plugin: closed my output");
  EXPECT_TRUE(noChildren());
}

TEST_F(SupervisionTest, StopClosesInputThenEscalates) {
  const struct {
    std::string name, target;
    std::vector<std::string> env;
    int signal;
    std::chrono::milliseconds atLeast;
  } cases[] = {
      {"ends at the end of its input", "/ok", {}, 0, std::chrono::milliseconds(0)},
      {"busy until the end of its input", "/after-input-end", {}, 0, std::chrono::milliseconds(0)},
      {"busy, ends on SIGTERM", "/hang", {}, SIGTERM, std::chrono::milliseconds(200)},
      {"busy, ignores SIGTERM",
       "/hang",
       {"TEST_PLUGIN_IGNORE_TERM=1"},
       SIGKILL,
       std::chrono::milliseconds(400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    PluginOptions o = testPlugin(&lines);
    o.StopGrace = std::chrono::milliseconds(200);
    o.TermGrace = std::chrono::milliseconds(200);
    o.Environment = c.env;
    Plugin plugin(o);
    ASSERT_FALSE(plugin.Start());
    ASSERT_FALSE(plugin.Send(get(c.target)).err);
    if (c.target == "/ok") {
      ASSERT_FALSE(plugin.Receive().err);
    } else {
      // Wait until the plugin is busy with the request.
      while (lines.empty()) plugin.Pump();
    }
    ExitStatus status;
    const auto took = timed([&] { status = plugin.Stop(); });
    EXPECT_EQ(status.Signal, c.signal);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took.count(), c.atLeast.count() + 5000);  // generous: the machine may be busy
    EXPECT_TRUE(noChildren());
    if (c.target != "/ok") {
      EXPECT_EQ(plugin.Receive().err.message(), "stopped by the host");
    }
  }
}

TEST_F(SupervisionTest, WaitExitReportsAnEndFromOutside) {
  Plugin plugin(testPlugin());
  ASSERT_FALSE(plugin.Start());
  ASSERT_FALSE(plugin.RoundTrip(get("/ok")).err);
  EXPECT_EQ(plugin.WaitExit(std::chrono::milliseconds(100)).err.message(),
            "plugin still running after 100 ms");
  ASSERT_EQ(::kill(plugin.Pid(), SIGTERM), 0);
  auto [status, err] = plugin.WaitExit(std::chrono::seconds(10));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(status.Signal, SIGTERM);
  EXPECT_EQ(status.Describe(), "killed by signal SIGTERM (Terminated)");
  EXPECT_TRUE(noChildren());
}

TEST_F(SupervisionTest, DestroyingThePluginReapsIt) {
  pid_t pid = -1;
  {
    PluginOptions o = testPlugin();
    o.Environment = {"TEST_PLUGIN_IGNORE_TERM=1"};
    o.StopGrace = std::chrono::milliseconds(50);
    o.TermGrace = std::chrono::milliseconds(50);
    Plugin plugin(o);
    ASSERT_FALSE(plugin.Start());
    pid = plugin.Pid();
    ASSERT_FALSE(plugin.Send(get("/hang")).err);
  }
  EXPECT_NE(pid, -1);
  EXPECT_TRUE(noChildren());
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(ExitStatus, Describe) {
  const struct {
    ExitStatus status;
    std::string want;
  } cases[] = {
      {{0, 0}, "exited with status 0"},
      {{1, 0}, "exited with status 1"},
      {{2, 0}, "exited with status 2 (it ended its stream: a request could not be framed)"},
      {{3, 0}, "exited with status 3 (stopping, its shutdown grace ran out)"},
      {{0, SIGSEGV}, "killed by signal SIGSEGV (Segmentation fault)"},
      {{0, SIGKILL}, "killed by signal SIGKILL (Killed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.status.Describe(), c.want);
    EXPECT_EQ(c.status.Success(), c.status.Code == 0 && c.status.Signal == 0);
  }
}

}  // namespace
}  // namespace host
