// vesh-call's command line and the requests built from it.
#include "vesh/call/internal/options.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vesh/call/internal/call.h"

namespace call {
namespace {

using ::testing::HasSubstr;

base::Result<Options> parse(std::vector<std::string> args) { return parseArgs(args); }

struct Want {
  std::string plugin, config, method, target;
};

TEST(ParseArgs, TellsPluginConfigMethodAndPathApart) {
  const struct {
    std::vector<std::string> args;
    Want want;
  } cases[] = {
      {{"p", "/x"}, {"p", "", "", "/x"}},
      {{"p", "cfg.json", "/x"}, {"p", "cfg.json", "", "/x"}},
      {{"p", "PUT", "/kv/a"}, {"p", "", "PUT", "/kv/a"}},
      {{"p", "cfg.json", "PUT", "/kv/a"}, {"p", "cfg.json", "PUT", "/kv/a"}},
      {{"p", "cfg.json", "put", "/kv/a"}, {"p", "cfg.json", "put", "/kv/a"}},  // two words: both
      {{"p", "M-SEARCH_2", "/x"}, {"p", "", "M-SEARCH_2", "/x"}},
      {{"p", "Cfg", "/x"}, {"p", "Cfg", "", "/x"}},  // a method is all capitals
      {{"p", "OPTIONS", "*"}, {"p", "", "OPTIONS", "*"}},
      {{"-i", "p", "c", "/x?a=1&b=2"}, {"p", "c", "", "/x?a=1&b=2"}},
      {{"p", "--", "/x"}, {"p", "", "", "/x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto [o, err] = parse(c.args);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(o.Plugin, c.want.plugin);
    EXPECT_EQ(o.Config, c.want.config);
    ASSERT_EQ(o.Requests.size(), 1u);
    EXPECT_EQ(o.Requests[0].Method, c.want.method);
    EXPECT_EQ(o.Requests[0].Target, c.want.target);
  }
}

TEST(ParseArgs, NextStartsARequestWithItsOwnOptions) {
  auto [o, err] = parse({"-i", "kv", "kv.json", "PUT", "/kv/a", "-d", "hi", "-H", "A: 1", "--next",
                         "GET", "/kv/a", "-HB:2", "--next", "/kv/b", "--data=x", "-d@f"});
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(o.Include);
  ASSERT_EQ(o.Requests.size(), 3u);
  EXPECT_EQ(o.Requests[0].Method, "PUT");
  EXPECT_EQ(o.Requests[0].Data, std::vector<std::string>{"hi"});
  EXPECT_EQ(o.Requests[0].Headers, (host::Fields{{"A", "1"}}));
  EXPECT_EQ(o.Requests[1].Method, "GET");
  EXPECT_TRUE(o.Requests[1].Data.empty());
  EXPECT_EQ(o.Requests[1].Headers, (host::Fields{{"B", "2"}}));
  EXPECT_EQ(o.Requests[2].Target, "/kv/b");
  EXPECT_EQ(o.Requests[2].Data, (std::vector<std::string>{"x", "@f"}));
}

TEST(ParseArgs, ReadsGlobalOptionsAnywhereInEveryForm) {
  auto [o, err] = parse({"p", "-iv", "/x", "--repeat=5", "--pipeline", "3", "--timeout", "0.25",
                         "--env", "A=1", "--env=B=", "--log", "p.log", "-C/tmp", "-d", "--"});
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(o.Include);
  EXPECT_TRUE(o.Verbose);
  EXPECT_EQ(o.Repeat, 5);
  EXPECT_EQ(o.Pipeline, 3);
  EXPECT_EQ(o.Timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(o.Environment, (std::vector<std::string>{"A=1", "B="}));
  EXPECT_EQ(o.LogPath, "p.log");
  EXPECT_EQ(o.Directory, "/tmp");
  EXPECT_EQ(o.Requests[0].Data, std::vector<std::string>{"--"});  // a value, not the end of options
  // A part of a millisecond is rounded up, not down to no deadline at all.
  EXPECT_EQ(parse({"--timeout", "0.0001", "p", "/x"}).value.Timeout, std::chrono::milliseconds(1));
}

TEST(ParseArgs, RefusesWithAMessageForTheUser) {
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "no PLUGIN given"},
      {{"p"}, "no PATH given"},
      {{"p", "cfg.json"}, R"(PATH must start with "/", not "cfg.json")"},
      {{"p", "c", "GET", "x", "/y"}, R"(unexpected word "c" before PATH)"},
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

TEST(ParseArgs, HelpNeedsNothingElse) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"--help"}, {"p", "cfg.json", "--help", "--bogus"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto [o, err] = parse(args);
    EXPECT_FALSE(err) << err.message();
    EXPECT_TRUE(o.Help);
  }
}

TEST(HelpText, NamesEveryOption) {
  const std::string help = helpText();
  EXPECT_TRUE(help.starts_with("Usage: vesh-call [OPTION]... PLUGIN [CONFIG] [METHOD] PATH"));
  for (const char* option : {"-H, --header", "-d, --data", "-i, --include", "-v, --verbose",
                             "--log", "--env", "-C, --dir", "--timeout", "--next", "--repeat",
                             "--pipeline", "-h, --help", "Exit status:"}) {
    EXPECT_THAT(help, HasSubstr(option)) << option;
  }
}

TEST(BuildRequests, ReadsBodiesAndChoosesTheMethod) {
  testsupport::TempDir dir;
  dir.write("body.bin", std::string("line\n\0end", 9));
  Options o;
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
}

}  // namespace
}  // namespace call
