// vesh-call run as a program against the example plugins and the host's test
// plugin: what it prints, and its exit status for each kind of outcome.
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using testsupport::RunProgram;

const std::string kEcho = ECHO_PLUGIN;
const std::string kEchoConfig = ECHO_CONFIG;
const std::string kKv = KV_PLUGIN;
const std::string kKvConfig = KV_CONFIG;

testsupport::ProgramRun call(std::vector<std::string> args, std::string_view input = "") {
  args.insert(args.begin(), VESH_CALL);
  return RunProgram(args, input);
}

TEST(VeshCall, PrintsEachAnswerOfOneProcessInOrder) {
  const auto run = call({"-i", kEcho, kEchoConfig, "POST", "/echo/7", "-d", "hello", "-H",
                         "Content-Type: text/x-demo", "--next", "/items/3"});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::size_t first = run.out.find("HTTP/1.1 200 OK\r\n");
  const std::size_t second = run.out.find("HTTP/1.1 200 OK\r\n", first + 1);
  ASSERT_NE(second, std::string::npos) << run.out;
  const std::string echo = run.out.substr(0, second);
  EXPECT_THAT(echo, HasSubstr("\r\nContent-Type: text/x-demo\r\n"));
  EXPECT_THAT(echo, HasSubstr("\r\nX-Echo-Id: 7\r\n"));
  EXPECT_TRUE(echo.ends_with("\r\n\r\nhello")) << echo;
  EXPECT_TRUE(run.out.ends_with("\r\n\r\n{\"id\":3,\"name\":\"item 3\"}")) << run.out;
  EXPECT_EQ(run.err, "");  // the plugin's log stays hidden without -v
}

// The ids are fresh on every run; everything else of the answers is fixed.
std::string withoutRequestIds(const std::string& out) {
  static const std::regex kIdLine("X-Request-Id: [^\r]*\r\n");
  return std::regex_replace(out, kIdLine, "");
}

// Every request of one call goes to the same process, so the store keeps
// what the first request put into it.
TEST(VeshCall, KeyValuePluginAnswersFromOneStore) {
  auto run = call({"-i", kKv, kKvConfig, "PUT", "/kv/a", "-d", "hi", "--next", "GET", "/kv/a"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(withoutRequestIds(run.out),
            "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
            "Content-Type: application/octet-stream\r\n\r\nhi");

  // Bodiless answers (204, and HEAD with its length) must not swallow the
  // answers behind them.
  run = call({"-i",    kKv,      kKvConfig, "PUT",   "/kv/a",  "-d",   "hi",    "--next",
              "PUT",   "/kv/a",  "-d",      "there", "--next", "HEAD", "/kv/a", "--next",
              "/kv/a", "--next", "DELETE",  "/kv/a", "--next", "/kv/a"});
  EXPECT_EQ(run.status, 1) << run.err;  // the last answer is a 404
  EXPECT_EQ(withoutRequestIds(run.out),
            "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"
            "HTTP/1.1 204 No Content\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"
            "Content-Type: application/octet-stream\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"
            "Content-Type: application/octet-stream\r\n\r\nthere"
            "HTTP/1.1 204 No Content\r\n\r\n"
            "HTTP/1.1 404 Not Found\r\nContent-Length: 12\r\nContent-Type: text/plain\r\n"
            "Ostrevan-Plugin-Error-Code: kv: no key a\r\n\r\nkv: no key a");
}

TEST(VeshCall, WithoutIncludePrintsBodiesOnly) {
  const auto run = call({kEcho, kEchoConfig, "/items/1", "--next", "/items/2"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, R"({"id":1,"name":"item 1"}{"id":2,"name":"item 2"})");
}

TEST(VeshCall, VerboseShowsHeadsAndThePluginsStandardError) {
  const auto run = call({"-v", kEcho, kEchoConfig, "/items/3"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, R"({"id":3,"name":"item 3"})");
  for (const char* part :
       {"* started ", "\n> GET /items/3 HTTP/1.1\n> Host: plugin\n", "Starting ECHO-PLUGIN",
        "\n< HTTP/1.1 200 OK\n", "\n< Content-Type: application/json\n", "\n<\n",
        "* plugin exited with status 0\n"}) {
    EXPECT_THAT(run.err, HasSubstr(part)) << part << " in\n" << run.err;
  }
}

TEST(VeshCall, SendsDataFromFilesAndStandardInput) {
  testsupport::TempDir dir;
  dir.write("body", std::string("two\nlines\0", 10));
  auto run = call({kEcho, kEchoConfig, "/echo/1", "-d", "@" + dir.file("body")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string("two\nlines\0", 10));
  run = call({kEcho, kEchoConfig, "PUT", "/echo/1", "-d", "a", "-d", "@-"}, "from stdin");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "a&from stdin");
}

TEST(VeshCall, ExitStatusTellsTheKindOfOutcome) {
  const struct {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of standard error
  } cases[] = {
      {"answer 200", {kEcho, kEchoConfig, "/health"}, 0, ""},
      {"answer 404", {kEcho, kEchoConfig, "/nothing"}, 1, ""},
      {"answer 500 after a 200", {kEcho, kEchoConfig, "/health", "--next", "/fail"}, 1, ""},
      {"usage",
       {kEcho, "cfg.json"},
       2,
       "vesh-call: PATH must start with \"/\", not \"cfg.json\"\nTry 'vesh-call --help'"},
      {"unreadable data file",
       {kEcho, "/x", "-d", "@/no/such/file"},
       2,
       "vesh-call: open /no/such/file: No such file or directory"},
      {"no such plugin",
       {"/no/such/plugin", "/x"},
       3,
       "vesh-call: start plugin /no/such/plugin: No such file or directory"},
      {"crash", {TEST_PLUGIN, "/crash"}, 3, "killed by signal SIGSEGV (Segmentation fault)"},
      {"hang",
       {"--timeout", "0.3", TEST_PLUGIN, "/hang"},
       3,
       "no answer to GET /hang within 300 ms"},
      {"garbage", {TEST_PLUGIN, "/garbage/text"}, 3, "malformed answer to GET /garbage/text"},
      {"refused request",
       {kEcho, "/x", "-H", "Content-Length: 3"},
       3,
       "Content-Length is set by the host from the body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = call(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.err));
  }
}

TEST(VeshCall, HelpGoesToStandardOutput) {
  const auto run = call({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.out.starts_with("Usage: vesh-call [OPTION]..."));
  EXPECT_EQ(run.err, "");
}

TEST(VeshCall, RepeatPrintsALoadSummaryInsteadOfAnswers) {
  const auto run = call(
      {"--repeat", "100", "--pipeline", "8", kEcho, kEchoConfig, "/items/7", "--next", "/nothing"});
  EXPECT_EQ(run.status, 1) << run.err;  // half the answers are 404
  EXPECT_TRUE(run.out.starts_with("200 requests in ")) << run.out;
  EXPECT_THAT(run.out, HasSubstr(" requests/s (pipeline 8)\nlatency ms: min "));
  EXPECT_THAT(run.out, HasSubstr("\nstatus 200: 100\nstatus 404: 100\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("item 7")));
}

}  // namespace
