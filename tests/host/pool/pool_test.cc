// PluginPool: load spread over the processes, restarts with their index,
// deadlines, cancels and the stop, from several threads at once.
#include "vesh/host/pool.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/host_fixture.h"
#include "vesh/base/posix.h"

namespace host {
namespace {

using namespace hosttest;

PoolOptions pool(int processes) {
  PoolOptions o;
  o.Plugin = testPlugin();
  o.Processes = processes;
  return o;
}

// The pid in "slept 30 in 1234".
pid_t servedBy(const Response& res) {
  const std::size_t at = res.Body.rfind(' ');
  return at == std::string::npos ? -1 : std::stoi(res.Body.substr(at + 1));
}

class PoolTest : public HostTest {};

TEST_F(PoolTest, SpreadsConcurrentCallersOverEveryProcess) {
  constexpr int kProcesses = 4;
  constexpr int kCallers = 8;
  constexpr int kCalls = 4;
  PluginPool p(pool(kProcesses));
  ASSERT_FALSE(p.Start());
  const std::vector<pid_t> pids = p.Pids();

  std::atomic<bool> done{false};
  std::size_t peak = 0;
  std::thread sampler([&] {
    while (!done) {
      const std::vector<std::size_t> n = p.InFlight();
      peak = std::max(peak, *std::max_element(n.begin(), n.end()));
      std::this_thread::sleep_for(1ms);
    }
  });
  std::mutex m;
  std::map<pid_t, int> served;
  std::vector<std::string> failures;
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kCalls; ++i) {
        Request req = get("/sleep/30?pid");
        const std::string id = "caller-" + std::to_string(c) + "-" + std::to_string(i);
        req.Headers = {{"X-Request-Id", id}};
        auto [res, err] = p.RoundTrip(req);
        const std::lock_guard lock(m);
        if (err || res.RequestId != id || res.Status != 200) {
          failures.push_back(id + ": " + err.message() + " " + res.RequestId);
        } else {
          ++served[servedBy(res)];
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  done = true;
  sampler.join();

  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(served.size(), static_cast<std::size_t>(kProcesses));
  for (pid_t pid : pids) EXPECT_GT(served[pid], 0) << "process " << pid << " got no request";
  // 8 callers with one request each over 4 processes: a process never
  // holds more than 2 while another has fewer.
  EXPECT_LE(peak, static_cast<std::size_t>(kCallers / kProcesses));
  EXPECT_GE(peak, 1U);
  const std::vector<std::size_t> after = p.InFlight();
  EXPECT_EQ(std::count(after.begin(), after.end(), 0U), kProcesses);
  EXPECT_EQ(p.Restarts(), 0);
}

TEST_F(PoolTest, OneThreadPipelinesAndReceivesInAnyOrder) {
  PluginPool p(pool(3));
  ASSERT_FALSE(p.Start());
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    auto [id, err] = p.Send(get("/sleep/" + std::to_string(10 * (6 - i)) + "?pid"));
    ASSERT_FALSE(err) << err.message();
    ids.push_back(id);
  }
  // The last one first, by id; then the rest in the order sent.
  auto [last, lastErr] = p.Receive(ids.back());
  ASSERT_FALSE(lastErr) << lastErr.message();
  EXPECT_EQ(last.RequestId, ids.back());
  for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
    SCOPED_TRACE(i);
    auto [res, err] = p.Receive();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(res.RequestId, ids[i]);
    EXPECT_EQ(res.Body.rfind("slept " + std::to_string(10 * (6 - i)) + " in ", 0), 0U);
  }
  EXPECT_EQ(p.Receive().err.message(), "no request in flight");
  EXPECT_EQ(p.Receive(ids[0]).err.message(), "no request " + ids[0] + " in flight");
  Request dup = get("/sleep/50");
  dup.Headers = {{"X-Request-Id", "same"}};
  ASSERT_FALSE(p.Send(dup).err);
  EXPECT_NE(p.Send(dup).err.message().find("in flight already"), std::string::npos);
  Request streamed = get("/ok");
  streamed.StreamAnswer = true;
  EXPECT_TRUE(p.Send(streamed).err);
  EXPECT_FALSE(p.Receive("same").err);
}

// Whether `pid` has died: a zombie its parent has not reaped yet, or gone.
// SIGKILL takes effect some time after kill() returns.
bool dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() &&
         (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

TEST_F(PoolTest, RestartsAKilledProcessAndReportsItsIndex) {
  PoolOptions o = pool(2);
  o.Plugin.Restart.Restart = RestartPolicy::When::kOnFailure;
  o.Plugin.Restart.FirstDelay = 10ms;
  std::mutex m;
  std::vector<std::pair<int, RestartReport>> reports;
  o.OnRestart = [&](int index, const RestartReport& r) {
    const std::lock_guard lock(m);
    reports.emplace_back(index, r);
  };
  PluginPool p(o);
  ASSERT_FALSE(p.Start());
  const std::vector<pid_t> before = p.Pids();
  ASSERT_EQ(::kill(before[1], SIGKILL), 0);
  // A request that reaches the process before it is dead fails with it.
  for (int i = 0; i < 2000 && !dead(before[1]); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(dead(before[1]));
  // Both processes are idle: calls in turn reach the dead one, which is
  // replaced before the request goes to it.
  for (int i = 0; i < 4; ++i) {
    auto [res, err] = p.RoundTrip(get("/ok"));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(res.Status, 200);
  }
  const std::vector<pid_t> after = p.Pids();
  EXPECT_EQ(after[0], before[0]);
  EXPECT_NE(after[1], before[1]);
  EXPECT_EQ(p.Restarts(), 1);
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_EQ(reports[0].first, 1);
  EXPECT_TRUE(reports[0].second.AfterFailure);
  EXPECT_EQ(reports[0].second.OldPid, before[1]);
  EXPECT_EQ(reports[0].second.NewPid, after[1]);
  EXPECT_EQ(reports[0].second.Count, 1);
  EXPECT_NE(reports[0].second.Cause.find("SIGKILL"), std::string::npos) << reports[0].second.Cause;
}

// A caller whose request misses its deadline, or is cancelled, hears of it
// at once while other callers go on through the other process.
TEST_F(PoolTest, DeadlinesAndCancelsReachTheWaitingCaller) {
  const struct {
    std::string name;
    bool cancel = false;
    std::chrono::milliseconds timeout{0};
  } cases[] = {
      {"deadline", false, 50ms},
      {"cancel", true, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoolOptions o = pool(2);
    o.Plugin.AssumeCancel = true;
    PluginPool p(o);
    ASSERT_FALSE(p.Start());
    Request slow = get("/sleep/400");
    slow.Headers = {{"X-Request-Id", "slow"}};
    slow.Timeout = c.timeout;
    base::Result<Response> got;
    std::thread owner([&] { got = p.RoundTrip(slow); });
    // Bounded: the owner is waiting in its process once it is in flight.
    for (int i = 0; i < 2000 && p.InFlight() == std::vector<std::size_t>{0, 0}; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    if (c.cancel) {
      EXPECT_FALSE(p.Cancel("unknown"));
      EXPECT_TRUE(p.Cancel("slow"));
    }
    for (int i = 0; i < 3; ++i) {
      auto [res, err] = p.RoundTrip(get("/ok"));
      EXPECT_FALSE(err) << err.message();
    }
    owner.join();
    if (c.cancel) {
      ASSERT_FALSE(got.err) << got.err.message();
      EXPECT_TRUE(got.value.Cancelled);
      EXPECT_EQ(got.value.Status, 499);
      EXPECT_FALSE(p.Cancel("slow")) << "received already";
    } else {
      EXPECT_EQ(got.err.kind(), base::ErrorKind::kDeadline) << got.err.message();
    }
    // The late answer is dropped; the process serves on.
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(p.RoundTrip(get("/ok")).err);
    EXPECT_EQ(p.Restarts(), 0);
  }
}

TEST_F(PoolTest, StopEndsEveryProcessAndTheirWaitingCallers) {
  PoolOptions o = pool(3);
  // Long enough for an idle process to leave at the end of its input on a
  // loaded machine (or under a sanitizer); the busy one is then terminated.
  o.Plugin.StopGrace = 1500ms;
  PluginPool p(o);
  ASSERT_FALSE(p.Start());
  base::Result<Response> got;
  std::thread owner([&] { got = p.RoundTrip(get("/sleep/10000")); });
  for (int i = 0; i < 2000; ++i) {
    const auto n = p.InFlight();
    if (std::count(n.begin(), n.end(), 0U) < 3) break;
    std::this_thread::sleep_for(1ms);
  }
  const std::vector<ExitStatus> ended = p.Stop();
  owner.join();
  EXPECT_NE(got.err.message().find("stopped by the host"), std::string::npos) << got.err.message();
  EXPECT_EQ(ended.size(), 3U);
  EXPECT_EQ(
      std::count_if(ended.begin(), ended.end(), [](const ExitStatus& s) { return s.Success(); }), 2)
      << "the idle ones exit at the end of their input, the busy one by SIGTERM";
  EXPECT_EQ(p.Pids(), std::vector<pid_t>(3, -1));
  EXPECT_NE(p.Send(get("/ok")).err.message().find("not started"), std::string::npos);
}

// The host's own interrupt descriptor ends a wait (the request stays in
// flight), unlike the wake-ups the pool's threads give each other.
TEST_F(PoolTest, HostInterruptEndsTheWaitAndKeepsTheRequest) {
  base::Pipe interrupt = base::MakePipe().value;
  PoolOptions o = pool(2);
  o.Plugin.InterruptFd = interrupt.read.get();
  PluginPool p(o);
  ASSERT_FALSE(p.Start());
  auto [id, err] = p.Send(get("/sleep/100"));
  ASSERT_FALSE(err);
  ASSERT_EQ(::write(interrupt.write.get(), "x", 1), 1);
  EXPECT_EQ(p.Receive(id).err.kind(), base::ErrorKind::kInterrupted);
  char byte = 0;
  ASSERT_EQ(::read(interrupt.read.get(), &byte, 1), 1);
  auto [res, again] = p.Receive(id);
  ASSERT_FALSE(again) << again.message();
  EXPECT_EQ(res.Body, "slept 100");
}

TEST_F(PoolTest, StartFailureNamesTheProcessAndLeavesNoneRunning) {
  PoolOptions o = pool(2);
  o.Plugin.Executable = "/nonexistent/plugin";
  PluginPool p(o);
  const base::Error err = p.Start();
  EXPECT_EQ(err.message().rfind("process 1 of 2: start plugin /nonexistent/plugin: ", 0), 0U)
      << err.message();
  EXPECT_EQ(p.Pids(), std::vector<pid_t>(2, -1));
  EXPECT_NE(p.Send(get("/ok")).err.message().find("not started"), std::string::npos);
}

}  // namespace
}  // namespace host
