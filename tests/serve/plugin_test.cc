// RunPlugin owns the process (standard streams, signals, the logger, the
// cached configuration), so each run happens in a child through a death
// test: the child serves and exits with RunPlugin's status, the parent
// checks the status, what the child logged and what it answered.
#include "vesh/serve/plugin.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vesh/serve/responses.h"

namespace {

using protocol::Request;

class RunPluginTest : public testing::Test {
 protected:
  RunPluginTest() {
    dir_.write("cfg.json", R"({"logLevel":"INFO","color":"green"})");
    dir_.write("in", "GET /hi HTTP/1.1\r\nX-Request-Id: r-1\r\n\r\n");
    hi_ = {"GET /hi", [](Request&) { return serve::TextResponse(protocol::Ok, "hello"); }};
    setup_.Info = {"test-plugin", "2.0.0"};
    setup_.Routes = {&hi_};
  }

  // In the child: standard input from the file "in", standard output to the
  // file "out", then RunPlugin with `args` after argument 0.
  [[noreturn]] void runChild(std::vector<std::string> args) {
    const int in = open(dir_.file("in").c_str(), O_RDONLY);
    const int out = open(dir_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0) std::_Exit(99);
    std::vector<const char*> argv = {"test-plugin"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    std::exit(serve::RunPlugin(static_cast<int>(args.size()) + 1, argv.data(), setup_));
  }

  std::string answered() const {
    std::ifstream in(dir_.file("out"), std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }

  testsupport::TempDir dir_;
  protocol::Route hi_;
  serve::PluginSetup setup_;
};

TEST_F(RunPluginTest, ServesStandardInputBetweenStartAndStopEntries) {
  std::string seen;
  setup_.Configure = [](std::string_view json) {
    // The plugin's own member is there to read.
    if (json.find(R"("color":"green")") == std::string_view::npos) {
      return base::Error("configuration text not handed over");
    }
    return base::Error();
  };
  EXPECT_EXIT(
      runChild({dir_.file("cfg.json")}), testing::ExitedWithCode(0),
      "INFO   Starting TEST-PLUGIN 2.0.0.*TEST-PLUGIN test-plugin .*Stopping TEST-PLUGIN 2.0.0");
  EXPECT_EQ(answered(),
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Request-Id: r-1\r\n\r\nhello");
}

TEST_F(RunPluginTest, DefaultConfigurationFileIsNamedAfterThePlugin) {
  dir_.write("test_plugin_cfg.json", "{}");
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {""}}) {
    SCOPED_TRACE(args.size());
    EXPECT_EXIT(
        {
          if (chdir(dir_.path().c_str()) != 0) std::_Exit(98);
          runChild(args);
        },
        testing::ExitedWithCode(0), "Starting TEST-PLUGIN");
  }
}

TEST_F(RunPluginTest, WithoutAnyConfigurationFileRunsOnTheDefaults) {
  setup_.Configure = [](std::string_view json) {
    return json == "{}" ? base::Error() : base::Error("handed " + std::string(json));
  };
  EXPECT_EXIT(
      {
        if (chdir(dir_.path().c_str()) != 0) std::_Exit(98);
        runChild({});
      },
      testing::ExitedWithCode(0),
      "INFO   No configuration file test_plugin_cfg.json: running on the defaults\n"
      ".*INFO   Starting TEST-PLUGIN 2.0.0");
  EXPECT_TRUE(answered().starts_with("HTTP/1.1 200 OK\r\n")) << answered();

  // A default file that is there must be read, as must a file that is named.
  std::filesystem::create_directory(dir_.file("test_plugin_cfg.json"));
  EXPECT_EXIT(
      {
        if (chdir(dir_.path().c_str()) != 0) std::_Exit(98);
        runChild({});
      },
      testing::ExitedWithCode(1), "error while reading config: .*test_plugin_cfg.json");
}

TEST_F(RunPluginTest, StartUpFailuresEndWithStatus1AndSayWhy) {
  EXPECT_EXIT(runChild({dir_.file("missing.json")}), testing::ExitedWithCode(1),
              "error while reading config: open .*missing.json: No such file or directory");

  setup_.Configure = [](std::string_view) { return base::Error("color must be blue"); };
  EXPECT_EXIT(runChild({dir_.file("cfg.json")}), testing::ExitedWithCode(1),
              "Config-Error Configuring TEST-PLUGIN failed: color must be blue");

  setup_.Configure = [](std::string_view) -> base::Error { throw std::runtime_error("boom"); };
  EXPECT_EXIT(runChild({dir_.file("cfg.json")}), testing::ExitedWithCode(1),
              "plugin stopped by std::runtime_error: boom");
}

TEST_F(RunPluginTest, BadRouteFailsBeforeServing) {
  protocol::Route typo{"/typo/{id", nullptr};
  setup_.Routes.push_back(&typo);
  EXPECT_EXIT(runChild({dir_.file("cfg.json")}), testing::ExitedWithCode(1),
              R"(Serving stopped: serve: invalid route template "/typo/\{id")");
  EXPECT_EQ(answered(), "");
}

// A host that starts a plugin and waits reads nothing until it asks; asked
// for the handshake, the plugin names itself.
TEST_F(RunPluginTest, WritesNothingUnaskedAndAnswersTheHandshake) {
  dir_.write("in", "");
  EXPECT_EXIT(runChild({dir_.file("cfg.json")}), testing::ExitedWithCode(0), "Stopping");
  EXPECT_EQ(answered(), "");

  dir_.write("in", "OPTIONS * HTTP/1.1\r\nVesh-Protocol: 1\r\n\r\n");
  EXPECT_EXIT(runChild({dir_.file("cfg.json")}), testing::ExitedWithCode(0), "Stopping");
  EXPECT_TRUE(answered().starts_with("HTTP/1.1 200 OK\r\n")) << answered();
  EXPECT_NE(answered().find("\r\nVesh-Protocol: 1\r\n"), std::string::npos) << answered();
  EXPECT_NE(answered().find(R"({"protocol":1,"name":"test-plugin","version":"2.0.0",)"),
            std::string::npos)
      << answered();
}

// The host's fault, not the plugin's: a status of its own.
TEST_F(RunPluginTest, UnreadableRequestEndsWithStatus2AfterItsAnswer) {
  dir_.write("in", "BROKEN\r\n\r\n");
  EXPECT_EXIT(runChild({dir_.file("cfg.json")}), testing::ExitedWithCode(serve::ExitUnframed),
              "Serving stopped: malformed HTTP request");
  EXPECT_TRUE(answered().starts_with("HTTP/1.1 400 Bad Request\r\n")) << answered();
}

TEST(VersionReport, NamesThePluginAndCarriesTheLibrarysReport) {
  const std::string report = serve::VersionReport({"kv-plugin", "1.2.3"});
  EXPECT_TRUE(report.starts_with(R"({"name":"kv-plugin","version":"1.2.3","library":{"name":)"))
      << report;
  EXPECT_TRUE(report.ends_with("}}")) << report;
  EXPECT_EQ(serve::VersionReport({"bad\xff", "1"}), R"({"error":"version report unavailable"})");
}

}  // namespace
