#include "vesh/base/stream.h"

#include <cctype>
#include <span>
#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

// Hands out its data in pieces of at most `chunk` bytes, then fails.
class ChunkedFailing : public InputStream {
 public:
  ChunkedFailing(std::string data, std::size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    if (pos_ == data_.size()) return {0, Error("disk gone")};
    const std::size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    data_.copy(buf.data(), n, pos_);
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

TEST(ReadAll, ReadsToEndAcrossBufferSizes) {
  for (const std::size_t size : {0u, 1u, 8191u, 8192u, 8193u, 30000u}) {
    SCOPED_TRACE(size);
    std::string data(size, 'x');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
    StringInputStream in(data);
    auto [got, err] = ReadAll(in);
    EXPECT_FALSE(err);
    EXPECT_EQ(got, data);
  }
}

TEST(ReadAll, KeepsBytesReadBeforeAnError) {
  ChunkedFailing in("abcdef", 4);
  auto [got, err] = ReadAll(in);
  EXPECT_EQ(got, "abcdef");
  EXPECT_EQ(err.message(), "disk gone");
}

TEST(StringInputStream, EmptyBufferAndEnd) {
  StringInputStream in("ab");
  char buf[1];
  EXPECT_EQ(in.Read(std::span<char>(buf, 0)).value, 0u);
  EXPECT_EQ(in.Read(buf).value, 1u);
  EXPECT_EQ(in.Read(buf).value, 1u);
  const auto end = in.Read(buf);
  EXPECT_EQ(end.value, 0u);
  EXPECT_TRUE(end.err.IsEndOfInput());
}

// An in-memory stream gives its unread bytes to ReadAll whole; what was read
// before stays read, and the stream is at its end afterwards.
TEST(ReadAll, TakesTheRestOfAnInMemoryStream) {
  const std::string data(100000, 'q');
  for (const std::size_t readFirst : {0u, 1u, 99999u, 100000u}) {
    SCOPED_TRACE(readFirst);
    StringInputStream in(data + "!");
    std::string first(readFirst, '\0');
    ASSERT_EQ(in.Read(first).value, readFirst == 0 ? 0u : readFirst);
    EXPECT_EQ(in.Unread(), data.size() + 1 - readFirst);
    auto [rest, err] = ReadAll(in);
    EXPECT_FALSE(err);
    EXPECT_EQ(first + rest, data + "!");
    EXPECT_EQ(in.Unread(), 0u);
    char buf[4];
    EXPECT_TRUE(in.Read(buf).err.IsEndOfInput());
    EXPECT_EQ(ReadAll(in).value, "");
  }
}

// A stream built on StringInputStream may hand out something else: ReadAll
// reads it through its own Read. (StringInputStream is final, so such a
// stream holds one rather than derives from it.)
TEST(ReadAll, ReadsAStreamBuiltOnAnInMemoryStreamThroughItsRead) {
  class Shouting : public InputStream {
   public:
    explicit Shouting(std::string data) : quiet_(std::move(data)) {}
    Result<std::size_t> Read(std::span<char> buf) override {
      auto r = quiet_.Read(buf);
      for (std::size_t i = 0; i < r.value; ++i) buf[i] = static_cast<char>(std::toupper(buf[i]));
      return r;
    }

   private:
    StringInputStream quiet_;
  };
  Shouting in("quiet");
  EXPECT_FALSE(in.InMemory());
  EXPECT_EQ(ReadAll(in).value, "QUIET");
}

// AppendRest adds to what the caller has; only an empty string may take the
// bytes over whole.
TEST(StringInputStream, AppendRestKeepsWhatIsAlreadyThere) {
  for (const std::size_t readFirst : {0u, 2u, 6u}) {
    SCOPED_TRACE(readFirst);
    StringInputStream in("abcdef");
    std::string first(readFirst, '\0');
    in.Read(first);
    std::string out = "head:";
    EXPECT_FALSE(in.AppendRest(out));
    EXPECT_EQ(out, "head:" + std::string("abcdef").substr(readFirst));
    EXPECT_FALSE(in.AppendRest(out));  // at its end: adds nothing
    EXPECT_EQ(out, "head:" + std::string("abcdef").substr(readFirst));
  }
}

// What the interface states by default: no final failure, nothing held in
// memory, no descriptor; the in-memory stream holds its bytes.
TEST(StreamCapabilities, DefaultsAndTheInMemoryStream) {
  ChunkedFailing failing("ab", 1);
  EXPECT_FALSE(failing.InMemory());
  (void)ReadAll(failing);
  EXPECT_FALSE(failing.Failure());  // its reads might succeed again
  EXPECT_TRUE(StringInputStream("x").InMemory());
  EXPECT_EQ(StringOutputStream().Fd(), -1);
}

}  // namespace
}  // namespace base
