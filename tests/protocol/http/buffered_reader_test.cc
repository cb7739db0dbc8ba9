/*
 * Feeds prepared byte streams through a buffered reader and checks that lines, raw reads and
 * errors come out whole and in order. Each test picks a buffer size and a source, then makes its
 * ReadLine and Read calls in a fixed sequence. That sequence matters, because bytes read ahead and
 * errors held back only show in a later call.
 */
#include "vesh/protocol/http/buffered_reader.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/streams.h"
#include "vesh/base/stream.h"

namespace http {
namespace {

using testsupport::BytesSource;
using testsupport::ScriptedSource;

// Collects lines until ReadLine first reports an error, which goes to `end`; text returned with
// that error is not kept. Each line is copied before the next call gets the same spill string
// again.
std::vector<std::string> lines(BufferedReader& r, base::Error& end) {
  std::vector<std::string> out;
  std::string spill;
  for (;;) {
    auto [line, err] = r.ReadLine(spill);
    if (err) {
      end = err;
      return out;
    }
    out.emplace_back(line);
  }
}

TEST(BufferedReader, LinesSurviveEveryBufferSizeAndDelivery) {
  const std::string text = "ab\n\nlonger line here\n" + std::string(50, 'x') + "\nlast";
  const std::vector<std::string> want = {"ab\n", "\n", "longer line here\n",
                                         std::string(50, 'x') + "\n"};
  // Size 16 is one byte short of "longer line here\n", so that line cannot fit in one buffer; 4096
  // holds the whole text of 76 bytes.
  for (const std::size_t size : {1, 2, 3, 5, 16, 4096}) {
    for (const bool oneByte : {false, true}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " oneByte " << oneByte);
      BufferedReader r(BytesSource(text, oneByte ? 1 : SIZE_MAX), size);
      base::Error end;
      EXPECT_EQ(lines(r, end), want);
      EXPECT_TRUE(end.IsUnexpectedEnd()) << end.message();  // "last" has no line end
      std::string spill;
      // The unfinished "last" went with the failed call, so this one meets a plain end.
      EXPECT_TRUE(r.ReadLine(spill).err.IsEndOfInput());
    }
  }
}

TEST(BufferedReader, ReadHandsOutBufferedBytesThenReadsOn) {
  BufferedReader r(BytesSource("line\nrest of it"), 8);
  std::string spill;
  EXPECT_EQ(r.ReadLine(spill).value, "line\n");
  EXPECT_EQ(r.Buffered(), 3u);  // "res" was read ahead
  auto [all, err] = base::ReadAll(r);
  EXPECT_FALSE(err);
  EXPECT_EQ(all, "rest of it");
}

TEST(BufferedReader, ErrorsAreHandedOnAfterTheirBytesAndNotKept) {
  const base::Error boom("boom");
  auto in = std::make_shared<ScriptedSource>(
      std::vector<ScriptedSource::Step>{{"a\nb", boom}, {"c\n", {}}});
  BufferedReader r(in, 64);
  std::string spill;
  EXPECT_EQ(r.ReadLine(spill).value, "a\n");
  EXPECT_EQ(r.ReadLine(spill).err, boom);  // "b" is dropped with the failed line
  EXPECT_EQ(r.ReadLine(spill).value, "c\n");
  EXPECT_TRUE(r.ReadLine(spill).err.IsEndOfInput());
  EXPECT_TRUE(r.ReadLine(spill).err.IsEndOfInput());
}

TEST(BufferedReader, LineLimit) {
  BufferedReader r(BytesSource("abc\nabcd\nab"), 4096);
  std::string spill;
  // The limit counts the line end: "abc\n" is exactly 4 bytes and passes, "abcd\n" is 5 and fails.
  EXPECT_EQ(r.ReadLine(spill, 4).value, "abc\n");
  EXPECT_EQ(r.ReadLine(spill, 4).err.kind(), base::ErrorKind::kTooLarge);
  EXPECT_TRUE(r.ReadLine(spill, 4).err.IsUnexpectedEnd());  // the long line was consumed
}

// A stream that answers with neither bytes nor an error must not hang us. It
// breaks the stream contract, which the shared fakes never do.
class SilentStream : public base::InputStream {
 public:
  base::Result<std::size_t> Read(std::span<char>) override { return {}; }
};

TEST(BufferedReader, GivesUpOnAStreamThatNeverProgresses) {
  BufferedReader r(std::make_shared<SilentStream>(), 16);
  std::string spill;
  EXPECT_EQ(r.ReadLine(spill).err.message(), "multiple Read calls return no data or error");
}

TEST(BufferedReader, ErrorAfterBytesIsNotLostOnLargeReads) {
  // The bytes and the error arrive in one read.
  BufferedReader r(std::make_shared<ScriptedSource>(std::vector<ScriptedSource::Step>{
                       {std::string(64, 'x'), base::Error("late failure"), true}}),
                   8);
  char buf[64];
  auto first = r.Read(buf);
  EXPECT_EQ(first.value, 64u);
  // The error is held back here, handed out once by the next call and then gone.
  EXPECT_FALSE(first.err);
  EXPECT_EQ(r.Read(buf).err.message(), "late failure");
  EXPECT_TRUE(r.Read(buf).err.IsEndOfInput());
}

TEST(BufferedReader, LargeReadsBypassAnEmptyBuffer) {
  auto in = std::make_shared<ScriptedSource>(
      std::vector<ScriptedSource::Step>{{std::string(100, 'a'), {}}});
  BufferedReader r(in, 8);
  char buf[100];
  EXPECT_EQ(r.Read(buf).value, 100u);
  // Going through the 8-byte buffer would take 13 source reads; a single one shows that the bytes
  // went straight to the caller.
  EXPECT_EQ(in->reads(), 1);
}

}  // namespace
}  // namespace http
