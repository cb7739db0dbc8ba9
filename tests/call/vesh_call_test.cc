// vesh-call run as a program against the example plugins and the host's test
// plugin: what it prints, and its exit status for each kind of outcome.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/pipe.h"
#include "support/temp_dir.h"
#include "vesh/base/posix.h"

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

// vesh-call with `producer` (a shell command) writing into its standard
// input through a real pipe.
testsupport::ProgramRun callBehind(const std::string& producer, std::vector<std::string> args) {
  testsupport::ProgramOptions o;
  o.argv = {"/bin/sh", "-c", producer + " | \"$@\"", "sh", VESH_CALL};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  return RunProgram(o);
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

// A pipe is read to its end like a file, for -d @- and -T - alike, and the
// bound on data stops the reading.
TEST(VeshCall, ReadsDataAndUploadsFromAPipe) {
  for (const char* option : {"-d@-", "-T-"}) {
    SCOPED_TRACE(option);
    const auto run =
        callBehind("printf 'piped\\nbytes'", {kEcho, kEchoConfig, "PUT", "/echo/1", option});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "piped\nbytes");
  }
  const auto over = callBehind("head -c 2000000 /dev/zero",
                               {"--max-data", "1M", kEcho, kEchoConfig, "/echo/1", "-d", "@-"});
  EXPECT_EQ(over.status, 2);
  EXPECT_EQ(over.err,
            "vesh-call: -d @-: the request's data is over 1048576 bytes (see --max-data)\n");
}

TEST(VeshCall, DataOverTheBoundIsRefusedAtTheBound) {
  auto run = call({kEcho, kEchoConfig, "/echo/1", "-d", "@/dev/zero"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "vesh-call: -d @/dev/zero: the request's data is over 67108864 bytes (see "
            "--max-data)\n");
  // Standard input is a file here, shared with the test: what is left of it
  // shows where the reading stopped.
  run = call({"--max-data", "1K", kEcho, kEchoConfig, "/echo/1", "-d", "@-"},
             std::string(1024 + 100, 'x'));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.inputLeft.size(), 99u);
}

TEST(VeshCall, TimeoutIsEachRequestsDeadlineAndThePluginHearsOfIt) {
  const auto run = call({"--timeout", "5", TEST_PLUGIN, "/header/Vesh-Timeout"});
  EXPECT_EQ(run.status, 0) << run.err;
  const long budget = std::strtol(run.out.c_str(), nullptr, 10);
  EXPECT_GT(budget, 0) << run.out;
  EXPECT_LE(budget, 5000);
}

TEST(VeshCall, AWordThatIsNoMethodIsTheConfiguration) {
  const auto run = call({TEST_PLUGIN, "30", "/args"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "30|");
}

TEST(VeshCall, VerboseReportsARestart) {
  const auto run = call({"-v", TEST_PLUGIN, "/plain", "--next", "/ok"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("\n* restart 1: plugin " + std::string(TEST_PLUGIN) +
                                 ": it ended its stream after the answer to GET /plain"));
  EXPECT_THAT(run.err, HasSubstr("\n* started " + std::string(TEST_PLUGIN) + ", pid "));
}

// vesh-call started with its standard error on a pipe that the test reads.
struct Started {
  pid_t pid = -1;
  base::UniqueFd err;
};

Started start(std::vector<std::string> args) {
  args.insert(args.begin(), VESH_CALL);
  base::Pipe pipe = testsupport::NewPipe();
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(pipe.write.get(), 2) < 0) {
      ::_exit(testsupport::kSetUpFailed);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  EXPECT_GT(pid, 0);
  return {pid, std::move(pipe.read)};
}

// Reads `fd` into `text` until it holds `part` (or the end, or 20 s).
bool readUntil(int fd, std::string& text, std::string_view part) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (text.find(part) == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text.find(part) != std::string::npos;
}

// Interrupted while it waits for an answer, vesh-call runs the plugin's
// stop sequence (a plugin that does not end at the end of its input is sent
// SIGTERM) and then ends by the signal: no plugin is left behind.
TEST(VeshCall, InterruptedItStopsItsPluginFirst) {
  const struct {
    int signal;
    std::string target, busy, fate;
  } cases[] = {
      {SIGINT, "/sleep/60000", "test_plugin: sleeping", "killed by signal SIGTERM"},
      {SIGTERM, "/after-input-end", "test_plugin: waiting", "exited with status 0"},
      {SIGHUP, "/after-input-end", "test_plugin: waiting", "exited with status 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + ::sigabbrev_np(c.signal));
    Started run = start({"-v", TEST_PLUGIN, c.target});
    ASSERT_GT(run.pid, 0);
    std::string text;
    ASSERT_TRUE(readUntil(run.err.get(), text, c.busy)) << text;
    const std::size_t at = text.find(", pid ");
    ASSERT_NE(at, std::string::npos) << text;
    const pid_t plugin = static_cast<pid_t>(std::strtol(text.c_str() + at + 6, nullptr, 10));
    ASSERT_TRUE(testsupport::ProcessRunning(plugin));
    ASSERT_EQ(::kill(run.pid, c.signal), 0);
    EXPECT_TRUE(readUntil(run.err.get(), text, "\n* plugin ")) << text;
    readUntil(run.err.get(), text, "(the end)");
    int status = 0;
    ASSERT_EQ(::waitpid(run.pid, &status, 0), run.pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    EXPECT_FALSE(testsupport::ProcessRunning(plugin));
    EXPECT_THAT(text, HasSubstr(std::string("\n* interrupted by SIG") + ::sigabbrev_np(c.signal) +
                                ": stopping the plugin\n"));
    EXPECT_THAT(text, HasSubstr("\n* plugin " + c.fate));
  }
}

// On a stop signal the requests in flight are cancelled first; the plugin
// is told only when its handshake offers it. The test plugin serves one
// request at a time, so it reads the cancel after the target's answer,
// within the stop sequence's grace.
TEST(VeshCall, InterruptedItCancelsWhatIsInFlight) {
  const struct {
    std::string name;
    std::vector<std::string> env;
    bool told;
  } cases[] = {
      {"offered", {"--env", "TEST_PLUGIN_FEATURES=cancel", "--probe"}, true},
      {"not offered", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-v"};
    args.insert(args.end(), c.env.begin(), c.env.end());
    args.insert(args.end(), {TEST_PLUGIN, "unused.json", "/sleep/300"});
    Started run = start(args);
    ASSERT_GT(run.pid, 0);
    std::string text;
    ASSERT_TRUE(readUntil(run.err.get(), text, "test_plugin: sleeping")) << text;
    ASSERT_EQ(::kill(run.pid, SIGINT), 0);
    readUntil(run.err.get(), text, "(the end)");
    int status = 0;
    ASSERT_EQ(::waitpid(run.pid, &status, 0), run.pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_THAT(text, HasSubstr("\n* cancelled 1 request(s) in flight\n* interrupted by SIGINT"));
    const std::size_t id = text.find("> X-Request-Id: ");
    ASSERT_NE(id, std::string::npos) << text;
    const std::string told =
        "test_plugin: cancel " + text.substr(id + 16, text.find('\n', id) - id - 16) + "\n";
    EXPECT_EQ(text.find(told) != std::string::npos, c.told) << text;
    EXPECT_THAT(text, HasSubstr("\n* plugin exited with status 0\n"));
  }
}

// Over several processes the answers still come out in the order of the
// requests, whichever process finished first.
TEST(VeshCall, ProcessesServeInParallelAndPrintInOrder) {
  auto run = call({"--processes", "3", "--pipeline", "3", TEST_PLUGIN, "/sleep/90?pid", "--next",
                   "/sleep/10?pid", "--next", "/sleep/50?pid", "-i"});
  EXPECT_EQ(run.status, 0) << run.err;
  static const std::regex kAnswer("HTTP/1.1 200 OK\r\n[^]*?\r\n\r\nslept (\\d+) in (\\d+)");
  std::vector<std::string> slept;
  std::set<std::string> pids;
  for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), kAnswer);
       it != std::sregex_iterator(); ++it) {
    slept.push_back((*it)[1]);
    pids.insert((*it)[2]);
  }
  EXPECT_EQ(slept, (std::vector<std::string>{"90", "10", "50"})) << run.out;
  EXPECT_EQ(pids.size(), 3U) << run.out;

  run = call({"--processes", "4", "--repeat", "25", "--pipeline", "8", TEST_PLUGIN, "/ok"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("25 requests in "));
  EXPECT_THAT(run.out, HasSubstr("\nstatus 200: 25\n"));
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
      {"method in small letters",
       {kEcho, kEchoConfig, "put", "/x"},
       2,
       "vesh-call: \"put\" is no METHOD (write it in capitals, or give it with -X)"},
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
      {"streamed answer that fails after its head",
       {kEcho, kEchoConfig, "/events/3?every=0&fail=2"},
       3,
       "vesh-call: the answer failed after its head: echo-plugin: events failed on purpose"},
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

TEST(VeshCall, ProbePrintsThePluginsReportAndItsStatusSaysWhetherItWorked) {
  auto run = call({"--probe", kEcho, kEchoConfig});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, testing::StartsWith("protocol: 1\nname: echo-plugin\nversion: "));
  EXPECT_THAT(run.out, HasSubstr("\nlibrary: 1."));
  EXPECT_THAT(run.out,
              HasSubstr("\nfeatures: streaming-answers, streaming-requests, trailers, deadlines, "
                        "cancel\nmax-header-bytes: 65536\nmax-body-bytes: "));
  EXPECT_TRUE(run.out.ends_with("\nshutdown-grace-ms: 5000\n")) << run.out;

  // The report comes first, then the answers.
  run = call({"--probe", kEcho, kEchoConfig, "/health"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, testing::StartsWith("protocol: 1\n"));
  EXPECT_TRUE(run.out.ends_with("\n{\"status\":\"ok\"}")) << run.out;

  run = call({"--probe", TEST_PLUGIN});  // a plugin from before the handshake
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "protocol: 0 (the plugin predates the handshake)\n");

  run = call({"--probe", "/bin/echo", "hello"});  // no plugin at all
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr(R"(: not a plugin: first bytes "hello\n"; )"));

  run = call({"--probe", "--timeout", "0.2", "/bin/sleep", "5"});
  EXPECT_EQ(run.status, 3);
  EXPECT_THAT(run.err, HasSubstr("no answer to the handshake (OPTIONS *) within 200 ms"));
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

// 64 sleeps of 300 ms pipelined to a plugin with 8 workers: every answer
// comes back matched to its request (vesh-call checks the ids) and they run
// beside each other, or the run would take 19 s.
TEST(VeshCall, PipelinedSleepsRunOnThePluginsWorkers) {
  testsupport::TempDir dir;
  dir.write("cfg.json", R"({"logLevel": "INFO", "workers": 8})");
  const auto start = std::chrono::steady_clock::now();
  const auto run =
      call({"--repeat", "64", "--pipeline", "64", kEcho, dir.file("cfg.json"), "/sleep/300"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("64 requests in ")) << run.out;
  EXPECT_THAT(run.out, HasSubstr("\nstatus 200: 64\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15))
      << "the sleeps ran one after another";
}

// vesh-call run with its output counted, not kept, and the peak resident
// memory of it and what it waited for (the plugin, a producer before it).
struct Counted {
  int status = -1;
  std::uint64_t outBytes = 0;
  std::string outStart;  // the first bytes, up to 4 KiB
  long maxRssKiB = 0;
};

Counted runCounting(std::vector<std::string> args) {
  Counted c;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return c;
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return c;
  }
  std::string buf(1 << 16, '\0');
  for (ssize_t n; (n = ::read(out[0], buf.data(), buf.size())) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    c.outBytes += static_cast<std::uint64_t>(n);
    if (c.outStart.size() < 4096) c.outStart.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  c.maxRssKiB = usage.ru_maxrss;
  return c;
}

std::string fnv1aOfZeros(std::uint64_t count) {
  std::uint64_t hash = 1469598103934665603ull;
  for (std::uint64_t i = 0; i < count; ++i) hash *= 1099511628211ull;  // (hash ^ 0) * prime
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

// Bodies larger than the bound on answers held whole pass through in
// pieces, both ways: an 80 MiB answer (by length or chunked) is printed,
// 200 MiB go up from a pipe, and memory stays far below either size.
TEST(VeshCall, StreamsBodiesOfAnySizeInFlatMemory) {
  constexpr long kFlatKiB = 40 * 1024;  // a whole 80 MiB body would not fit
  const std::string call = VESH_CALL;
  for (const char* target : {"/big/83886080", "/chunks/80?size=1048576"}) {
    SCOPED_TRACE(target);
    const Counted run = runCounting({call, TEST_PLUGIN, target});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.outBytes, 83886080u);
    EXPECT_LT(run.maxRssKiB, kFlatKiB);
  }
  const Counted up = runCounting({"/bin/sh", "-c", "head -c 209715200 /dev/zero | \"$@\"", "sh",
                                  call, "-T", "-", TEST_PLUGIN, "/hash"});
  EXPECT_EQ(up.status, 0);
  EXPECT_EQ(up.outStart, "209715200 " + fnv1aOfZeros(209715200));
  EXPECT_LT(up.maxRssKiB, kFlatKiB);
}

// A regular file goes up with its length, a pipe in chunks; the bound on
// answers held whole (load runs) can be raised or lifted.
TEST(VeshCall, UploadsFilesWithTheirLengthAndBoundsOnlyHeldAnswers) {
  testsupport::TempDir dir;
  dir.write("body", std::string(300'000, 'z'));
  auto run = call({"-v", "-T", dir.file("body"), TEST_PLUGIN, "/hash"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("\n> Content-Length: 300000\n"));
  EXPECT_THAT(run.out, testing::StartsWith("300000 "));
  run = callBehind("head -c 300000 /dev/zero", {"-v", "-T", "-", TEST_PLUGIN, "/hash"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("\n> Transfer-Encoding: chunked\n"));
  EXPECT_EQ(run.out, "300000 " + fnv1aOfZeros(300000));

  const struct {
    std::vector<std::string> options;
    int status;
    std::string err;
  } cases[] = {
      {{"--max-body", "1K"}, 3, "response body larger than 1024 bytes"},
      {{"--max-body", "2K"}, 0, ""},
      {{"--max-body", "0"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options[1]);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--repeat", "2", TEST_PLUGIN, "/big/2000"});
    run = call(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (!c.err.empty()) {
      EXPECT_THAT(run.err, HasSubstr(c.err));
    }
  }
}

// With -N each piece is printed as it arrives; without it, the pieces of a
// small answer leave together at its end.
TEST(VeshCall, NoBufferPrintsTheFirstChunkBeforeTheAnswerEnds) {
  for (const bool unbuffered : {true, false}) {
    SCOPED_TRACE(unbuffered ? "-N" : "buffered");
    base::Pipe out = testsupport::NewPipe();
    std::vector<std::string> args = {VESH_CALL, TEST_PLUGIN, "/chunks/3?size=5&every=700"};
    if (unbuffered) args.insert(args.begin() + 1, "-N");
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawn_file_actions_adddup2(&fa, out.write.get(), STDOUT_FILENO);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    ::posix_spawn_file_actions_destroy(&fa);
    out.write.reset();
    char buf[64];
    const ssize_t n = ::read(out.read.get(), buf, sizeof buf);
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (unbuffered) {
      EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "aaaaa");
      EXPECT_EQ(ended, 0) << "the first chunk came only at the end";
    } else {
      EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
                "aaaaabbbbbccccc");
    }
    if (ended == 0) ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

}  // namespace
