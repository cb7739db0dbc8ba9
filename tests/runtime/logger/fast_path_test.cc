// The entry's fast path against the careful formatting it stands in for:
// every line it writes must be byte for byte the careful one.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vesh/base/format.h"
#include "vesh/base/stream.h"
#include "vesh/runtime/logger/internal/line_format.h"
#include "vesh/runtime/logger/internal/logger_impl.h"
#include "vesh/runtime/logger/logger.h"

namespace logger {
namespace {

using internal::FixedLine;
using internal::WallTime;

TEST(FixedLine, CopiesEveryLengthExactlyAndStopsAtCapacity) {
  const std::string source = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (std::size_t n = 0; n <= source.size(); ++n) {
    SCOPED_TRACE(n);
    std::string area(80, '#');  // a byte past the copy must stay '#'
    FixedLine line(area.data(), n + 1);
    ASSERT_TRUE(line.put('<'));
    ASSERT_TRUE(line.put(std::string_view(source).substr(0, n)));
    EXPECT_EQ(line.text(), "<" + source.substr(0, n));
    EXPECT_EQ(area.substr(n + 1), std::string(80 - n - 1, '#'));
    // Full: one more byte fails, and so does everything after it.
    EXPECT_FALSE(line.put('x'));
    EXPECT_FALSE(line.put(std::string_view()));
    EXPECT_FALSE(line.ok());
  }
}

TEST(FixedLine, NumbersMatchItoa) {
  const std::uint64_t values[] = {0,
                                  1,
                                  9,
                                  10,
                                  99,
                                  100,
                                  999'999,
                                  1'000'000,
                                  4'294'967'295,
                                  std::numeric_limits<std::uint64_t>::max()};
  for (const std::uint64_t v : values) {
    SCOPED_TRACE(v);
    char area[64];
    FixedLine line(area, sizeof area);
    ASSERT_TRUE(line.putDecimal(v));
    std::string want;
    internal::itoa(want, v, -1);
    EXPECT_EQ(line.text(), want);
    if (v < 1'000'000) {
      FixedLine six(area, sizeof area);
      ASSERT_TRUE(six.putSixDigits(static_cast<std::uint32_t>(v)));
      want.clear();
      internal::itoa(want, v, 6);
      EXPECT_EQ(six.text(), want);
    }
  }
}

// The clock entries read (straight from the vDSO where there is one) is the
// system's wall clock: a reading lies between two of the C library's.
TEST(WallClock, ReadsTheSystemClock) {
  const auto nanos = [](std::int64_t sec, std::int64_t nsec) { return sec * 1'000'000'000 + nsec; };
  for (int i = 0; i < 1000; ++i) {
    timespec before{}, after{};
    ::clock_gettime(CLOCK_REALTIME, &before);
    const WallTime now = internal::wallClockNow();
    ::clock_gettime(CLOCK_REALTIME, &after);
    ASSERT_GE(now.nsec, 0);
    ASSERT_LE(now.nsec, 999'999'999);
    ASSERT_LE(nanos(before.tv_sec, before.tv_nsec), nanos(now.sec, now.nsec));
    ASSERT_LE(nanos(now.sec, now.nsec), nanos(after.tv_sec, after.tv_nsec));
  }
}

std::string carefulTime(WallTime t) {
  std::string s;
  internal::formatTime(s, t);
  return s;
}

// The cache of the second is filled, reused and replaced in every order the
// instants below come in: ascending, within a second, back in time.
TEST(PutTime, MatchesFormatTimeOverSecondsDaysAndYears) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::vector<WallTime> instants = {
      {0, 0},
      {0, 999'999'999},
      {-1, 0},
      {-1, 999'999'999},
      {1551967509, 0},
      {1551967509, 123456},
      {1551967509, 999},
      {1551967510, 1000},
      {951782399, 5},
      {951782400, 5},
      {4102444799, 0},
      {4102444800, 0},  // leap day, 2100
      {-62135596800, 0},
      {-62135596801, 0},
      {kMin, 1},
      {kMax, 999'999'000},
      {253402300799, 0},
      {253402300800, 0},  // the last second of year 9999 and the next
  };
  std::mt19937_64 rng(20190307);
  std::uniform_int_distribution<std::int64_t> secs(-2'000'000'000'000, 2'000'000'000'000);
  std::uniform_int_distribution<std::int32_t> nanos(0, 999'999'999);
  for (int i = 0; i < 2000; ++i) {
    const std::int64_t s = (i % 3 == 0) ? secs(rng) : 1'700'000'000 + (i / 4) * 86'399;
    instants.push_back({s, nanos(rng)});
    instants.push_back({s, nanos(rng)});  // the same second again: from the cache
  }
  internal::SecondText cache;
  for (const WallTime t : instants) {
    SCOPED_TRACE(std::to_string(t.sec) + "." + std::to_string(t.nsec));
    char area[64];
    FixedLine line(area, sizeof area);
    ASSERT_TRUE(internal::putTime(line, t, cache));
    EXPECT_EQ(line.text(), carefulTime(t));
  }
}

TEST(PutTime, RefusesNanosecondsOutsideTheSecond) {
  internal::SecondText cache;
  for (const std::int32_t nsec : {-1, 1'000'000'000, std::numeric_limits<std::int32_t>::min()}) {
    SCOPED_TRACE(nsec);
    char area[64];
    FixedLine line(area, sizeof area);
    EXPECT_FALSE(internal::putTime(line, {1551967509, nsec}, cache));
  }
}

// One value of each kind an argument can have, and pieces of formats around
// them: the fast formatter must either refuse or agree with Appendf.
struct Samples {
  base::Error err{"boom"};
  base::Error none;
  std::vector<base::Arg> args = {
      base::Arg("text"),
      base::Arg(std::string_view()),
      base::Arg("with %d inside"),
      base::Arg(0),
      base::Arg(-7),
      base::Arg(std::numeric_limits<std::int64_t>::min()),
      base::Arg(42u),
      base::Arg(std::numeric_limits<std::uint64_t>::max()),
      base::Arg(true),
      base::Arg(1.5),
      base::Arg(nullptr),
      base::Arg(err),
      base::Arg(none),
      base::Arg("\xff\xfe"),
  };
  std::vector<std::string_view> pieces = {
      "%s", "%v", "%d", "%%", "%q", "%x",        "%5s", "%-3d",   "%.2s", "%+v",  "%t",
      "%z", "%",  "%é", "a",  " ",  "Starting ", "x=",  "100%% ", "\n",   "%05d", "%#v",
  };
};

TEST(PutPlainFormat, AgreesWithAppendfOrRefuses) {
  const Samples samples;
  std::mt19937 rng(61);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string format;
    for (int n = static_cast<int>(rng() % 5); n > 0; --n)
      format += samples.pieces[rng() % samples.pieces.size()];
    std::vector<base::Arg> args;
    for (int n = static_cast<int>(rng() % 4); n > 0; --n)
      args.push_back(samples.args[rng() % samples.args.size()]);
    SCOPED_TRACE(format);
    char area[512];
    FixedLine line(area, sizeof area);
    if (!internal::putPlainFormat(line, format, args)) continue;
    ++accepted;
    std::string want;
    base::Appendf(want, format, args);
    ASSERT_EQ(line.text(), want) << args.size() << " arguments";
  }
  EXPECT_GT(accepted, 1000);  // the fast path is taken, not only refused
}

TEST(PutPlainFormat, TakesThePlainConversionsAndRefusesTheRest) {
  const base::Error err("boom");
  const struct {
    std::string_view format;
    std::vector<base::Arg> args;
    bool taken;
  } cases[] = {
      {"Starting %s", {"VESH-PLUGIN"}, true},
      {"", {}, true},
      {"%v=%d %d%%", {"n", -12, 7u}, true},
      {"no conversion", {}, true},
      {"%s", {}, false},            // missing
      {"plain", {"extra"}, false},  // extra
      {"%d", {"text"}, false},      // a bad verb for the kind
      {"%s", {5}, false},
      {"%5s", {"x"}, false},  // a width
      {"%v", {err}, false},   // an error
      {"%v", {true}, false},
      {"ends with %", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    char area[128];
    FixedLine line(area, sizeof area);
    EXPECT_EQ(internal::putPlainFormat(line, c.format, c.args), c.taken);
    if (!c.taken) continue;
    std::string want;
    base::Appendf(want, c.format, c.args);
    EXPECT_EQ(line.text(), want);
  }
}

WallTime testTime{1551967509, 123456789};
WallTime testClock() { return testTime; }

// A writer that records its bytes and, the first time it is written to, makes
// an entry through `log` (when set).
class LoggingSink : public base::OutputStream {
 public:
  base::Error Write(std::string_view bytes) override {
    data += bytes;
    if (log != nullptr && !logged) {
      logged = true;
      log->Info("nested", "while writing %s", {"a line"});
    }
    return {};
  }
  base::Error WriteV(std::span<const std::string_view> parts) override {
    for (std::string_view p : parts) (void)Write(p);
    return {};
  }
  std::string data;
  Log* log = nullptr;
  bool logged = false;
};

struct Twins {
  Twins(std::string service, std::string host)
      : fast(config(service), host, testClock),
        careful(config(service), host, testClock, loggerImpl::Paths::kCarefulOnly) {
    fast.SetWriter(fastOut);
    careful.SetWriter(carefulOut);
  }
  static Config config(const std::string& service) {
    Config c;
    c.ServiceName = service;
    c.LogLevel = TRACE;
    return c;
  }
  loggerImpl fast;
  loggerImpl careful;
  std::shared_ptr<base::StringOutputStream> fastOut = std::make_shared<base::StringOutputStream>();
  std::shared_ptr<base::StringOutputStream> carefulOut =
      std::make_shared<base::StringOutputStream>();
};

// Random entries through both paths: levels, codes, ids and texts with and
// without line breaks, lines longer than the fast path's area, instants
// across seconds and days.
TEST(FastEntry, WritesTheCarefulLines) {
  const Samples samples;
  const std::string longText(5000, 'L');
  const std::vector<std::string_view> texts = {
      "", "tx-1", "a\nb", "end\n", "cr\r", longText, "\xc3\xa9t\xc3\xa9", "%s"};
  std::mt19937 rng(7);
  for (const auto& [service, host] : {std::pair{"VESH-PLUGIN", "build-07"}, std::pair{"", ""},
                                      std::pair{"S\nT", "h"}, std::pair{"S", "h\r"}}) {
    Twins twins(service, host);
    for (int i = 0; i < 3000; ++i) {
      testTime = {1'700'000'000 + static_cast<std::int64_t>(rng() % 200'000),
                  static_cast<std::int32_t>(rng() % 1'000'000'000)};
      std::string format;
      for (int n = static_cast<int>(rng() % 4); n > 0; --n)
        format += samples.pieces[rng() % samples.pieces.size()];
      if (rng() % 8 == 0) format += texts[rng() % texts.size()];
      std::vector<base::Arg> args;
      for (int n = static_cast<int>(rng() % 3); n > 0; --n)
        args.push_back(samples.args[rng() % samples.args.size()]);
      if (rng() % 8 == 0) args.push_back(base::Arg(texts[rng() % texts.size()]));
      const std::string_view id = texts[rng() % texts.size()];
      for (loggerImpl* log : {&twins.fast, &twins.careful}) {
        // Args is an initializer_list: one per call, holding the chosen values.
        switch (args.size()) {
          case 0: log->Warn(id, format); break;
          case 1: log->Info(id, format, {args[0]}); break;
          case 2: log->Error(id, "E-1", format, {args[0], args[1]}); break;
          default: log->Trace(id, format, {args[0], args[1], args[2]}); break;
        }
      }
    }
    ASSERT_EQ(twins.fastOut->data(), twins.carefulOut->data()) << "service " << service;
  }
}

// A stream that logs its own trouble to another logger makes an entry while
// the thread's fast-path line is still being written.
TEST(FastEntry, AnEntryMadeWhileWritingOneLeavesBothWhole) {
  for (const auto paths :
       {loggerImpl::Paths::kFastWherePossible, loggerImpl::Paths::kCarefulOnly}) {
    Config c;
    c.ServiceName = "S";
    loggerImpl outer(c, "h", testClock, paths);
    loggerImpl inner(c, "h", testClock, paths);
    auto outerSink = std::make_shared<LoggingSink>();
    auto innerSink = std::make_shared<LoggingSink>();
    outerSink->log = &inner;
    outer.SetWriter(outerSink);
    inner.SetWriter(innerSink);
    testTime = {1551967509, 123456789};
    outer.Info("outer", "first %d", {1});
    outer.Info("outer", "second");
    const std::string prefix = "2019/03/07 14:05:09.123456 h S ";
    EXPECT_EQ(outerSink->data.substr(0, prefix.size() + 6), prefix + "outer ");
    EXPECT_TRUE(outerSink->data.ends_with(" INFO   first 1\n" + prefix + "outer " +
                                          outerSink->data.substr(outerSink->data.rfind("logger/"))))
        << outerSink->data;
    EXPECT_TRUE(outerSink->data.ends_with(" INFO   second\n")) << outerSink->data;
    EXPECT_EQ(innerSink->data.substr(0, prefix.size() + 7), prefix + "nested ");
    EXPECT_TRUE(innerSink->data.ends_with(" INFO   while writing a line\n")) << innerSink->data;
    EXPECT_EQ(std::count(innerSink->data.begin(), innerSink->data.end(), '\n'), 1);
  }
}

}  // namespace
}  // namespace logger
