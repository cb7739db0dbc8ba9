// The shared HTTP/1.1 rules on their own, as tables of good and bad inputs.
#include "vesh/http1/http1.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace http1 {
namespace {

using namespace std::string_view_literals;

// Checks the two byte classes over all 256 values first, then whole names through IsToken, so a
// failure inside the loop points at one byte and a failure after it at how strings are handled.
TEST(Http1Bytes, TokensAndFieldValues) {
  // Every byte: the two classes as RFC 9110 draws them.
  const std::string_view delimiters = "\"(),/:;<=>?@[\\]{}";
  // The counter is an int because a one-byte type could never hold 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    // Where char is signed, bytes from 0x80 up turn negative here. The expectations below are
    // worked out from b, so they hold either way, and both functions must cope with negative
    // input.
    const char c = static_cast<char>(b);
    // The range is 0x21 to 0x7e: space and DEL fall outside it, and so does every byte from 0x80
    // up.
    const bool visible = b > 0x20 && b < 0x7f;
    // A token byte is visible and not a delimiter: "a" passes, ":" is visible but listed, and 0x80
    // is not listed but not visible either.
    EXPECT_EQ(IsTokenByte(c), visible && delimiters.find(c) == std::string_view::npos);
    // Values take a wider set than names: tab, space and the bytes from 0x80 up are allowed, while
    // NUL, CR, LF and DEL are not.
    EXPECT_EQ(IsFieldValueByte(c), b == '\t' || (b >= 0x20 && b != 0x7f));
  }
  EXPECT_TRUE(IsToken("X-Request-Id"));
  // Holds all fifteen punctuation marks a token may contain, and both ends of the digit and letter
  // ranges.
  EXPECT_TRUE(IsToken("!#$%&'*+-.^_`|~0aZ"));
  // An empty name has no bad byte in it, so a check that only looked for bad bytes would let it
  // pass.
  EXPECT_FALSE(IsToken(""));
  EXPECT_FALSE(IsToken("a b"));
  EXPECT_FALSE(IsToken("a:"));
  // Two bytes above 0x7f: refused in a name, though the field line test below accepts the same
  // pair in a value.
  EXPECT_FALSE(IsToken("\xc3\xa4"));
}

// Values are checked a word at a time: a bad byte at every position of a
// word, and in the tail after the last whole word, must be found.
TEST(Http1Bytes, FieldValueFindsABadByteAnywhere) {
  // Empty is a good value, unlike an empty name, which IsToken refuses.
  EXPECT_TRUE(IsFieldValue(""));
  // Puts 0x7e and 0x80, the neighbours of the forbidden 0x7f, beside 0xff, where arithmetic on a
  // whole word could carry from one byte into the next and report a fault that is not there.
  EXPECT_TRUE(IsFieldValue("a\tb c~\x80\xff\x7e"));
  const std::string good = "0123456789abcdefghijklmnopq";  // three words and a tail
  EXPECT_TRUE(IsFieldValue(good));
  // The set covers both ends of the control range, 0x00 and 0x1f, and 0x0b, which lies close to
  // the permitted tab, as well as the line breaks and DEL.
  for (const char bad : {'\0', '\x01', '\n', '\r', '\x1f', '\x7f', '\x0b'}) {
    // With eight-byte words the 27 positions split into 0 to 23 in whole words and 24 to 26 in the
    // tail, so both paths meet each bad byte.
    for (std::size_t at = 0; at < good.size(); ++at) {
      // A fresh copy each time leaves exactly one bad byte in the value, so a pass cannot be owed
      // to one left over from an earlier position.
      std::string v = good;
      v[at] = bad;
      SCOPED_TRACE(testing::PrintToString(v));
      EXPECT_FALSE(IsFieldValue(v));
    }
  }
  EXPECT_EQ(TrimBlanks(" \t a b\t \t"), "a b");
  // When nothing but blanks is given, trimming from both ends has to stop at empty instead of
  // running past the other end.
  EXPECT_EQ(TrimBlanks(" \t "), "");
  EXPECT_EQ(TrimBlanks("\ra\n"), "\ra\n");  // only SP and HTAB are blanks
}

// The rows fix which fault wins. A leading blank means kFolded even when there is no colon, as in
// "\tcontinued"; then comes the missing colon, then the name, then the value. The split is at the
// first colon, so "X: a:b" has the value "a:b". The row with a NUL needs its sv suffix, since a
// plain literal would end at that byte and look like an empty value.
TEST(Http1FieldLine, SplitsGoodLinesAndNamesEachFault) {
  const struct {
    // On a fault these hold what the parser still reports: nothing for a folded line or one
    // without a colon, the name as written for kBadName, so "A : a" gives "A " with its blank, and
    // the good name with an empty value for kBadValue.
    std::string_view line, name, value;
    FieldFault fault;
  } cases[] = {
      {"Content-Type: text/plain", "Content-Type", "text/plain", FieldFault::kNone},
      {"a:b", "a", "b", FieldFault::kNone},
      {"X-Empty:", "X-Empty", "", FieldFault::kNone},
      {"X-Blank: \t ", "X-Blank", "", FieldFault::kNone},
      {"X: \t a \t b \t", "X", "a \t b", FieldFault::kNone},
      {"X: a:b", "X", "a:b", FieldFault::kNone},
      {"X: \xc3\xa4\xff", "X", "\xc3\xa4\xff", FieldFault::kNone},
      {" X: a", "", "", FieldFault::kFolded},
      {"\tcontinued", "", "", FieldFault::kFolded},
      {"NoColon", "", "", FieldFault::kNoColon},
      {"", "", "", FieldFault::kNoColon},
      {": a", "", "", FieldFault::kBadName},
      {"A : a", "A ", "", FieldFault::kBadName},
      {"A\t: a", "A\t", "", FieldFault::kBadName},
      {"A b: a", "A b", "", FieldFault::kBadName},
      {"(a): b", "(a)", "", FieldFault::kBadName},
      {"X: a\rb", "X", "", FieldFault::kBadValue},
      {"X: a\nb", "X", "", FieldFault::kBadValue},
      {"X: a\x7f", "X", "", FieldFault::kBadValue},
      {"X: \0"sv, "X", "", FieldFault::kBadValue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.line)));
    const FieldLine f = ParseFieldLine(c.line);
    // A scoped enum does not convert to int by itself; the cast lets a failure print as a plain
    // number.
    EXPECT_EQ(static_cast<int>(f.fault), static_cast<int>(c.fault));
    EXPECT_EQ(f.name, c.name);
    EXPECT_EQ(f.value, c.value);
  }
}

TEST(Http1Lists, ItemsBySeparatorsAndConnectionOptions) {
  // Gathers the items into strings so that their order, their number and any empty ones can be
  // compared in one go.
  const auto items = [](std::string_view v, ListSeparators s) {
    std::vector<std::string> out;
    ForEachListItem(v, s, [&](std::string_view item) { out.emplace_back(item); });
    return out;
  };
  using V = std::vector<std::string>;
  // Under kCommas a blank inside an item stays, as in "b c", and blanks around it go. The lone tab
  // between two commas becomes an empty item that is still passed on.
  EXPECT_EQ(items("a, b c ,\t,d", ListSeparators::kCommas), (V{"a", "b c", "", "d"}));
  // An empty value yields one empty item, not zero items.
  EXPECT_EQ(items("", ListSeparators::kCommas), (V{""}));
  EXPECT_EQ(items("a b,c", ListSeparators::kCommasAndBlanks), (V{"a", "b", "c"}));

  // The two columns part only for "foo close" and "a,close\tb", where a blank has to end an item
  // before "close" can stand alone. Matching is on the whole item in any case, and quotes are not
  // removed, so "\"close\"" does not count.
  const struct {
    std::string_view value;
    bool commas, commasAndBlanks;  // holds "close"
  } cases[] = {
      {"close", true, true},       {"Keep-Alive, CLOSE", true, true}, {" close ,x", true, true},
      {"closed", false, false},    {"close-ish", false, false},       {"", false, false},
      {"foo close", false, true},  {"a,close\tb", false, true},       {" , ,", false, false},
      {"\"close\"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(HasListItem(c.value, "close", ListSeparators::kCommas), c.commas);
    EXPECT_EQ(HasListItem(c.value, "close", ListSeparators::kCommasAndBlanks), c.commasAndBlanks);
  }

  // HTTP/1.1 stays open unless "close" is given, and HTTP/1.0 ends unless "keep-alive" is given.
  // When both appear, "close" wins, whether they share one value or come in two.
  const struct {
    std::vector<std::string_view> values;
    int minor;
    bool ends;
  } persistence[] = {
      {{}, 1, false},
      {{}, 0, true},
      {{"keep-alive"}, 0, false},
      {{"Keep-Alive", "close"}, 0, true},
      {{"upgrade"}, 1, false},
      {{"x", "Close"}, 1, true},
      {{"keep-alive, close"}, 1, true},
  };
  for (const auto& c : persistence) {
    SCOPED_TRACE(testing::PrintToString(c.values) + " HTTP/1." + std::to_string(c.minor));
    // One object per row gathers the options of all its values, so {"x", "Close"} must end the
    // connection although the first value says nothing about it.
    ConnectionOptions options;
    for (std::string_view v : c.values) AddConnectionOptions(v, ListSeparators::kCommas, options);
    EXPECT_EQ(EndsConnection(options, c.minor), c.ends);
  }
}

// The whole value must be decimal digits, with no sign, blank or list. Leading zeros are fine, so
// "007" is 7. The limit is INT64_MAX although the result is unsigned: 9223372036854775808 would
// fit in 64 bits and is still refused, and 18446744073709551616 is 2^64, which would wrap to 0 if
// overflow went unnoticed.
TEST(Http1Framing, ContentLengthValues) {
  const struct {
    std::string_view value;
    // An empty optional keeps a refused value apart from a valid length of 0.
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"3, 3", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseContentLength(c.value), c.want);
  }
}

// Rows with several faults fix the order of the checks. A length together with a coding comes
// first, even when the coding is "gzip", the length is "x" and the version is 1.0. A coding in
// HTTP/1.0 is refused even if it is "chunked". Lengths are compared as text, so "3" and "03"
// differ though both mean 3.
TEST(Http1Framing, DecidesOnEveryCombinationOfFields) {
  const struct {
    const char* name;
    std::vector<std::string_view> codings, lengths;
    int minor;
    // Rows that expect a fault leave these as {}; the loop skips them before either is compared.
    BodyFraming requestBody, responseBody;
    std::uint64_t length;
    FramingFault fault;
    // The texts a fault reports: for differing lengths the first value and the one that disagrees,
    // so "3", "3", "03" gives "3" and "03". Since the second can itself be empty, as in the row
    // with an empty length, only the fault tells whether there was a disagreement.
    std::string_view value, otherValue;
  } cases[] = {
      {"none",
       {},
       {},
       1,
       BodyFraming::kLength,
       BodyFraming::kToEnd,
       0,
       FramingFault::kNone,
       "",
       ""},
      {"none in HTTP/1.0",
       {},
       {},
       0,
       BodyFraming::kLength,
       BodyFraming::kToEnd,
       0,
       FramingFault::kNone,
       "",
       ""},
      {"length",
       {},
       {"12"},
       1,
       BodyFraming::kLength,
       BodyFraming::kLength,
       12,
       FramingFault::kNone,
       "",
       ""},
      {"identical lengths are one",
       {},
       {"5", "5", "5"},
       0,
       BodyFraming::kLength,
       BodyFraming::kLength,
       5,
       FramingFault::kNone,
       "",
       ""},
      {"chunked",
       {"chunked"},
       {},
       1,
       BodyFraming::kChunked,
       BodyFraming::kChunked,
       0,
       FramingFault::kNone,
       "",
       ""},
      {"chunked in any case",
       {"ChUnKeD"},
       {},
       1,
       BodyFraming::kChunked,
       BodyFraming::kChunked,
       0,
       FramingFault::kNone,
       "",
       ""},
      {"both", {"chunked"}, {"3"}, 1, {}, {}, 0, FramingFault::kLengthAndCoding, "", ""},
      {"both, before anything else",
       {"gzip"},
       {"x"},
       0,
       {},
       {},
       0,
       FramingFault::kLengthAndCoding,
       "",
       ""},
      {"coding in HTTP/1.0",
       {"chunked"},
       {},
       0,
       {},
       {},
       0,
       FramingFault::kCodingInHttp10,
       "chunked",
       ""},
      {"other coding", {"gzip"}, {}, 1, {}, {}, 0, FramingFault::kUnsupportedCoding, "gzip", ""},
      {"coding list",
       {"gzip, chunked"},
       {},
       1,
       {},
       {},
       0,
       FramingFault::kUnsupportedCoding,
       "gzip, chunked",
       ""},
      {"chunked twice",
       {"chunked", "chunked"},
       {},
       1,
       {},
       {},
       0,
       FramingFault::kUnsupportedCoding,
       "chunked",
       ""},
      {"chunked after another",
       {"chunked", "br"},
       {},
       1,
       {},
       {},
       0,
       FramingFault::kUnsupportedCoding,
       "br",
       ""},
      {"differing lengths",
       {},
       {"3", "4"},
       1,
       {},
       {},
       0,
       FramingFault::kDifferingLengths,
       "3",
       "4"},
      {"lengths differing in spelling",
       {},
       {"3", "3", "03"},
       1,
       {},
       {},
       0,
       FramingFault::kDifferingLengths,
       "3",
       "03"},
      {"a length and an empty one",
       {},
       {"3", ""},
       1,
       {},
       {},
       0,
       FramingFault::kDifferingLengths,
       "3",
       ""},
      {"bad length", {}, {"1x"}, 1, {}, {}, 0, FramingFault::kBadLength, "1x", ""},
      {"bad lengths, identical",
       {},
       {"-1", "-1"},
       1,
       {},
       {},
       0,
       FramingFault::kBadLength,
       "-1",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FramingFields fields;
    for (std::string_view v : c.codings) fields.AddTransferEncoding(v);
    for (std::string_view v : c.lengths) fields.AddContentLength(v);
    // The same fields are decided for both kinds, so a fault and its texts must not depend on the
    // kind, and one call must not disturb the next. Only the rows without any field expect
    // different bodies: length 0 for a request, reading to the end for a response.
    for (const MessageKind kind : {MessageKind::kRequest, MessageKind::kResponse}) {
      SCOPED_TRACE(kind == MessageKind::kRequest ? "request" : "response");
      const Framing f = fields.Decide(kind, c.minor);
      EXPECT_EQ(static_cast<int>(f.fault), static_cast<int>(c.fault));
      EXPECT_EQ(f.value, c.value);
      EXPECT_EQ(f.otherValue, c.otherValue);
      // After a fault the body and length carry no promise, so neither is checked.
      if (c.fault != FramingFault::kNone) continue;
      const BodyFraming want = kind == MessageKind::kRequest ? c.requestBody : c.responseBody;
      EXPECT_EQ(static_cast<int>(f.body), static_cast<int>(want));
      // Also checked for chunked and read-to-end bodies, where the length must be 0.
      EXPECT_EQ(f.length, c.length);
    }
  }
}

// Hex digits are read from the front, and whatever follows must be a well-formed extension. That
// decides the fault: "x1" has no digit and is kBadSize, while "0x1" reads a 0 and then fails on
// "x1" as kBadExtension. The size limit is on the value, not the digit count: 21 digits ending in
// 1 give 1, but 8000000000000000, one more than INT64_MAX, is too large. In "1;a=\"b\\\"" the last
// quote is escaped, so the string stays open.
TEST(Http1Chunk, SizeLinesAndExtensionsByRfc9112) {
  const struct {
    std::string_view line;
    // Expected as 0 in every row with a fault, even where digits were read, as in "1x"; a size of
    // 0 is thus the last chunk only when the fault is kNone.
    std::uint64_t size;
    ChunkFault fault;
  } cases[] = {
      {"0", 0, ChunkFault::kNone},
      {"1a", 26, ChunkFault::kNone},
      {"1A", 26, ChunkFault::kNone},
      {"000000000000000000001", 1, ChunkFault::kNone},
      {"7fffffffffffffff", INT64_MAX, ChunkFault::kNone},
      {"1;a", 1, ChunkFault::kNone},
      {"1;a=b", 1, ChunkFault::kNone},
      {"1;a;b=c;d=\"e\"", 1, ChunkFault::kNone},
      {"1 ;a", 1, ChunkFault::kNone},  // BWS before ";"
      {"1\t;a", 1, ChunkFault::kNone},
      {"1; a", 1, ChunkFault::kNone},     // BWS after ";"
      {"1;a = b", 1, ChunkFault::kNone},  // BWS around "="
      {"1 ; a = \"b\" ; c", 1, ChunkFault::kNone},
      {"1;a=\"\"", 1, ChunkFault::kNone},
      {"1;a=\"b c;d=e\"", 1, ChunkFault::kNone},
      {"1;a=\"q\\\"\\\\\"", 1, ChunkFault::kNone},  // quoted-pairs
      {"1;a=\"\xc3\xa4\t\"", 1, ChunkFault::kNone},
      {"", 0, ChunkFault::kBadSize},
      {";a", 0, ChunkFault::kBadSize},
      {" 1", 0, ChunkFault::kBadSize},
      {"-1", 0, ChunkFault::kBadSize},
      {"x1", 0, ChunkFault::kBadSize},
      {"8000000000000000", 0, ChunkFault::kSizeTooLarge},
      {"fffffffffffffffff1", 0, ChunkFault::kSizeTooLarge},
      {"1 ", 0, ChunkFault::kBadExtension},  // blanks lead to ";" only
      {"1;a ", 0, ChunkFault::kBadExtension},
      {"1;a=b ", 0, ChunkFault::kBadExtension},
      {"1 a", 0, ChunkFault::kBadExtension},
      {"1x", 0, ChunkFault::kBadExtension},
      {"0x1", 0, ChunkFault::kBadExtension},
      {"1;", 0, ChunkFault::kBadExtension},
      {"1;=b", 0, ChunkFault::kBadExtension},  // no name
      {"1;a=", 0, ChunkFault::kBadExtension},  // no value
      {"1;a=;b", 0, ChunkFault::kBadExtension},
      {"1;a b", 0, ChunkFault::kBadExtension},
      {"1;a=b c", 0, ChunkFault::kBadExtension},
      {"1;a=\"b", 0, ChunkFault::kBadExtension},  // open quote
      {"1;a=\"b\\\"", 0, ChunkFault::kBadExtension},
      {"1;a=\"b\\", 0, ChunkFault::kBadExtension},
      {"1;a=\"b\"c", 0, ChunkFault::kBadExtension},
      {"1;a=\"b\rc\"", 0, ChunkFault::kBadExtension},
      {"1;a=\"\\\x01\"", 0, ChunkFault::kBadExtension},
      {"1;a=\x01", 0, ChunkFault::kBadExtension},
      {"1;a(b)", 0, ChunkFault::kBadExtension},
      {"1;;a", 0, ChunkFault::kBadExtension},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.line)));
    const ChunkLine got = ParseChunkLine(c.line);
    EXPECT_EQ(static_cast<int>(got.fault), static_cast<int>(c.fault));
    EXPECT_EQ(got.size, c.size);
  }
}

// The names come in mixed spellings because field names match in any case; "TE" and "te" are both
// listed for that reason.
TEST(Http1Trailer, HeaderOnlyFieldsInAnyCase) {
  for (const std::string_view name : {"Content-Length",
                                      "transfer-encoding",
                                      "TRAILER",
                                      "Connection",
                                      "Keep-Alive",
                                      "Proxy-Connection",
                                      "TE",
                                      "te",
                                      "Upgrade",
                                      "Host",
                                      "Expect",
                                      "Max-Forwards",
                                      "Range",
                                      "If-Match",
                                      "If-None-Match",
                                      "If-Modified-Since",
                                      "If-Unmodified-Since",
                                      "If-Range",
                                      "Authorization",
                                      "Proxy-Authorization",
                                      "WWW-Authenticate",
                                      "Proxy-Authenticate",
                                      "Cache-Control",
                                      "Expires",
                                      "Age",
                                      "Location",
                                      "Retry-After",
                                      "Content-Type",
                                      "Content-Encoding",
                                      "Content-Range"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(IsHeaderOnlyField(name));
  }
  // Besides fields that may be trailers, this holds near misses: "Content-Length2" is one byte too
  // long, "Connectio" one too short, and "T" is just the start of "TE". A lookup that matched on
  // prefixes would refuse them by mistake.
  for (const std::string_view name :
       {"Server-Timing", "ETag", "Digest", "Content-Digest", "X-Checksum", "Grpc-Status",
        "Authentication-Info", "Content-Length2", "Connectio", "T", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(IsHeaderOnlyField(name));
  }
}

}  // namespace
}  // namespace http1
