/*
 * Pins the text of an access line and the level it is logged at. The table gives records straight
 * to FormatAccess and compares whole strings; the LogAccess tests go one step further and look at
 * what reaches a logger. One of them reads the process logger through a LogCapture, set up before
 * the entry is written; the other hands over a small recording logger with a threshold of its own.
 */
#include "vesh/serve/access_log.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vesh/base/format.h"
#include "vesh/runtime/logger/logger.h"
#include "vesh/serve/log_capture.h"

namespace {

using std::chrono::microseconds;

TEST(FormatAccess, OneLineOfMethodTargetStatusBytesAndTime) {
  const struct {
    serve::AccessRecord r;
    std::string want;
  } cases[] = {
      {{"GET", "/notes?tag=a", 200, 0, 532, microseconds(184), "t"},
       "GET /notes?tag=a 200 in=0 out=532 us=184"},
      {{"POST", "/notes", 422, 17, 61, microseconds(0), ""}, "POST /notes 422 in=17 out=61 us=0"},
      // A "%" in the target is text, not a conversion.
      {{"HEAD", "/a%2Fb%d", 404, 0, 0, microseconds(1'000'000), "t"},
       "HEAD /a%2Fb%d 404 in=0 out=0 us=1000000"},
      {{"PUT", "/big", 201, 8u << 20, 0, microseconds(12), "t"},
       "PUT /big 201 in=8388608 out=0 us=12"},
  };
  // The last field, the transaction ID, is "t" or empty above and shows in no wanted line: it goes
  // with the entry, not into the text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(serve::FormatAccess(c.r), c.want);
  }
}

TEST(LogAccess, WritesOneInfoEntryUnderTheTransactionId) {
  serve::LogCapture capture;
  serve::LogAccess(logger::Get(), {"GET", "/x?a=%41", 200, 3, 5, microseconds(7), "req-9"});
  const std::vector<serve::LogEntry> entries = capture.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Level, "INFO");
  EXPECT_EQ(entries[0].TransactionID, "req-9");
  EXPECT_EQ(entries[0].Message, "GET /x?a=%41 200 in=3 out=5 us=7");
}

// A logger that keeps the messages it is given, at a level of the test's choice.
class RecordingLog : public logger::Log {
 public:
  // Filtering follows this threshold, not LogLevel(), which answers INFO whatever was given here:
  // the WARN logger below must still stay empty.
  explicit RecordingLog(const logger::LogLevel& level) { setThreshold(level); }
  std::shared_ptr<base::ClosableOutputStream> GetWriter() override { return nullptr; }
  logger::LogLevel LogLevel() override { return logger::INFO; }
  void SetWriter(std::shared_ptr<base::OutputStream>) override {}
  std::vector<std::string> messages;

 protected:
  void write(const Entry& e) override { messages.push_back(base::Sprintf(e.message, e.v)); }
};

TEST(LogAccess, NothingBelowTheLoggersLevel) {
  const serve::AccessRecord r{"GET", "/", 200, 0, 0, microseconds(1), "t"};
  RecordingLog quiet(logger::WARN);
  serve::LogAccess(quiet, r);
  EXPECT_TRUE(quiet.messages.empty());
  RecordingLog info(logger::INFO);
  serve::LogAccess(info, r);
  EXPECT_EQ(info.messages, std::vector<std::string>{"GET / 200 in=0 out=0 us=1"});
}

}  // namespace
