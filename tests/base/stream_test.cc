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
// reads it through its own Read.
TEST(ReadAll, ReadsADerivedInMemoryStreamThroughItsRead) {
  class Shouting : public StringInputStream {
   public:
    using StringInputStream::StringInputStream;
    Result<std::size_t> Read(std::span<char> buf) override {
      auto r = StringInputStream::Read(buf);
      for (std::size_t i = 0; i < r.value; ++i) buf[i] = static_cast<char>(std::toupper(buf[i]));
      return r;
    }
  };
  Shouting in("quiet");
  EXPECT_EQ(ReadAll(in).value, "QUIET");
}

}  // namespace
}  // namespace base
