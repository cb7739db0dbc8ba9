// The echo plugin driven through the host library, as a host agent drives
// it: pipelined requests, the error form, stray prints kept off the
// protocol stream, the limits, and the stop on SIGTERM.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vesh/host/host.h"

namespace {

using ::testing::HasSubstr;

using namespace std::chrono_literals;

class EchoPlugin : public testing::Test {
 protected:
  EchoPlugin() {
    host::PluginOptions o;
    o.Executable = ECHO_PLUGIN;
    o.ConfigPath = ECHO_CONFIG;
    o.RequestTimeout = 20s;
    o.OnStderrLine = [this](std::string_view line) { stderr_ += std::string(line) + "\n"; };
    plugin_ = std::make_unique<host::Plugin>(o);
  }
  void SetUp() override { ASSERT_FALSE(plugin_->Start()); }
  void TearDown() override {
    plugin_.reset();
    int status = 0;
    EXPECT_TRUE(::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD) << "plugin not reaped";
  }

  static host::Request request(std::string method, std::string target, std::string body = "",
                               host::Fields headers = {}) {
    return {std::move(method), std::move(target), std::move(headers), std::move(body), nullptr};
  }
  host::Response receive() {
    auto [res, err] = plugin_->Receive();
    EXPECT_FALSE(err) << err.message();
    return res;
  }

  std::unique_ptr<host::Plugin> plugin_;
  std::string stderr_;
};

TEST_F(EchoPlugin, PipelinedRequestsShareOneStream) {
  const std::string tricky = "hello\r\n\r\nGET / HTTP/1.1\r\n\r\n";  // a request inside a body
  const std::vector<host::Request> batch = {
      request("POST", "/echo/abc", tricky, {{"Content-Type", "text/x-demo"}}),
      request("GET", "/items/42"),
      request("GET", "/noisy"),
      request("GET", "/nothing"),
      request("GET", "/fail"),
      request("GET", "/health"),
      request("GET", "/version"),
      request("POST", "/echo/x", "", {{"X-Request-Id", "client-7"}}),
  };
  ASSERT_FALSE(plugin_->RoundTrip(request("GET", "/health")).err);  // from here on pipelined
  for (const host::Request& r : batch) ASSERT_FALSE(plugin_->Send(r).err);
  std::vector<host::Response> a;
  for (std::size_t i = 0; i < batch.size(); ++i) a.push_back(receive());
  ASSERT_EQ(a.size(), batch.size());

  EXPECT_EQ(a[0].Status, 200);
  EXPECT_EQ(a[0].Body, tricky);
  EXPECT_EQ(a[0].Header("X-Echo-Id"), "abc");
  EXPECT_EQ(a[0].Header("Content-Type"), "text/x-demo");
  EXPECT_EQ(a[1].Body, R"({"id":42,"name":"item 42"})");
  EXPECT_EQ(a[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(a[2].Body, "quiet");
  EXPECT_EQ(a[3].Status, 404);
  EXPECT_EQ(a[3].Header("Ostrevan-Plugin-Error-Code"), "serve: no route for path /nothing");
  EXPECT_EQ(a[4].Status, 500);
  EXPECT_EQ(a[4].Body, "echo-plugin: asked to fail");
  EXPECT_EQ(a[5].Body, R"({"status":"ok"})");
  EXPECT_EQ(a[6].Status, 200);
  EXPECT_TRUE(a[6].Body.starts_with("{")) << a[6].Body;
  EXPECT_EQ(a[7].Header("X-Request-Id"), "client-7");
  for (const host::Response& r : a) {
    EXPECT_EQ(r.Header("Connection"), "");  // every answer framed by length
    EXPECT_FALSE(r.LastOnStream);
  }

  // Nothing follows the last answer (the host fails on stray output), and
  // the plugin ends cleanly at the end of its input.
  EXPECT_EQ(plugin_->Stop(), host::ExitStatus{});
  for (const char* stray : {"stray printf", "stray std::cout", "stray write(1)"}) {
    EXPECT_THAT(stderr_, HasSubstr(stray)) << stray;
  }
  EXPECT_THAT(stderr_, HasSubstr("Starting ECHO-PLUGIN"));
}

TEST_F(EchoPlugin, RequestWithoutIdGetsAFreshOneEachTime) {
  std::set<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(plugin_->SendRaw("GET /items/1 HTTP/1.1\r\nHost: p\r\n\r\n").err);
    const host::Response r = receive();
    EXPECT_EQ(r.Header("X-Request-Id").size(), 32u);
    ids.emplace(r.Header("X-Request-Id"));
  }
  EXPECT_EQ(ids.size(), 5u);
}

TEST_F(EchoPlugin, LargeBodyGoesThereAndBack) {
  std::string body(8 << 20, '\0');  // the loop's limit, exactly
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  auto [res, err] = plugin_->RoundTrip(request("POST", "/echo/big", body));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Status, 200);
  EXPECT_TRUE(res.Body == body) << "the echoed body differs";
}

TEST_F(EchoPlugin, MalformedRequestGets400AndEndsThePlugin) {
  ASSERT_FALSE(plugin_->SendRaw("GET /items/1 HTTP/1.1\r\n\r\n").err);
  ASSERT_FALSE(plugin_->SendRaw("BROKEN\r\n\r\n").err);
  ASSERT_FALSE(plugin_->SendRaw("GET /items/2 HTTP/1.1\r\n\r\n").err);
  EXPECT_EQ(receive().Status, 200);
  const host::Response bad = receive();
  EXPECT_EQ(bad.Status, 400);
  EXPECT_NE(bad.Header("Ostrevan-Plugin-Error-Code"), "");
  EXPECT_EQ(bad.Header("Connection"), "close");
  auto [lost, err] = plugin_->Receive();
  EXPECT_THAT(err.message(),
              HasSubstr("no answer: it ends its output after the answer to raw request"));
  auto [status, waitErr] = plugin_->WaitExit(std::chrono::seconds(10));
  ASSERT_FALSE(waitErr) << waitErr.message();
  EXPECT_EQ(status.Describe(),
            "exited with status 2 (it ended its stream: a request could not be framed)");
}

TEST_F(EchoPlugin, LimitsAnswerAndEndThePlugin) {
  const struct {
    std::string name;
    host::Request request;
    int status;
  } cases[] = {
      {"header block", request("GET", "/items/1", "", {{"X-Pad", std::string(70000, 'p')}}), 431},
      // Answered from the declared length while the host is still writing
      // the body into a pipe that is no longer read; longer than the drain
      // cap, so the plugin does not read it to go on.
      {"body", request("POST", "/echo/1", std::string(9'000'000, 'b')), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(plugin_->Start());
    auto [res, err] = plugin_->RoundTrip(c.request);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(res.Status, c.status);
    auto [status, exitErr] = plugin_->WaitExit(20s);
    EXPECT_FALSE(exitErr) << exitErr.message();
    EXPECT_EQ(status.Code, 2);  // serve::ExitUnframed: the stream cannot go on
  }
}

TEST_F(EchoPlugin, SigtermStopsAfterTheRequestInHand) {
  auto [res, err] = plugin_->RoundTrip(request("GET", "/items/5"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Body, R"({"id":5,"name":"item 5"})");
  ASSERT_EQ(::kill(plugin_->Pid(), SIGTERM), 0);  // it waits for the next request
  auto [status, exitErr] = plugin_->WaitExit(20s);
  ASSERT_FALSE(exitErr) << exitErr.message();
  EXPECT_EQ(status, host::ExitStatus{});
  EXPECT_THAT(stderr_, HasSubstr("Stopping ECHO-PLUGIN"));
}

}  // namespace
