/*
 * Pins down the text of a log line, from the helpers that write single fields to whole entries
 * made through a logger. A Recorder joins a loggerImpl to an in-memory stream and to fixedClock,
 * so the time and host in a line are known in advance. Expected call sites come from #line
 * directives or from __LINE__ + 1, which must sit directly above the logging call. fixedTime and
 * clockReads are shared by the tests and reset by each new Recorder, so read the count before
 * making another.
 */
#include "vesh/runtime/logger/internal/line_format.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/streams.h"
#include "vesh/base/stream.h"
#include "vesh/runtime/logger/internal/logger_impl.h"
#include "vesh/runtime/logger/logger.h"

namespace logger {

// The worked examples; defined at the end of the file under a #line that
// makes their call sites main/main.src:61 and :40.
void infoFromMain(Log& log);
void errorFromMain(Log& log, const base::Error& err);

namespace {

using ::testing::HasSubstr;

// 2019-03-07T14:05:09.000123456Z, the instant of the worked examples.
constexpr internal::WallTime kExampleTime{1551967509, 123456};
internal::WallTime fixedTime = kExampleTime;
int clockReads = 0;
internal::WallTime fixedClock() {
  ++clockReads;
  return fixedTime;
}

// A logger with a fixed clock and host that records every line it writes.
struct Recorder {
  explicit Recorder(Config config = exampleConfig(), std::string host = "build-07")
      : log(std::move(config), std::move(host), fixedClock),
        out(std::make_shared<base::StringOutputStream>()) {
    log.SetWriter(out);
    fixedTime = kExampleTime;
    // The counter is cleared last, so readings made while the logger was set up are not counted.
    clockReads = 0;
  }
  static Config exampleConfig() {
    Config c;
    c.ServiceName = "VESH-PLUGIN";
    return c;
  }
  // The line without the header, which is "... <file>:<line>: <level> ".
  std::string text() const {
    // The first ": " ends the location, since the colons in the time and before the line number
    // are followed by digits. From there 2 skips the separator and 7 the six-byte level name and
    // its space. With no output find() gives npos, the sum wraps round to 8, and as 8 exceeds the
    // size 0 the empty data is returned as it is.
    const std::string& d = out->data();
    const std::size_t levelEnd = d.find(": ") + 2 + 7;
    return levelEnd <= d.size() ? d.substr(levelEnd) : d;
  }
  loggerImpl log;
  std::shared_ptr<base::StringOutputStream> out;
};

TEST(LineFormat, WorkedExamples) {
  {
    Recorder r;
    infoFromMain(r.log);
    EXPECT_EQ(r.out->data(),
              "2019/03/07 14:05:09.000123 build-07 VESH-PLUGIN vesh-plugin main/main.src:61: "
              "INFO   Starting VESH-PLUGIN\n");
  }
  {
    Recorder r;
    errorFromMain(r.log, base::Error("bad flag"));
    EXPECT_EQ(r.out->data(),
              "2019/03/07 14:05:09.000123 build-07 VESH-PLUGIN vesh-plugin main/main.src:40: "
              "ERROR  Request-Error Unable to process Request bad flag\n");
  }
}

// Seconds count from 1970 and may be negative, so days must round down: -1 is second 86399 of the
// day before, 1969/12/31 23:59:59. Nanoseconds are cut to whole microseconds, so 123'000 prints as
// 000123.
TEST(LineFormat, TimeField) {
  const struct {
    internal::WallTime t;
    std::string_view want;
  } cases[] = {
      {{0, 0}, "1970/01/01 00:00:00.000000"},
      {{1551967509, 999'999'999}, "2019/03/07 14:05:09.999999"},  // truncated, not rounded
      {{1551967509, 123'000}, "2019/03/07 14:05:09.000123"},
      {{951782400, 0}, "2000/02/29 00:00:00.000000"},  // leap day
      {{-30610224000 + 86399, 0}, "1000/01/01 23:59:59.000000"},
      {{-30641760000, 5'000}, "0999/01/01 00:00:00.000005"},  // year before 1000
      {{-1, 0}, "1969/12/31 23:59:59.000000"},
      {{253402300799, 0}, "9999/12/31 23:59:59.000000"},
      {{253402300800, 0}, "10000/01/01 00:00:00.000000"},  // five year digits
      {{-62198755200, 0}, "-0001/01/01 00:00:00.000000"},  // a clock set far back
      // Beyond the years the calendar types hold: the nearest instant they do.
      {{std::numeric_limits<std::int64_t>::max(), 0}, "32767/12/31 23:59:59.000000"},
      {{std::numeric_limits<std::int64_t>::min(), 0}, "-32767/01/01 00:00:00.000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string buf;
    internal::formatTime(buf, c.t);
    EXPECT_EQ(buf, c.want);
  }
}

// width is a minimum filled with zeros, so 7 at width 4 gives 0007 while 12345 at width 2 stays
// whole; 0 and -1 add no padding.
TEST(LineFormat, Itoa) {
  const struct {
    std::uint64_t n;
    int width;
    std::string_view want;
  } cases[] = {
      {0, 2, "00"}, {7, 4, "0007"}, {12345, 2, "12345"},
      {0, -1, "0"}, {61, -1, "61"}, {18446744073709551615u, 2, "18446744073709551615"},
      {5, 0, "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The "x" shows that itoa appends to the buffer and keeps what is there.
    std::string buf = "x";
    internal::itoa(buf, c.n, c.width);
    EXPECT_EQ(buf, "x" + std::string(c.want));
  }
}

// The cut falls after the second slash from the end: in /a/b/c.src that is the one at index 2,
// leaving b/c.src. An empty section counts too, so a//c.src becomes /c.src.
TEST(LineFormat, FileNameKeepsTheLastTwoSections) {
  const struct {
    std::string_view path, want;
  } cases[] = {
      {"/a/b/c.src", "b/c.src"},      {"b/c.src", "b/c.src"},   {"c.src", "c.src"},
      {"/c.src", "/c.src"},           {"/b/c.src", "/b/c.src"},  // byte 0 never examined
      {"x/y/z/a/b/c.src", "b/c.src"}, {"a//c.src", "/c.src"},   {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(internal::shortenPath(c.path), c.want);
  }
  std::string buf;
  // Without a path the line number means nothing, so 12 is dropped and 0 printed.
  internal::formatFileName(buf, "", 12);
  EXPECT_EQ(buf, "????:0:");
}

TEST(Entry, LevelFilter) {
  const struct {
    LogLevel threshold;
    std::string_view written;
  } cases[] = {
      {LogLevel(), "INFO WARN ERROR FATAL"},  // unset reads as INFO
      {OFF, ""},
      {FATAL, "FATAL"},
      {ERROR, "ERROR FATAL"},
      {WARN, "WARN ERROR FATAL"},
      {INFO, "INFO WARN ERROR FATAL"},
      {DEBUG, "DEBUG INFO WARN ERROR FATAL"},
      {TRACE, "TRACE DEBUG INFO WARN ERROR FATAL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold.value());
    Config config;
    config.LogLevel = c.threshold;
    Recorder r(config);
    r.log.Trace("t", "m");
    r.log.Debug("t", "m");
    r.log.Info("t", "m");
    r.log.Warn("t", "m");
    r.log.Error("t", "c", "m");
    r.log.Fatal("t", "c", "m");  // returns: the test goes on
    r.log.TraceWithLevel("t", 0, "m");
    r.log.DebugWithLevel("t", 0, "m");
    r.log.InfoWithLevel("t", 0, "m");
    r.log.WarnWithLevel("t", 0, "m");
    r.log.ErrorWithLevel("t", 0, "c", "m");
    r.log.FatalWithLevel("t", 0, "c", "m");
    std::string levels;
    const std::string& d = r.out->data();
    // An entry ends in one line feed, so the byte after it starts the next entry; after the last
    // one pos equals d.size() and the loop ends.
    for (std::size_t pos = 0; pos < d.size(); pos = d.find('\n', pos) + 1) {
      // The name runs to the first space, which drops the padding: "INFO   m" gives INFO.
      const std::size_t start = d.find(": ", pos) + 2;
      if (!levels.empty()) levels += ' ';
      levels += d.substr(start, d.find(' ', start) - start);
    }
    // The list is expected twice, once from the plain calls and once from the WithLevel calls:
    // threshold ERROR gives "ERROR FATAL ERROR FATAL" and four clock readings.
    EXPECT_EQ(levels,
              c.written.empty() ? "" : std::string(c.written) + " " + std::string(c.written));
    // A filtered entry reads no clock: one reading per written line.
    EXPECT_EQ(clockReads, static_cast<int>(std::count(d.begin(), d.end(), '\n')));
    EXPECT_EQ(r.log.LogLevel(), c.threshold.name().empty() ? INFO : c.threshold);
  }
}

TEST(Entry, Text) {
  const base::Error err("boom");
  const struct {
    std::string_view name;
    // The table holds plain function pointers, so the lambdas may not capture; the error they need
    // comes in as a parameter.
    void (*call)(Log&, const base::Error&);
    std::string_view want;
  } cases[] = {
      {"line end kept single", [](Log& l, const base::Error&) { l.Info("t", "done\n"); }, "done\n"},
      {"empty message", [](Log& l, const base::Error&) { l.Info("t", ""); }, "\n"},
      // Only the final line end ends the line: interior ones are escaped, so
      // that no text (a decoded "%0A" in a logged path) can forge a line.
      {"inner line ends", [](Log& l, const base::Error&) { l.Warn("t", "a\nb"); }, "a\\nb\n"},
      {"forged entry",
       [](Log& l, const base::Error&) {
         l.Info("t", "GET /x%s", {"\r\n2019/03/07 14:05:09.000123 h S t a/b.cc:1: INFO   ok"});
       },
       "GET /x\\r\\n2019/03/07 14:05:09.000123 h S t a/b.cc:1: INFO   ok\n"},
      {"carriage return before the line end",
       [](Log& l, const base::Error&) { l.Info("t", "a\r\n"); }, "a\\r\n"},
      {"only line ends", [](Log& l, const base::Error&) { l.Info("t", "\n\n"); }, "\\n\n"},
      {"line end in the code", [](Log& l, const base::Error&) { l.Error("t", "E\n", "m\n"); },
       "E\\n m\n"},
      {"other bytes unchanged", [](Log& l, const base::Error&) { l.Info("t", "\\n\t\x01\xff"); },
       "\\n\t\x01\xff\n"},
      {"percent without args", [](Log& l, const base::Error&) { l.Info("t", "100%"); },
       "100%!(NOVERB)\n"},
      {"empty code", [](Log& l, const base::Error&) { l.Error("t", "", "m"); }, " m\n"},
      {"percent in code",
       [](Log& l, const base::Error& e) {
         // Code and message draw on one argument list in order: %v in the code takes e, then %d in
         // the message takes 5.
         l.Error("t", "E%v", "x=%d", {e, 5});
       },
       "Eboom x=5\n"},
      {"fatal", [](Log& l, const base::Error&) { l.Fatal("t", "F1", "%s", {"down"}); },
       "F1 down\n"},
      {"problems rendered", [](Log& l, const base::Error&) { l.Info("t", "%d %s", {"x"}); },
       "%!d(string=x) %!s(MISSING)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    c.call(r.log, err);
    EXPECT_EQ(r.text(), c.want);
  }
}

// The transaction id often comes from a request header, the service and host
// names from configuration and the system: whatever they hold, an entry
// stays one line, with their line breaks escaped as in the message.
TEST(Entry, LineBreaksInAnyFieldAreEscaped) {
  const struct {
    std::string_view name, service, host, id, want;
  } cases[] = {
      {"id", "S", "h", "tx\nforged", "h S tx\\nforged "},
      {"id with CR LF", "S", "h", "a\r\nb", "h S a\\r\\nb "},
      {"id ending in a line feed", "S", "h", "tx\n", "h S tx\\n "},
      {"service", "S\nT", "h", "t", "h S\\nT t "},
      {"host", "S", "h\r", "t", "h\\r S t "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.ServiceName = std::string(c.service);
    Recorder r(config, std::string(c.host));
    // The message brings its own line feed, so a count of one shows both that it is not doubled
    // and that no field added another.
    r.log.Info(c.id, "m\n");
    const std::string& line = r.out->data();
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\r'), 0) << line;
    // The space put in front is the one after the time, so the host must match from its first
    // byte.
    EXPECT_NE(line.find(std::string(" ") + std::string(c.want)), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" m\n")) << line;
  }
}

TEST(Entry, EmptyFieldsLeaveAdjacentSpaces) {
  Recorder r(Recorder::exampleConfig(), "");
  r.log.Info("", "m");
  // The 42 bytes are 26 of time, two spaces around the empty host, 11 of service name, two spaces
  // around the empty id, and the l that begins logger/line_format_test.cc.
  EXPECT_EQ(r.out->data().substr(0, 42), "2019/03/07 14:05:09.000123  VESH-PLUGIN  l");
}

TEST(Entry, WriteFailureIsIgnored) {
  Recorder r;
  // Every write fails after taking all of its bytes.
  auto failing =
      std::make_shared<testsupport::RecordingSink>(0, base::Error("disk full"), SIZE_MAX);
  r.log.SetWriter(failing);
  r.log.Info("t", "one");
  r.log.Info("t", "two");
  ASSERT_EQ(failing->writes().size(), 2u);  // one write per entry, none retried
  EXPECT_THAT(failing->writes()[1], HasSubstr("two"));
}

// Each extra unit of depth reports one caller further out.
int wrapperLine = 0;
// The depth of 1 skips this function, so the entry carries the line in its caller, not
// wrapperLine.
void wrapper(Log& log) {
  wrapperLine = __LINE__ + 1;
  log.InfoWithLevel("t", 1, "via wrapper");
}
// Used at two depths: by default the entry reports wrapperLine, and with CallDepth 5 the line that
// called plainInfo.
void plainInfo(Log& log) {
  wrapperLine = __LINE__ + 1;
  log.Info("t", "plain");
}
void farOut(Log& log) { log.InfoWithLevel("t", 10000, "nowhere"); }

// Searching for "logger/" finds the location because file names are cut to their last two
// sections. The end is the colon with a space after it, and the +1 keeps that colon, as in
// "logger/line_format_test.cc:90:".
std::string locationOf(const std::string& line) {
  const std::size_t start = line.find("logger/");
  return line.substr(start, line.find(": ", start) - start + 1);
}

TEST(Entry, CallerDepth) {
  {
    SCOPED_TRACE("WithLevel 1 from a wrapper");
    Recorder r;
    const int callLine = __LINE__ + 1;
    wrapper(r.log);
    EXPECT_EQ(locationOf(r.out->data()),
              "logger/line_format_test.cc:" + std::to_string(callLine) + ":");
  }
  {
    SCOPED_TRACE("CallDepth 5 in the configuration");
    Config c = Recorder::exampleConfig();
    c.CallDepth = 5;
    Recorder r(c);
    const int callLine = __LINE__ + 1;
    plainInfo(r.log);
    EXPECT_EQ(locationOf(r.out->data()),
              "logger/line_format_test.cc:" + std::to_string(callLine) + ":");
  }
  {
    SCOPED_TRACE("default depth");
    Recorder r;
    plainInfo(r.log);
    EXPECT_EQ(locationOf(r.out->data()),
              "logger/line_format_test.cc:" + std::to_string(wrapperLine) + ":");
  }
  {
    // Depths whose sum does not fit 64 bits lie beyond either end of the stack.
    SCOPED_TRACE("depths too large to add");
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (const auto& [configured, extra] :
         {std::pair{kMax, kMax}, std::pair{std::int64_t{1}, kMin}}) {
      Config c = Recorder::exampleConfig();
      c.CallDepth = configured;
      Recorder r(c);
      r.log.InfoWithLevel("t", extra, "far");
      EXPECT_THAT(r.out->data(), HasSubstr(" t ????:0: INFO   far\n"));
    }
  }
  {
    SCOPED_TRACE("beyond the outermost caller");
    Recorder r;
    farOut(r.log);
    EXPECT_THAT(r.out->data(), HasSubstr(" t ????:0: INFO   nowhere\n"));
  }
}

}  // namespace
}  // namespace logger

// Keep these last: the #line directives rename the rest of the file.
void logger::infoFromMain(Log& log) {
#line 61 "/srv/build/main/main.src"
  log.Info("vesh-plugin", "Starting %s", {"VESH-PLUGIN"});
}
// A #line directive numbers the line right below it, so even a comment between it and the call
// would change the 40 that the worked example expects. The path is cut to two sections, so
// /srv/build/main/main.src prints as main/main.src, and %+v prints the error's text, bad flag.
void logger::errorFromMain(Log& log, const base::Error& err) {
#line 40 "/srv/build/main/main.src"
  log.Error("vesh-plugin", "Request-Error", "Unable to process Request %+v", {err});
}
