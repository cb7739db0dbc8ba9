// The handshake at Start: what a plugin reports, what a program that is no
// plugin (or an older one) gets instead, and the checks on name and version.
#include "vesh/host/probe.h"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/host_fixture.h"
#include "support/temp_dir.h"
#include "vesh/host/host.h"

namespace host {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using namespace hosttest;
using testsupport::TempDir;

// Starts child processes as plugins and checks what the handshake at Start makes of them, then
// tests the helpers CompareVersions and ParseHandshake with no process at all. The failing cases
// run shell scripts written by this fixture; the others run test_plugin or, where ECHO_PLUGIN is
// defined, that plugin. A failed start is judged by its error text and by Pid() being -1
// afterwards, a good one by its Report() and by a request served after the probe.
class ProbeTest : public HostTest {
 protected:
  // A shell script as the plugin; it reads the request line first, so that
  // the handshake is out before it does anything else.
  PluginOptions script(std::string_view body) {
    // The name is the same on each call, so a test must be done with one script's Plugin before it
    // asks for the next.
    const std::string path = dir_.file("fake-plugin");
    // The "#!" has to be the first two bytes for the system to run the file. `read` takes one line
    // only; the rest of the request stays in the script's input.
    dir_.write("fake-plugin", "#!/bin/sh\nread line\n" + std::string(body) + "\n");
    ::chmod(path.c_str(), 0755);
    PluginOptions o = testPlugin();
    o.Executable = path;
    o.Probe.Enabled = true;
    // The silence case waits this out in full, and its expected text names "300 ms", so the two
    // change together.
    o.Probe.Timeout = 300ms;
    // A script in `exec sleep 30` does not read its input and so does not leave when that ends;
    // short graces keep the stop after a failed start from slowing the test.
    o.StopGrace = 100ms;
    o.TermGrace = 500ms;
    return o;
  }

  // A fixture member, so the script outlives the Plugins made in the test body.
  TempDir dir_;
};

// In the silence row, for example, the script writes one line to standard error and sleeps; after
// 300 ms Start gives up with kDeadline and appends that line to its message. The two rows ending
// in `cat` stay alive after their answer, so what fails them is the answer and not an exit.
TEST_F(ProbeTest, FailedStartsSayWhatCameInstead) {
  const struct {
    std::string name, script;
    // Parts the message must contain, rather than the whole of it, because the end of the process
    // can differ from run to run.
    std::vector<std::string> want;
    // Only the silence row sets this; the other failures are generic.
    base::ErrorKind kind = base::ErrorKind::kGeneric;
  } cases[] = {
      // Stopped at once: how it ends (its exit, or SIGTERM) is a race.
      {"bytes that are no answer",
       "echo 'fake: unknown request' >&2; printf 'usage: fake-plugin [-h]\\n\\001'; exit 64",
       {R"(: not a plugin: first bytes "usage: fake-plugin [-h]\n\x01"; )",
        "\nlast standard error lines:\n  fake: unknown request"}},
      {"an exit",
       "echo 'fake: config missing' >&2; echo 'fake: giving up' >&2; exit 1",
       {": no answer to the handshake (OPTIONS *): its output ended; exited with status 1",
        "\nlast standard error lines:\n  fake: config missing\n  fake: giving up"}},
      {"silence",
       "echo 'fake: waiting for a licence' >&2; exec sleep 30",
       {": no answer to the handshake (OPTIONS *) within 300 ms\n"
        "last standard error lines:\n  fake: waiting for a licence"},
       base::ErrorKind::kDeadline},
      {"another status",
       "printf 'HTTP/1.1 500 Internal Server Error\\r\\nContent-Length: 0\\r\\n\\r\\n'; cat",
       {": the handshake was answered with status 500"}},
      {"a report that does not read",
       "printf 'HTTP/1.1 200 OK\\r\\nVesh-Protocol: 1\\r\\nContent-Length: 2\\r\\n\\r\\n[]'; cat",
       {": malformed handshake answer: handshake report is no JSON object"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginOptions o = script(c.script);
    Plugin plugin(o);
    const base::Error err = plugin.Start();
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), StartsWith("plugin " + o.Executable + ": "));
    for (const std::string& part : c.want) EXPECT_THAT(err.message(), HasSubstr(part));
    EXPECT_EQ(err.kind(), c.kind);
    EXPECT_EQ(plugin.Pid(), -1);
    // Even the row answered with status 200 leaves no report behind, as its body did not parse.
    EXPECT_FALSE(plugin.Report());
    EXPECT_TRUE(noChildren());
    // After a failed Start the object refuses requests as if Start had not been called.
    EXPECT_THAT(plugin.Send(get("/ok")).err.message(), HasSubstr("is not started"));
  }
}

// test_plugin answers every unknown path 404, as a plugin from before the
// handshake does.
TEST_F(ProbeTest, OlderPluginIsProtocolZeroUnlessMoreIsAsked) {
  PluginOptions o = testPlugin();
  o.Probe.Enabled = true;
  {
    // The block ends this plugin before the table below starts its own.
    Plugin plugin(o);
    ASSERT_FALSE(plugin.Start());
    // A 404 still gives a report, with protocol 0 and no features; after a failed start there is
    // none.
    ASSERT_TRUE(plugin.Report());
    EXPECT_EQ(plugin.Report()->Protocol, 0);
    EXPECT_TRUE(plugin.Report()->Features.empty());
    auto [res, err] = plugin.RoundTrip(get("/ok"));  // serving goes on after the probe
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(res.Status, 200);
  }
  // Zero and the empty string ask for nothing, so each row below trips exactly one check.
  const auto asking = [](int minProtocol, std::string name, std::string minVersion) {
    ProbeOptions p;
    p.MinProtocol = minProtocol;
    p.Name = std::move(name);
    p.MinVersion = std::move(minVersion);
    return p;
  };
  const struct {
    std::string name;
    ProbeOptions probe;
    std::string want;
  } cases[] = {
      {"protocol", asking(1, "", ""), "it speaks handshake protocol 0, below 1"},
      {"name", asking(0, "kv-plugin", ""),
       "its name cannot be checked: it predates the handshake (protocol 0)"},
      {"version", asking(0, "", "1"),
       "its version cannot be checked: it predates the handshake (protocol 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginOptions checked = o;
    checked.Probe = c.probe;
    // The line above replaced the whole Probe, along with the Enabled that was set in `o`.
    checked.Probe.Enabled = true;
    Plugin plugin(checked);
    EXPECT_EQ(plugin.Start().message(), "plugin " + o.Executable + ": " + c.want);
    EXPECT_EQ(plugin.Pid(), -1);
  }
}

#ifdef ECHO_PLUGIN
// All four checks pass together here; the loop at the end then spoils one at a time.
TEST_F(ProbeTest, RealPluginReportsItselfAndPassesItsChecks) {
  PluginOptions o;
  o.Executable = ECHO_PLUGIN;
  o.ConfigPath = ECHO_CONFIG;
  o.Probe.Enabled = true;
  o.Probe.Name = "echo-plugin";
  // Together with BelowVersion this takes a version such as "1.4.0": not below "1", and below
  // "1000".
  o.Probe.MinVersion = "1";
  o.Probe.BelowVersion = "1000";
  o.Probe.MinProtocol = 1;
  Plugin plugin(o);
  ASSERT_FALSE(plugin.Start());
  ASSERT_TRUE(plugin.Report());
  const PluginReport& r = *plugin.Report();
  EXPECT_EQ(r.Protocol, 1);
  EXPECT_EQ(r.Name, "echo-plugin");
  EXPECT_FALSE(r.Version.empty());
  EXPECT_FALSE(r.Library.empty());
  EXPECT_TRUE(r.Has("streaming-answers") && r.Has("deadlines"));
  EXPECT_TRUE(r.Has("cancel"));  // the loop answers cancels with or without workers
  EXPECT_FALSE(r.Has("parallel"));
  // MaxHeaderBytes reads -1 when a report leaves it out, so a positive value shows that it was
  // sent. For the grace, 0 is a value too.
  EXPECT_GT(r.Limits.MaxHeaderBytes, 0);
  EXPECT_GT(r.Limits.MaxBodyBytes, 0);
  EXPECT_GE(r.Limits.ShutdownGraceMs, 0);
  EXPECT_EQ(plugin.RoundTrip(get("/health")).value.Body, R"({"status":"ok"})");

  // The wrong plugin, or the wrong version of it, is stopped at once.
  for (const auto& [field, value, want] :
       std::vector<std::tuple<std::string ProbeOptions::*, std::string, std::string>>{
           {&ProbeOptions::Name, "kv-plugin", R"(it is "echo-plugin", not "kv-plugin")"},
           {&ProbeOptions::MinVersion, "999", "\" is below \"999\""},
           {&ProbeOptions::BelowVersion, "1", "\" is not below \"1\""},
       }) {
    SCOPED_TRACE(value);
    PluginOptions wrong = o;
    // The pointer to member picks the one option to spoil; the rest keep the values that passed
    // above.
    wrong.Probe.*field = value;
    Plugin other(wrong);
    const base::Error err = other.Start();
    // The texts for the versions begin with the quote that closes the reported version, so the
    // test does not pin which version that is.
    EXPECT_THAT(err.message(), HasSubstr(want));
    EXPECT_EQ(other.Pid(), -1);
  }
}
#endif

// Parts compare as numbers, not as text: 10 is above 9 in "1.10" against "1.9", and 101 above 2 in
// the last part of "1.0.101". Missing parts count as 0, so "2" equals "2.0.0", and what follows
// the numbers, as "-rc1", is ignored.
TEST(CompareVersions, ByLeadingDottedNumbers) {
  const struct {
    std::string_view a, b;
    int want;
  } cases[] = {
      {"1.10", "1.9", 1}, {"2", "2.0.0", 0},       {"1.4.0-rc1", "1.4", 0},
      {"0.9.9", "1", -1}, {"1.0.101", "1.0.2", 1}, {"10", "9.99", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    auto [order, err] = CompareVersions(c.a, c.b);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(order, c.want);
  }
  EXPECT_EQ(CompareVersions("v1", "1").err.message(),
            R"(version "v1" does not start with a number)");
  // An empty version is an error on the second side as well, not a version 0.
  EXPECT_TRUE(CompareVersions("1", "").err);
}

TEST(ParseHandshake, ReadsTheReportAndSkipsWhatItDoesNotKnow) {
  PluginReport r;
  ASSERT_FALSE(ParseHandshake(
      "1",
      R"({"protocol":1,"name":"kv-plugin","version":"1.2.3","library":null,"future":{"x":[1]},)"
      R"("features":["trailers", "deadl\u0069nes"],"limits":{"maxBodyBytes":100,"later":7}})",
      r));
  EXPECT_EQ(r.Protocol, 1);
  EXPECT_EQ(r.Name, "kv-plugin");
  EXPECT_EQ(r.Version, "1.2.3");
  EXPECT_EQ(r.Library, "");
  EXPECT_EQ(r.Features, (std::vector<std::string>{"trailers", "deadlines"}));
  EXPECT_EQ(r.Limits.MaxBodyBytes, 100);
  EXPECT_EQ(r.Limits.MaxHeaderBytes, -1);  // not reported

  const struct {
    std::string_view header, body, want;
  } bad[] = {
      {"", "{}", R"(malformed Vesh-Protocol "")"},
      {"0", "{}", R"(malformed Vesh-Protocol "0")"},
      {"1x", "{}", R"(malformed Vesh-Protocol "1x")"},
      {"1", "null", "handshake report is no JSON object"},
      {"1", R"({"features":"trailers"})", "features: not an array of strings"},
      {"1", R"({"features":["a",1]})", "features: not an array of strings"},
      {"1", R"({"features":["a"})", "json: syntax error"},
      {"1", R"({"name":7})", "name"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.body);
    PluginReport untouched;
    // A marker: a refused handshake must leave the caller's report as it was, not half filled.
    untouched.Name = "kept";
    const base::Error err = ParseHandshake(c.header, c.body, untouched);
    EXPECT_THAT(err.message(), HasSubstr(c.want));
    EXPECT_EQ(untouched.Name, "kept");
  }
}

}  // namespace
}  // namespace host
