// vesh-call's command line and the requests built from it.
#include "vesh/call/internal/options.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/pipe.h"
#include "support/std_redirect.h"
#include "support/temp_dir.h"
#include "vesh/base/posix.h"
#include "vesh/base/stream.h"
#include "vesh/call/internal/call.h"

namespace call {
namespace {

using ::testing::HasSubstr;

// The words begin at the first argument, with no program name before them: {"p", "/x"} gives the
// plugin "p".
base::Result<Options> parse(std::vector<std::string> args) { return parseArgs(args); }

// What one command line should parse to. An empty config or method means that none was given;
// parsing leaves the method empty, and buildRequests picks one later.
struct Want {
  std::string plugin, config, method, target;
};

// A single word between PLUGIN and PATH could be CONFIG or METHOD, and its spelling decides.
// "M-SEARCH_2" shows that a dash, an underscore and a digit may follow the first capital, while
// "3XX" and "-V", which do not start with a capital, are taken as CONFIG. "OPTIONS *" is the one
// row whose target does not start with a slash.
TEST(ParseArgs, TellsPluginConfigMethodAndPathApart) {
  const struct {
    std::vector<std::string> args;
    Want want;
  } cases[] = {
      {{"p", "/x"}, {"p", "", "", "/x"}},
      {{"p", "cfg.json", "/x"}, {"p", "cfg.json", "", "/x"}},
      {{"p", "PUT", "/kv/a"}, {"p", "", "PUT", "/kv/a"}},
      {{"p", "cfg.json", "PUT", "/kv/a"}, {"p", "cfg.json", "PUT", "/kv/a"}},
      {{"p", "M-SEARCH_2", "/x"}, {"p", "", "M-SEARCH_2", "/x"}},
      {{"p", "Cfg", "/x"}, {"p", "Cfg", "", "/x"}},  // a method is all capitals
      {{"p", "OPTIONS", "*"}, {"p", "", "OPTIONS", "*"}},
      {{"-i", "p", "c", "/x?a=1&b=2"}, {"p", "c", "", "/x?a=1&b=2"}},
      {{"p", "--", "/x"}, {"p", "", "", "/x"}},
      // A number, an option after "--" or a path is never a METHOD.
      {{"/bin/sleep", "30", "/health"}, {"/bin/sleep", "30", "", "/health"}},
      {{"p", "--", "-V", "/x"}, {"p", "-V", "", "/x"}},
      {{"p", "./CFG", "/x"}, {"p", "./CFG", "", "/x"}},
      {{"p", "3XX", "/x"}, {"p", "3XX", "", "/x"}},
      // -X gives one in any spelling; the word before PATH is CONFIG then.
      {{"-X", "put", "p", "cfg", "/x"}, {"p", "cfg", "put", "/x"}},
      {{"p", "-Xpurge", "/x"}, {"p", "", "purge", "/x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto [o, err] = parse(c.args);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(o.Plugin, c.want.plugin);
    EXPECT_EQ(o.Config, c.want.config);
    // This has to stop the test on a mismatch, since Requests[0] below is undefined on an empty
    // vector.
    ASSERT_EQ(o.Requests.size(), 1u);
    EXPECT_EQ(o.Requests[0].Method, c.want.method);
    EXPECT_EQ(o.Requests[0].Target, c.want.target);
  }
}

// Method, target, headers and data belong to the request they stand in, and --next starts the
// following one with none of them carried over: the second request has no data although the first
// had "hi". PLUGIN and CONFIG are given once, before the first request.
TEST(ParseArgs, NextStartsARequestWithItsOwnOptions) {
  auto [o, err] = parse({"-i", "kv", "kv.json", "PUT", "/kv/a", "-d", "hi", "-H", "A: 1", "--next",
                         "GET", "/kv/a", "-HB:2", "--next", "/kv/b", "--data=x", "-d@f"});
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(o.Include);
  ASSERT_EQ(o.Requests.size(), 3u);
  EXPECT_EQ(o.Requests[0].Method, "PUT");
  EXPECT_EQ(o.Requests[0].Data, std::vector<std::string>{"hi"});
  // The space after the colon is not part of the value, so "A: 1" and the attached "-HB:2" parse
  // alike. The outer parentheses keep the macro from splitting its arguments at the comma inside
  // the braces.
  EXPECT_EQ(o.Requests[0].Headers, (host::Fields{{"A", "1"}}));
  EXPECT_EQ(o.Requests[1].Method, "GET");
  EXPECT_TRUE(o.Requests[1].Data.empty());
  EXPECT_EQ(o.Requests[1].Headers, (host::Fields{{"B", "2"}}));
  EXPECT_EQ(o.Requests[2].Target, "/kv/b");
  // Parsing keeps "@f" as written and opens nothing, so no file f is needed here; buildRequests
  // does the reading.
  EXPECT_EQ(o.Requests[2].Data, (std::vector<std::string>{"x", "@f"}));
}

// One command line mixes the accepted forms: flags bundled in "-iv", values after "=", in the next
// word, or attached as in "-C/tmp". They stand before, between and after the plain words, which
// must still come out as PLUGIN "p" and PATH "/x".
TEST(ParseArgs, ReadsGlobalOptionsAnywhereInEveryForm) {
  auto [o, err] =
      parse({"p",         "-iv",          "/x",           "--repeat=5", "--pipeline", "3",
             "--timeout", "0.25",         "--env",        "A=1",        "--env=B=",   "--log",
             "p.log",     "-C/tmp",       "-d",           "--",         "--max-data", "64K",
             "-N",        "--max-body=0", "--processes=4"});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(o.Processes, 4);
  EXPECT_TRUE(o.Include);
  EXPECT_TRUE(o.Verbose);
  EXPECT_EQ(o.Repeat, 5);
  EXPECT_EQ(o.Pipeline, 3);
  EXPECT_EQ(o.Timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(o.Environment, (std::vector<std::string>{"A=1", "B="}));
  EXPECT_EQ(o.LogPath, "p.log");
  EXPECT_EQ(o.Directory, "/tmp");
  EXPECT_EQ(o.Requests[0].Data, std::vector<std::string>{"--"});  // a value, not the end of options
  // K multiplies by 1024, so "64K" is 64 << 10, or 65536 bytes.
  EXPECT_EQ(o.MaxData, 64u << 10);
  EXPECT_EQ(parse({"p", "/x"}).value.MaxData, kDefaultMaxData);
  EXPECT_TRUE(o.NoBuffer);
  // Zero is an accepted byte count here, whereas --repeat, --processes and --timeout refuse it.
  EXPECT_EQ(o.MaxBody, 0u);
  EXPECT_FALSE(parse({"p", "/x"}).value.NoBuffer);
  EXPECT_EQ(parse({"p", "/x"}).value.MaxBody, std::size_t{64} << 20);
  EXPECT_EQ(parse({"--max-body", "1G", "p", "/x"}).value.MaxBody, std::size_t{1} << 30);
  // A part of a millisecond is rounded up, not down to no deadline at all.
  EXPECT_EQ(parse({"--timeout", "0.0001", "p", "/x"}).value.Timeout, std::chrono::milliseconds(1));
}

// Whole messages are compared, so a change of wording in the parser has to be made here too. Some
// rows depend on position: with a word already in the CONFIG place, "put" can only be meant as a
// METHOD and is refused for its spelling, while a lone word like "Cfg" would pass as CONFIG. After
// --next there is no place for a CONFIG, so "cfg" is unexpected. In "-iz" the i is a known flag,
// and the message names only the z.
TEST(ParseArgs, RefusesWithAMessageForTheUser) {
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "no PLUGIN given"},
      {{"p"}, "no PATH given"},
      {{"p", "cfg.json"}, R"(PATH must start with "/", not "cfg.json")"},
      {{"p", "c", "GET", "x", "/y"}, R"(unexpected word "c" before PATH)"},
      {{"p", "cfg.json", "put", "/kv/a"},
       R"("put" is no METHOD (write it in capitals, or give it with -X))"},
      {{"-X", "PUT", "p", "GET", "/x"}, "METHOD given twice: -X PUT and GET"},
      {{"-X", "A B", "p", "/x"}, R"(-X needs a METHOD, not "A B")"},
      {{"p", "/x", "-T", "f", "-d", "x"}, "-d and -T cannot go together in one request"},
      {{"--max-data", "1X", "p", "/x"},
       R"(--max-data needs a number of bytes (K, M or G after it), not "1X")"},
      {{"--max-data", "M", "p", "/x"},
       R"(--max-data needs a number of bytes (K, M or G after it), not "M")"},
      {{"--max-body", "-1", "p", "/x"},
       R"(--max-body needs a number of bytes (K, M or G after it), not "-1")"},
      {{"p", "/x", "--next"}, "--next needs a PATH"},
      {{"p", "/x", "--next", "cfg", "/y"}, R"(unexpected word "cfg" before PATH)"},
      {{"--bogus", "p", "/x"}, "unknown option --bogus"},
      {{"-z", "p", "/x"}, "unknown option -z"},
      {{"-iz", "p", "/x"}, "unknown option -z"},
      {{"p", "/x", "-H"}, "option -H needs a value"},
      {{"p", "/x", "--data"}, "option --data needs a value"},
      {{"p", "/x", "-H", "novalue"}, R"(-H needs "NAME: VALUE", not "novalue")"},
      {{"p", "/x", "-H", ": v"}, R"(-H needs "NAME: VALUE", not ": v")"},
      {{"--repeat", "0", "p", "/x"}, R"(--repeat needs a whole number above 0, not "0")"},
      {{"--repeat", "2x", "p", "/x"}, R"(--repeat needs a whole number above 0, not "2x")"},
      {{"--pipeline=-1", "p", "/x"}, R"(--pipeline needs a whole number above 0, not "-1")"},
      {{"--processes=0", "p", "/x"}, R"(--processes needs a whole number above 0, not "0")"},
      {{"--timeout", "0", "p", "/x"}, R"(--timeout needs a number of seconds above 0, not "0")"},
      {{"--timeout", "soon", "p", "/x"},
       R"(--timeout needs a number of seconds above 0, not "soon")"},
      {{"--include=yes", "p", "/x"}, "option --include takes no value"},
      {{"--env", "NOEQ", "p", "/x"}, R"(--env needs NAME=VALUE, not "NOEQ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(parse(c.args).err.message(), c.want);
  }
}

// With --probe the PATH may be left out, so a single word after PLUGIN is CONFIG, even one like
// "/etc/p.json" that starts with a slash. From two words on, the last is the PATH again. An empty
// CONFIG word is accepted and still fills its place, leaving "/health" as the request.
TEST(ParseArgs, ProbeMayGoWithoutARequest) {
  const struct {
    std::vector<std::string> args;
    std::string config;
    std::size_t requests;
  } cases[] = {
      {{"--probe", "p"}, "", 0},
      {{"p", "cfg.json", "--probe"}, "cfg.json", 0},
      {{"--probe", "p", "cfg.json", "/health"}, "cfg.json", 1},
      {{"--probe", "p", "/etc/p.json"}, "/etc/p.json", 0},  // no PATH: CONFIG
      {{"--probe", "p", "cfg.json", "/health", "--next", "/x"}, "cfg.json", 2},
      {{"--probe", "p", "", "/health"}, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto [o, err] = parse(c.args);
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(o.Probe);
    EXPECT_EQ(o.Plugin, "p");
    EXPECT_EQ(o.Config, c.config);
    EXPECT_EQ(o.Requests.size(), c.requests);
  }
  // Two words after PLUGIN make "b" the PATH, and --probe does not relax the rule that it starts
  // with a slash.
  EXPECT_EQ(parse({"--probe", "p", "a", "b"}).err.message(),
            R"(PATH must start with "/", not "b")");
  EXPECT_EQ(parse({"--probe"}).err.message(), "no PLUGIN given");
}

// Help is accepted without a PLUGIN, and an unknown option after it raises no error: "--bogus"
// follows "--help" in the last row.
TEST(ParseArgs, HelpNeedsNothingElse) {
  // The first element spells out its type so that the type of the list can be deduced; the bare
  // braces after it then convert to the same vector type.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"--help"}, {"p", "cfg.json", "--help", "--bogus"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto [o, err] = parse(args);
    EXPECT_FALSE(err) << err.message();
    EXPECT_TRUE(o.Help);
  }
}

// The list is kept by hand, so a new option is covered only once its name is added here.
TEST(HelpText, NamesEveryOption) {
  const std::string help = helpText();
  EXPECT_TRUE(help.starts_with("Usage: vesh-call [OPTION]... PLUGIN [CONFIG] [METHOD] PATH"));
  for (const char* option :
       {"-X, --request", "-H, --header",  "-d, --data",      "-T, --upload-file",
        "--max-data",    "-i, --include", "-v, --verbose",   "--log",
        "--env",         "-C, --dir",     "--timeout",       "--next",
        "--repeat",      "--pipeline",    "--probe",         "-h, --help",
        "SIGINT",        "Exit status:",  "-N, --no-buffer", "--max-body",
        "--processes"}) {
    EXPECT_THAT(help, HasSubstr(option)) << option;
  }
}

TEST(BuildRequests, ReadsBodiesAndChoosesTheMethod) {
  testsupport::TempDir dir;
  // The count of 9 is needed because the text holds a zero byte: without it the string would end
  // after "line\n", at 5 bytes.
  dir.write("body.bin", std::string("line\n\0end", 9));
  Options o;
  // The braces fill Method, Target, Headers and Data in that order; a fifth value, used further
  // down, names the file to upload. Without a method, data makes the request a POST and no data a
  // GET, while a given method stays, as DELETE does here without a body. Several data values are
  // joined with "&".
  o.Requests = {{"", "/a", {}, {}},
                {"", "/b", {}, {"x=1", "y=2"}},
                {"PUT", "/c", {}, {"@" + dir.file("body.bin")}},
                {"DELETE", "/d", {}, {}}};
  auto [requests, err] = buildRequests(o);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].Method, "GET");
  EXPECT_EQ(requests[1].Method, "POST");
  EXPECT_EQ(requests[1].Body, "x=1&y=2");
  EXPECT_EQ(requests[2].Body, std::string("line\n\0end", 9));  // bytes as they are
  EXPECT_EQ(requests[3].Method, "DELETE");

  o.Requests = {{"", "/a", {}, {"@" + dir.file("missing")}}};
  EXPECT_EQ(buildRequests(o).err.message(),
            "open " + dir.file("missing") + ": No such file or directory");
  o.Requests = {{"", "/a", {}, {"@-"}}, {"", "/b", {}, {"@-"}}};
  EXPECT_EQ(buildRequests(o).err.message(), "-d @- can be used once");
  // A -d and a -T that both want standard input clash just as two -d do, but with a message naming
  // both options.
  o.Requests = {{"", "/a", {}, {"@-"}}, {"", "/b", {}, {}, "-"}};
  EXPECT_EQ(buildRequests(o).err.message(), "standard input can be read once (-d @- or -T -)");
}

// The bound holds for the whole body and stops the reading one byte past
// it: /dev/zero costs the bound's worth, not more.
TEST(BuildRequests, RefusesDataOverTheBoundWhileReadingIt) {
  testsupport::TempDir dir;
  dir.write("big", std::string(1024 + 100, 'b'));
  dir.write("1021", std::string(1021, 'c'));
  Options o;
  o.MaxData = 1024;
  o.Requests = {{"", "/a", {}, {"ab", "@" + dir.file("1021")}}};  // "ab&" and 1021 bytes
  // Exactly 1024 bytes are still allowed. at() throws if the build was refused and the list is
  // empty, where plain indexing would be undefined.
  EXPECT_EQ(buildRequests(o).value.at(0).Body.size(), 1024u);
  // One byte more than before: "abc", the joining "&" and 1021 bytes make 1025. The separator
  // counts towards the bound, and the message names the value that crossed it.
  o.Requests = {{"", "/a", {}, {"abc", "@" + dir.file("1021")}}};
  EXPECT_EQ(buildRequests(o).err.message(),
            "-d @" + dir.file("1021") + ": the request's data is over 1024 bytes (see --max-data)");
  o.Requests = {{"", "/a", {}, {"@/dev/zero"}}};
  EXPECT_EQ(buildRequests(o).err.message(),
            "-d @/dev/zero: the request's data is over 1024 bytes (see --max-data)");

  const base::UniqueFd big(::open(dir.file("big").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(big);
  {
    testsupport::StdRedirect in(STDIN_FILENO, big.get());
    o.Requests = {{"", "/a", {}, {"@-"}}};
    EXPECT_EQ(buildRequests(o).err.message(),
              "-d @-: the request's data is over 1024 bytes (see --max-data)");
  }
  // The file holds 1124 bytes, so an offset of 1025 shows that reading stopped at the first byte
  // over the bound. Reading ahead into a larger buffer would show up here.
  EXPECT_EQ(::lseek(big.get(), 0, SEEK_CUR), 1025);  // shared with the redirected copy
}

// Standard input or a path that is a pipe or a terminal is read to its end
// like a file.
TEST(BuildRequests, ReadsDataFromPipesAndTerminals) {
  base::Pipe pipe = testsupport::NewPipe();
  std::thread writer([&] {
    (void)base::WriteAll(pipe.write.get(), "from a pipe", "write");
    // Closing the write end is what gives the reader its end of input; while it stays open,
    // reading to the end would go on waiting.
    pipe.write.reset();
  });
  Options o;
  o.Requests = {{"", "/a", {}, {"@-"}}};
  {
    testsupport::StdRedirect in(STDIN_FILENO, pipe.read.get());
    auto [requests, err] = buildRequests(o);
    // The join comes before the assertion because a failed assertion returns from the test, and
    // destroying a thread that is still joinable ends the whole process.
    writer.join();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(requests.at(0).Body, "from a pipe");
  }

  const base::UniqueFd terminal(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  // The terminal's other side can be opened by name only after grantpt and unlockpt, so both come
  // before ptsname is used below.
  if (!terminal || ::grantpt(terminal.get()) != 0 || ::unlockpt(terminal.get()) != 0) {
    GTEST_SKIP() << "no pseudo-terminal here";
  }
  // A typed line, then the end-of-file key at the start of the next.
  ASSERT_TRUE(base::WriteAll(terminal.get(), "typed line\n\x04", "write").value == 12);
  o.Requests = {{"", "/a", {}, {std::string("@") + ::ptsname(terminal.get())}}};
  auto [requests, err] = buildRequests(o);
  ASSERT_FALSE(err) << err.message();
  // Of the 12 bytes written, 11 arrive: the terminal takes the \x04 as end of file and does not
  // pass it on.
  EXPECT_EQ(requests.at(0).Body, "typed line\n");
}

// The fifth value names the file. An upload without a method becomes a PUT, while the given POST
// stays. The content is found only in BodyStream, and Body stays empty.
TEST(BuildRequests, UploadIsAStreamSentWithPut) {
  testsupport::TempDir dir;
  dir.write("up", "uploaded bytes");
  Options o;
  o.Requests = {{"", "/u", {}, {}, dir.file("up")}, {"POST", "/v", {}, {}, dir.file("up")}};
  auto [requests, err] = buildRequests(o);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(requests[0].Method, "PUT");
  EXPECT_EQ(requests[1].Method, "POST");
  // Stops the test on null, because the stream is dereferenced below.
  ASSERT_NE(requests[0].BodyStream, nullptr);
  EXPECT_EQ(requests[0].Body, "");
  EXPECT_EQ(base::ReadAll(*requests[0].BodyStream).value, "uploaded bytes");

  o.Requests = {{"", "/u", {}, {}, dir.file("missing")}};
  EXPECT_EQ(buildRequests(o).err.message(),
            "open " + dir.file("missing") + ": No such file or directory");
  o.Requests = {{"", "/u", {}, {}, dir.file("up")}};
  // The same file was accepted above, so only the repeat count can cause this refusal: a stream
  // read to its end has nothing left for a second sending.
  o.Repeat = 2;
  EXPECT_EQ(buildRequests(o).err.message(), "-T sends its file once: not with --repeat");
}

}  // namespace
}  // namespace call
