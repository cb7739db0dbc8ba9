/*
 * Checks how logger settings are read from JSON text and how gaps in a Config are filled.
 * UnmarshalJSON reports no error for the inputs tried here: text it can't match becomes a
 * fallback, INFO for a level and FILE for a destination. In Config the lower-case accessors work
 * out the value in effect, and those other than logLevel() and calldepth() also write a default
 * back into their field. The tests therefore call the accessor first and look at the field second.
 */
#include <string>

#include <gtest/gtest.h>

#include "vesh/base/path.h"
#include "vesh/runtime/logger/logger.h"
#include "vesh/runtime/util/util.h"

namespace logger {
namespace {

// Matching ignores case and the white space around the JSON string, but not white space inside the
// quotes: " debug" falls back to INFO.
TEST(LevelJson, Unmarshal) {
  const struct {
    std::string_view json;
    LogLevel want;
  } cases[] = {
      {R"("info")", INFO},
      {R"("Info")", INFO},
      {R"("INFO")", INFO},
      {" \n\t\"info\"\r\n ", INFO},
      {R"("debug")", DEBUG},
      {R"("off")", OFF},
      {R"("fatal")", FATAL},
      {R"("Error")", ERROR},
      {R"("warn")", WARN},
      {R"("trace")", TRACE},
      {R"("verbose")", INFO},
      {"40", INFO},
      {"true", INFO},
      {"null", INFO},
      {R"(" debug")", INFO},
      {R"("debug ")", INFO},
      {"", INFO},
      {"debug", INFO},            // no quotes
      {"\"\xC4\xB1nfo\"", INFO},  // dotless i upper-cases to I
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    LogLevel l = TRACE;  // every input overwrites the record
    // Start from a level other than the wanted one, or an UnmarshalJSON that did nothing would
    // pass the trace case.
    if (c.want == TRACE) l = OFF;
    EXPECT_FALSE(l.UnmarshalJSON(c.json));
    EXPECT_EQ(l, c.want);
  }
}

TEST(DestinationJson, Unmarshal) {
  const struct {
    std::string_view json;
    Destination want;
  } cases[] = {
      {R"("stderr")", STDERR},       {R"( "Stdout" )", STDOUT}, {R"("discard")", DISCARD},
      {R"("file")", FILE},           {R"("console")", FILE},    {"null", FILE},
      {"\"\xC5\xBFtderr\"", STDERR},  // long s upper-cases to S
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Start from a different destination, so that only a real write can give the wanted one.
    Destination d = c.want == DISCARD ? STDOUT : DISCARD;
    EXPECT_FALSE(d.UnmarshalJSON(c.json));
    EXPECT_EQ(d, c.want);
  }
}

TEST(Json, MarshalWritesTheValueUnchanged) {
  EXPECT_EQ(WARN.MarshalJSON(), "\"WARN\"");
  EXPECT_EQ(DISCARD.MarshalJSON(), "\"DISCARD\"");
  for (const LogLevel& l : {OFF, FATAL, ERROR, WARN, INFO, DEBUG, TRACE}) {
    SCOPED_TRACE(l.value());
    // name() is the padded form, six bytes with trailing spaces, while MarshalJSON writes the bare
    // word: "WARN", not "WARN  ".
    EXPECT_EQ(l.name().size(), 6u);
    LogLevel back;
    back.UnmarshalJSON(l.MarshalJSON());
    EXPECT_EQ(back, l);
  }
  EXPECT_EQ(OFF.name(), "OFF   ");
  EXPECT_EQ(INFO.name(), "INFO  ");
}

TEST(Config, ZeroRecordReadsDefaults) {
  Config c;
  const std::string process = util::ProcessName();
  EXPECT_EQ(c.logLevel(), INFO);
  EXPECT_EQ(c.calldepth(), MIN_CALL_DEPTH);
  EXPECT_EQ(c.name(), process);
  EXPECT_EQ(c.serviceName(), process);
  EXPECT_EQ(c.filler(), "-");
  EXPECT_EQ(c.destination(), FILE);
  EXPECT_EQ(c.maxSize(), 20);
  EXPECT_EQ(c.maxBackups(), 5);
  EXPECT_EQ(c.maxAge(), 30);
  EXPECT_EQ(c.fileName(), base::Join({util::InvocationPath(), process + ".log"}));
  // Stored defaults are now in the record; the level and depth are not.
  EXPECT_EQ(c.Name, process);
  EXPECT_EQ(c.ServiceName, process);
  EXPECT_EQ(c.Filler, "-");
  EXPECT_EQ(c.Destination, FILE);
  EXPECT_EQ(c.MaxSize, 20);
  EXPECT_EQ(c.MaxBackups, 5);
  EXPECT_EQ(c.MaxAge, 30);
  EXPECT_FALSE(c.FileName.empty());
  EXPECT_EQ(c.LogLevel, LogLevel());
  EXPECT_EQ(c.CallDepth, 0);
}

TEST(Config, NumbersBelowOneTakeTheDefault) {
  const struct {
    std::int64_t in, size, backups, age;
  } cases[] = {
      {0, 20, 5, 30},
      {-3, 20, 5, 30},
      {1, 1, 1, 1},
      {400, 400, 400, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Config cfg;
    cfg.MaxSize = cfg.MaxBackups = cfg.MaxAge = c.in;
    // -3 is treated like 0 and gives 20, 5 and 30, while 1 is already kept as it is.
    EXPECT_EQ(cfg.maxSize(), c.size);
    EXPECT_EQ(cfg.maxBackups(), c.backups);
    EXPECT_EQ(cfg.maxAge(), c.age);
  }
  Config depth;
  depth.CallDepth = 5;
  EXPECT_EQ(depth.calldepth(), 5);
}

TEST(Config, DestinationOutsideTheRangeBecomesFile) {
  for (const std::int64_t order : {0, 5, 7, -1}) {
    SCOPED_TRACE(order);
    Config c;
    // The order decides, not the text: the text says STDERR, yet orders 0, 5, 7 and -1 read as
    // FILE.
    c.Destination = Destination(order, "\"STDERR\"");
    EXPECT_EQ(c.destination(), FILE);
    EXPECT_EQ(c.Destination, FILE);
  }
  Config kept;
  kept.Destination = STDERR;
  EXPECT_EQ(kept.destination(), STDERR);
}

// A derived file name is the process name, then "-" and Name without its spaces, then ".log", in
// the invocation directory. An empty Name, or one equal to the process name, adds no suffix.
TEST(Config, FileName) {
  const std::string dir = util::InvocationPath();
  const std::string process = util::ProcessName();
  const struct {
    std::string name, fileName, want;
  } cases[] = {
      {"", "", base::Join({dir, process + ".log"})},
      {process, "", base::Join({dir, process + ".log"})},
      {"Audit Trail", "", base::Join({dir, process + "-AuditTrail.log"})},
      {"Discard-Logger", "", base::Join({dir, process + "-Discard-Logger.log"})},
      {"Audit Trail", "/var/log/x", "/var/log/x"},  // given names are used unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.Name = c.name;
    cfg.FileName = c.fileName;
    EXPECT_EQ(cfg.fileName(), c.want);
    EXPECT_EQ(cfg.FileName, c.want);
  }
}

}  // namespace
}  // namespace logger
