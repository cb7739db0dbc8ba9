/*
 * Checks how the service setup object derives its config path, log path and executable directory
 * from an argument vector, what repeated setup keeps, and that the factory shares one instance.
 */
#include "vesh/clar/clar.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(SetupOsArgs, ResolvesPathsByPosition) {
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string config, log, exeDir;
  } cases[] = {
      {"no argument after the name", {"plugin"}, "cfg.json", "run.log", "."},
      {"empty arguments select the defaults", {"plugin", "", ""}, "cfg.json", "run.log", "."},
      {"both given", {"/opt/p/plugin", "a.json", "b.log"}, "a.json", "b.log", "/opt/p"},
      {"later arguments change nothing",
       {"plugin", "a.json", "b.log", "c", "d"},
       "a.json",
       "b.log",
       "."},
      {"directory part is cleaned",
       {"/opt/plugins/bin//plugin", "a.json"},
       "a.json",
       "run.log",
       "/opt/plugins/bin"},
      {"relative directory with dot elements", {"./x/../bin/plugin"}, "cfg.json", "run.log", "bin"},
      {"terminator is just a path here", {"plugin", "--", "b.log"}, "--", "b.log", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each row, because the executable directory outlives a later call that has
    // no usable argument zero.
    clar::serviceInit s;
    // 1 and 2 are the indexes in args of the config and log paths: {"plugin", "--", "b.log"} gives
    // "--" and "b.log".
    s.SetupOsArgs("cfg.json", "run.log", c.args, 1, 2);
    EXPECT_EQ(s.GetConfigPath(), c.config);
    EXPECT_EQ(s.GetLogFilePath(), c.log);
    EXPECT_EQ(s.GetExecutablePath(), c.exeDir);
  }
}

TEST(SetupOsArgs, EmptyArgumentZeroKeepsTheExecutablePath) {
  clar::serviceInit s;
  // The calls share one object and their order matters: this one sets "/usr/bin", which the next
  // two must leave alone.
  s.SetupOsArgs("c", "l", {"/usr/bin/plugin"}, 1, 2);
  s.SetupOsArgs("c", "l", {""}, 1, 2);
  EXPECT_EQ(s.GetExecutablePath(), "/usr/bin");
  s.SetupOsArgs("c", "l", {}, 1, 2);
  EXPECT_EQ(s.GetExecutablePath(), "/usr/bin");
  EXPECT_EQ(s.GetConfigPath(), "c");
}

TEST(ServiceInitFactory, HandsOutOneProcessWideInstance) {
  clar::ServiceInit& a = clar::ServiceInitFactoryImpl{}.GetServiceInit();
  clar::ServiceInit& b = clar::ServiceInitFactoryImpl{}.GetServiceInit();
  EXPECT_EQ(&a, &b);
  // Holds only while no earlier test in this process sets up the shared instance; the tests above
  // use local objects.
  EXPECT_EQ(a.GetConfigPath(), "");  // created empty
  EXPECT_EQ(a.GetExecutablePath(), "");
}

}  // namespace
