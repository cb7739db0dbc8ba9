// Starting a plugin and talking to it: arguments, environment and working
// folder, pipelined requests, the framings a plugin may answer with, body
// streams, bounds and standard error.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/host_fixture.h"
#include "support/streams.h"
#include "support/temp_dir.h"
#include "vesh/base/stream.h"
#include "vesh/host/host.h"

namespace host {
namespace {

using ::testing::HasSubstr;

using namespace hosttest;
using testsupport::TempDir;

class PluginTest : public HostTest {};

std::string bodyOf(Plugin& plugin, std::string target) {
  auto [res, err] = plugin.RoundTrip(get(std::move(target)));
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(res.Status, 200) << res.Body;
  return res.Body;
}

TEST_F(PluginTest, PassesArgumentsAsTheHostAgentDoes) {
  const struct {
    std::string config, log, want;
  } cases[] = {
      {"cfg.json", "plugin.log", "cfg.json|plugin.log"},
      {"cfg.json", "", "cfg.json|"},
      {"", "plugin.log", "|plugin.log"},  // an empty argument 1 still holds its place
      {"", "", "|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    PluginOptions o = testPlugin();
    o.ConfigPath = c.config;
    o.LogPath = c.log;
    Plugin plugin(o);
    ASSERT_FALSE(plugin.Start());
    EXPECT_EQ(bodyOf(plugin, "/args"), c.want);
  }
}

TEST_F(PluginTest, SetsEnvironmentAndWorkingFolder) {
  TempDir dir;
  PluginOptions o = testPlugin();
  o.Environment = {"VP_JV_MAX_FILE_SIZE=7", "HOME=/nowhere", "EMPTY="};
  o.WorkingDirectory = dir.path().string();
  // A relative program path names the program from the host's folder, not
  // from the plugin's.
  o.Executable = std::filesystem::relative(TEST_PLUGIN).string();
  if (o.Executable.find('/') == std::string::npos) o.Executable = "./" + o.Executable;
  ASSERT_NE(o.Executable.front(), '/');
  Plugin plugin(o);
  ASSERT_FALSE(plugin.Start());
  EXPECT_EQ(bodyOf(plugin, "/env/VP_JV_MAX_FILE_SIZE"), "7");
  EXPECT_EQ(bodyOf(plugin, "/env/HOME"), "/nowhere");
  EXPECT_EQ(bodyOf(plugin, "/env/EMPTY"), "");
  EXPECT_EQ(bodyOf(plugin, "/env/PATH"), std::getenv("PATH"));  // inherited
  EXPECT_EQ(bodyOf(plugin, "/cwd"), std::filesystem::canonical(dir.path()).string());

  o.InheritEnvironment = false;
  Plugin bare(o);
  ASSERT_FALSE(bare.Start());
  EXPECT_EQ(bodyOf(bare, "/env/PATH"), "(unset)");
  EXPECT_EQ(bodyOf(bare, "/env/HOME"), "/nowhere");
}

TEST_F(PluginTest, StartFailsClearlyWhenTheProgramCannotRun) {
  TempDir dir;
  dir.write("not-executable", "#!/bin/sh\n");
  ::chmod(dir.file("not-executable").c_str(), 0644);
  const struct {
    std::string name, program, folder;
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {"missing", dir.file("missing"), "", {}, ": No such file or directory"},
      {"not executable", dir.file("not-executable"), "", {}, ": Permission denied"},
      {"a folder", dir.path().string(), "", {}, ": Permission denied"},
      {"not in PATH", "no-such-plugin-anywhere", "", {}, ": No such file or directory"},
      {"missing working folder", TEST_PLUGIN, dir.file("gone"), {}, ": No such file or directory"},
      {"bad environment entry",
       TEST_PLUGIN,
       "",
       {"NO_VALUE"},
       "environment entry is not NAME=value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginOptions o = testPlugin();
    o.Executable = c.program;
    o.WorkingDirectory = c.folder;
    o.Environment = c.env;
    Plugin plugin(o);
    const base::Error err = plugin.Start();
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr(c.want));
    EXPECT_EQ(plugin.Pid(), -1);
    EXPECT_TRUE(noChildren());
    // No restart was asked for: later requests say why there is no plugin.
    auto [id, sendErr] = plugin.Send(get("/ok"));
    EXPECT_EQ(sendErr.message(), "not restarted (restart policy: never): " + err.message());
  }
}

TEST_F(PluginTest, PipelinedAnswersComeInOrderWithTheirIds) {
  Plugin plugin(testPlugin());
  ASSERT_FALSE(plugin.Start());
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    Request r = get("/env/N" + std::to_string(i % 3));
    if (i % 7 == 0) r.Headers.push_back({"X-Request-Id", "mine-" + std::to_string(i)});
    auto [id, err] = plugin.Send(r);
    ASSERT_FALSE(err) << err.message();
    if (i % 7 == 0) {
      EXPECT_EQ(id, "mine-" + std::to_string(i));
    }
    ids.push_back(id);
  }
  EXPECT_EQ(plugin.InFlight(), 200u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto [res, err] = plugin.Receive();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(res.RequestId, ids[i]);
    EXPECT_EQ(res.Header("X-Request-Id"), ids[i]);
  }
  EXPECT_EQ(plugin.InFlight(), 0u);
  EXPECT_EQ(plugin.Receive().err.message(), "no request in flight");
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());  // all different
}

TEST_F(PluginTest, EnvironmentValuesComeBackPipelined) {
  PluginOptions o = testPlugin();
  o.Environment = {"N0=zero", "N1=one", "N2=two"};
  Plugin plugin(o);
  ASSERT_FALSE(plugin.Start());
  for (int i = 0; i < 30; ++i) ASSERT_FALSE(plugin.Send(get("/env/N" + std::to_string(i % 3))).err);
  for (int i = 0; i < 30; ++i) {
    auto [res, err] = plugin.Receive();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(res.Body, i % 3 == 0 ? "zero" : i % 3 == 1 ? "one" : "two");
  }
}

// A plugin on the plain response writer answers without a length: the body
// runs to the end of its output. The host closes the plugin's input so that
// the plugin ends, and starts a new process for the next request; that is
// no failure, so no restart policy is needed.
TEST_F(PluginTest, AnswerWithoutLengthEndsTheProcessAndTheNextRequestStartsAnother) {
  Plugin plugin(testPlugin());
  ASSERT_FALSE(plugin.Start());
  const pid_t first = plugin.Pid();
  auto [res, err] = plugin.RoundTrip(get("/plain"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Body, "/plain");
  EXPECT_TRUE(res.LastOnStream);
  EXPECT_EQ(res.Header("Connection"), "close");

  const std::string again = bodyOf(plugin, "/ok");
  EXPECT_NE(plugin.Pid(), first);
  EXPECT_EQ(again, "alive " + std::to_string(plugin.Pid()));
  ASSERT_TRUE(plugin.LastExit());
  EXPECT_EQ(*plugin.LastExit(), ExitStatus{});  // the first one ended cleanly
}

// Until a plugin has framed an answer by its length, the host holds each
// request back until the answer before it is in: an answer that runs to the
// end of the stream would swallow the answers sent behind it.
TEST_F(PluginTest, RequestsQueuedBehindAClosingAnswerFailWithoutBeingSwallowed) {
  Plugin plugin(testPlugin());
  ASSERT_FALSE(plugin.Start());
  ASSERT_FALSE(plugin.Send(get("/plain")).err);
  ASSERT_FALSE(plugin.Send(get("/ok")).err);
  auto [plain, plainErr] = plugin.Receive();
  EXPECT_FALSE(plainErr) << plainErr.message();
  EXPECT_EQ(plain.Body, "/plain");
  auto [lost, lostErr] = plugin.Receive();
  EXPECT_EQ(lostErr.message(),
            "plugin " + std::string(TEST_PLUGIN) +
                ": no answer: it ends its output after the answer to GET /plain");
  EXPECT_FALSE(plugin.RoundTrip(get("/ok")).err);  // a new process takes over
}

TEST_F(PluginTest, InterimAnswersArriveWithTheFinalOne) {
  Plugin plugin(testPlugin());
  ASSERT_FALSE(plugin.Start());
  auto [res, err] = plugin.RoundTrip(get("/interim"));
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(res.Interims.size(), 1u);
  EXPECT_EQ(res.Interims[0].Status, 100);
  EXPECT_EQ(res.Interims[0].Reason, "Continue");
  EXPECT_EQ(res.Body, "after interim");
  EXPECT_EQ(bodyOf(plugin, "/ok").substr(0, 6), "alive ");  // the stream is still in step
}

TEST_F(PluginTest, AnswerWithTheIdOfAnotherRequestInFlightIsAFailure) {
  Plugin plugin(testPlugin());
  ASSERT_FALSE(plugin.Start());
  ASSERT_FALSE(plugin.RoundTrip(get("/ok")).err);
  Request first = get("/wrong-id");
  first.Headers = {{"X-Request-Id", "one"}, {"X-Answer-As", "two"}};
  Request second = get("/ok");
  second.Headers = {{"X-Request-Id", "two"}};
  ASSERT_FALSE(plugin.Send(first).err);
  ASSERT_FALSE(plugin.Send(second).err);
  const base::Error err = plugin.Receive().err;
  ASSERT_TRUE(err);
  EXPECT_THAT(
      err.message(),
      HasSubstr(R"(answer to GET /wrong-id carries the X-Request-Id "two" of GET /ok; stopped)"))
      << err.message();
  EXPECT_EQ(plugin.Receive().err, err);
  EXPECT_EQ(plugin.Pid(), -1);
  EXPECT_TRUE(noChildren());
}

// A plugin that could not read a request answers it under an id of its own;
// that proves no disorder, and the answer is the request's.
TEST_F(PluginTest, AnswerWithAForeignIdIsTakenInOrder) {
  Plugin plugin(testPlugin());
  ASSERT_FALSE(plugin.Start());
  Request r = get("/wrong-id");
  r.Headers = {{"X-Answer-As", "made-up"}};
  auto [id, sendErr] = plugin.Send(r);
  ASSERT_FALSE(sendErr);
  auto [res, err] = plugin.Receive();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.RequestId, id);
  EXPECT_EQ(res.Header("X-Request-Id"), "made-up");
}

std::string fnv1a(std::string_view bytes) {
  std::uint64_t hash = 1469598103934665603ull;
  for (char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

TEST_F(PluginTest, BodyStreamsGoOutChunkedAsThePluginTakesThem) {
  std::string body;
  for (int i = 0; body.size() < 300'000; ++i) body += std::to_string(i) + ",";
  // Pieces of 1000 bytes: many chunks, each read only when the pipe has room.
  auto source =
      std::make_shared<testsupport::ScriptedSource>(testsupport::ScriptedSource::Bytes(body, 1000));
  Plugin plugin(testPlugin());
  ASSERT_FALSE(plugin.Start());
  auto [res, err] = plugin.RoundTrip({"POST", "/flood", {}, "", source});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Body, std::to_string(body.size()) + " " + fnv1a(body));
  EXPECT_GT(source->reads(), 300);
}

TEST_F(PluginTest, FailingBodyStreamStopsThePluginWithTheStreamsError) {
  auto source = std::make_shared<testsupport::ScriptedSource>(
      std::vector<testsupport::ScriptedSource::Step>{{"part", {}}, {"", base::Error("disk gone")}});
  Plugin plugin(testPlugin());
  ASSERT_FALSE(plugin.Start());
  auto [res, err] = plugin.RoundTrip({"PUT", "/flood", {}, "", source});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(),
              HasSubstr("request body for PUT /flood failed: disk gone; stopped by the host"))
      << err.message();
  EXPECT_TRUE(noChildren());
}

TEST_F(PluginTest, RequestThatCannotBeEncodedIsRefusedAndNothingIsSent) {
  Plugin plugin(testPlugin());
  ASSERT_FALSE(plugin.Start());
  Request r = get("/ok");
  r.Headers.push_back({"X-Smuggled", "a\r\nContent-Length: 5"});
  EXPECT_THAT(plugin.Send(r).err.message(), HasSubstr("invalid value for header X-Smuggled"));
  EXPECT_EQ(plugin.InFlight(), 0u);
  EXPECT_EQ(bodyOf(plugin, "/ok").substr(0, 6), "alive ");
}

TEST_F(PluginTest, AnswerPastTheBodyBoundFailsAloneAndTheProcessGoesOn) {
  PluginOptions o = testPlugin();
  o.Limits.MaxBodyBytes = 8;  // "alive <pid>" is longer
  Plugin plugin(o);
  ASSERT_FALSE(plugin.Start());
  const pid_t pid = plugin.Pid();
  ASSERT_FALSE(plugin.Send(get("/ok")).err);
  ASSERT_FALSE(plugin.Send(get("/env/X")).err);
  auto [big, bigErr] = plugin.Receive();
  EXPECT_EQ(bigErr.kind(), base::ErrorKind::kTooLarge);
  EXPECT_EQ(big.Status, 200);
  auto [small, smallErr] = plugin.Receive();
  EXPECT_FALSE(smallErr) << smallErr.message();
  EXPECT_EQ(small.Body, "(unset)");
  EXPECT_EQ(plugin.Pid(), pid);
}

#ifdef ECHO_PLUGIN
// The host reuses the memory of requests it has written and reserves answer
// bodies by their length: bodies that shrink and grow from call to call,
// one at a time and pipelined, each come back whole and as they were sent,
// with nothing of an earlier, longer one left over.
TEST_F(PluginTest, BodiesOfChangingSizesComeBackExactly) {
  PluginOptions o;
  o.Executable = ECHO_PLUGIN;
  o.ConfigPath = ECHO_CONFIG;
  Plugin plugin(o);
  ASSERT_FALSE(plugin.Start());
  const std::size_t sizes[] = {300'000, 5, 70'000, 0, 3 << 20, 16, 65'536, 1};
  std::vector<Request> requests;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::string body(sizes[i], static_cast<char>('a' + i));
    if (!body.empty()) body.back() = '.';
    requests.push_back({"POST", "/echo/" + std::to_string(i), {}, std::move(body), nullptr});
  }
  for (int round = 0; round < 2; ++round) {
    for (const Request& r : requests) {
      SCOPED_TRACE(r.Target + " one at a time, size " + std::to_string(r.Body.size()));
      auto [res, err] = plugin.RoundTrip(r);
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(res.Status, 200);
      EXPECT_TRUE(res.Body == r.Body) << res.Body.size() << " bytes";
    }
    for (const Request& r : requests) ASSERT_FALSE(plugin.Send(r).err);
    for (const Request& r : requests) {
      SCOPED_TRACE(r.Target + " pipelined, size " + std::to_string(r.Body.size()));
      auto [res, err] = plugin.Receive();
      ASSERT_FALSE(err) << err.message();
      EXPECT_TRUE(res.Body == r.Body) << res.Body.size() << " bytes";
    }
  }
}
#endif

TEST_F(PluginTest, StandardErrorArrivesLineByLineAndTheTailIsBounded) {
  std::vector<std::string> lines;
  PluginOptions o = testPlugin(&lines);
  o.Environment = {"TEST_PLUGIN_STDERR_BYTES=8000"};  // 100 lines of 80 bytes
  o.StderrTailLines = 3;
  Plugin plugin(o);
  ASSERT_FALSE(plugin.Start());
  ASSERT_FALSE(plugin.RoundTrip(get("/ok")).err);
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.front(), "flood: " + std::string(72, 'x'));  // no line end
  EXPECT_EQ(plugin.StderrTail(), std::vector<std::string>(3, lines.back()));

  lines.clear();
  o.MaxStderrLine = 30;  // 79 bytes a line: pieces of 30, 30 and 19
  Plugin cut(o);
  ASSERT_FALSE(cut.Start());
  ASSERT_FALSE(cut.RoundTrip(get("/ok")).err);
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_EQ(lines[0], "flood: " + std::string(23, 'x'));
  EXPECT_EQ(lines[1], std::string(30, 'x'));
  EXPECT_EQ(lines[2], std::string(19, 'x'));
}

TEST_F(PluginTest, SendNeedsAStartedPlugin) {
  Plugin plugin(testPlugin());
  const std::string notStarted = "plugin " + std::string(TEST_PLUGIN) + " is not started";
  EXPECT_EQ(plugin.Send(get("/ok")).err.message(), notStarted);
  ASSERT_FALSE(plugin.Start());
  ASSERT_FALSE(plugin.RoundTrip(get("/ok")).err);
  EXPECT_EQ(plugin.Stop(), ExitStatus{});  // ends at the end of its input
  EXPECT_EQ(plugin.Send(get("/ok")).err.message(), notStarted);
  EXPECT_FALSE(plugin.Start());
  EXPECT_FALSE(plugin.RoundTrip(get("/ok")).err);
}

}  // namespace
}  // namespace host
