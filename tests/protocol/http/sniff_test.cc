/*
 * Passes byte strings to DetectContentType and compares the content type it returns. A table
 * covers the known signatures together with near misses, a loop tries each of the 256 byte values
 * inside plain text, and a last test pins down how far into the data the function looks. When no
 * signature fits, the result depends on whether the examined bytes contain a binary control byte.
 * The tests share only the expected type names.
 */
#include "vesh/protocol/http/sniff.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;
using http::DetectContentType;

// Also the answer for empty data and for unrecognised data without binary data bytes.
constexpr std::string_view kText = "text/plain; charset=utf-8";
// The answer for unrecognised data that holds at least one binary data byte.
constexpr std::string_view kBinary = "application/octet-stream";
constexpr std::string_view kHtml = "text/html; charset=utf-8";

TEST(DetectContentType, OneCasePerSignature) {
  // Some rows rest on exact offsets. The eot row puts "LP" at offset 34, behind 34 filler bytes.
  // In the mp4 rows the first four bytes give the box size: 0x18 is 24, the full length of the
  // data, and the compatible brand mp41 sits at offset 20. The row with size 0x104 claims 260
  // bytes but has 20, so its mp41 does not count.
  const struct {
    std::string name;
    // Rows with zero bytes need the s suffix: a plain literal would be cut at its first zero, and
    // the icon row would become an empty string. Literals such as "\x18" "ftyp" are split because
    // a hex escape takes in all hex digits that follow, and f is one.
    std::string data;
    // Near misses fall back by their bytes. "<bold>" has only text bytes and gives kText, while
    // "\v<html>" gives kBinary because 0B is a binary data byte. The lone UTF-16 marks give kText,
    // as FE and FF are not binary data bytes.
    std::string_view want;
  } cases[] = {
      {"empty", "", kText},
      {"plain text", "Hello, world\n", kText},
      {"json", R"({"ok":true})", kText},
      // HTML: tags in any case after leading whitespace, ended by ' ' or '>'.
      {"doctype", "<!DOCTYPE html>\n<p>", kHtml},
      {"doctype lower", "<!doctype HTML lang=en>", kHtml},
      {"html after ws", " \t\r\n\f<HtMl>", kHtml},
      {"head", "<head>", kHtml},
      {"script", "<script src=x>", kHtml},
      {"iframe", "<IFRAME>", kHtml},
      {"h1", "<h1>Title</h1>", kHtml},
      {"div", "<div class=a>", kHtml},
      {"font", "<font>", kHtml},
      {"table", "<table>", kHtml},
      {"a", "<a href=x>", kHtml},
      {"style", "<style>", kHtml},
      {"title", "<title>", kHtml},
      {"b", "<b>", kHtml},
      {"body", "<BODY>", kHtml},
      {"br", "<br>", kHtml},
      {"p", "<p>", kHtml},
      {"comment", "<!-- x -->", kHtml},
      {"tag needs a terminator", "<html", kText},
      {"longer tag name", "<bold>", kText},
      {"vertical tab is no whitespace", "\v<html>", kBinary},
      {"xml", "  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml is case sensitive", "<?XML version=\"1.0\"?>", kText},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"pdf not after whitespace", " %PDF-1.7", kText},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\0h\0i"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\0i\0"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      // A mark needs its whole four-byte pattern: alone, it is just bytes.
      {"utf-16be bom alone", "\xFE\xFF", kText},
      {"utf-16be bom and one byte", "\xFE\xFF\x01"s, kBinary},
      {"utf-16le bom alone", "\xFF\xFE", kText},
      {"utf-16le bom and one byte", "\xFF\xFEh", kText},
      {"utf-8 bom and a control byte", "\xEF\xBB\xBF\x01"s, "text/plain; charset=utf-8"},
      {"icon", "\0\0\1\0\1\0"s, "image/x-icon"},
      {"cursor", "\0\0\2\0\1\0"s, "image/x-icon"},
      {"bmp", "BM\x36\0\0\0"s, "image/bmp"},
      {"gif87a", "GIF87a", "image/gif"},
      {"gif89a", "GIF89a\1\0", "image/gif"},
      {"webp", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"basic audio is not sniffed", ".snd\0\0\0\x18"s, kBinary},
      {"aiff", "FORM\0\0\0\0AIFF"s, "audio/aiff"},
      {"mp3 with id3", "ID3\x03\0"s, "audio/mpeg"},
      {"ogg", "OggS\0\x02"s, "application/ogg"},
      {"midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
      {"avi", "RIFF\0\0\0\0AVI LIST"s, "video/avi"},
      {"wave", "RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {"mp4 major brand",
       "\0\0\0\x18"
       "ftypmp42\0\0\0\0isomavc1"s,
       "video/mp4"},
      {"mp4 compatible brand",
       "\0\0\0\x18"
       "ftypisom\0\0\0\0avc1mp41"s,
       "video/mp4"},
      {"ftyp without mp4 brand",
       "\0\0\0\x14"
       "ftypqt  \0\0\0\0qt  "s,
       kBinary},
      {"ftyp box longer than data",
       "\0\0\1\x04"
       "ftypisom\0\0\0\0mp41"s,
       kBinary},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
      {"matroska is not webm", "\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska"s, kBinary},
      {"eot", std::string(34, '\x01') + "LP\0\0"s, "application/vnd.ms-fontobject"},
      {"ttf", "\0\1\0\0\0\x10"s, "font/ttf"},
      {"otf", "OTTO\0\x0A"s, "font/otf"},
      {"collection", "ttcf\0\1\0\0"s, "font/collection"},
      {"woff", "wOFF\0\1\0\0"s, "font/woff"},
      {"woff2", "wOF2\0\1\0\0"s, "font/woff2"},
      {"gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\0"s, "application/zip"},
      {"rar", "Rar!\x1A\x07\0\xCF"s, "application/x-rar-compressed"},
      {"rar with a space is no rar", "Rar \x1A\x07\0\xCF"s, kBinary},
      {"wasm", "\0asm\1\0\0\0"s, "application/wasm"},
      {"unknown binary", "\0\1\2\3"s, kBinary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectContentType(c.data), c.want);
  }
}

TEST(DetectContentType, BinaryDataBytesDecideBetweenTextAndOctetStream) {
  // The standard's binary data bytes, listed: every control byte below 0x20
  // except TAB (09), LF (0A), FF (0C), CR (0D) and ESC (1B).
  const std::string binaryBytes =
      "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x0B\x0E\x0F"
      "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1A\x1C\x1D\x1E\x1F"s;
  // There are 32 control bytes below 0x20, less the 5 exceptions, which leaves 27. The check also
  // guards the s suffix: without it the leading zero byte would make the string empty, and the
  // loop would expect text for each value.
  ASSERT_EQ(binaryBytes.size(), 27u);
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    // Values from 128 up may become negative where char is signed. The search below compares char
    // with char, so it still finds the right byte.
    const char c = static_cast<char>(b);
    // The byte stands in the middle of text so that it cannot form a signature at the start, and
    // only the choice between text and binary is tested.
    const std::string data = "plain " + std::string(1, c) + " text";
    const bool binary = binaryBytes.find(c) != std::string::npos;
    EXPECT_EQ(DetectContentType(data), binary ? kBinary : kText);
  }
  // ESC (1B) counts as text, as in terminal colour codes, while its neighbour 1A does not.
  EXPECT_EQ(DetectContentType("esc \x1B[0m"), kText);
  EXPECT_EQ(DetectContentType("sub \x1A"), kBinary);
}

TEST(DetectContentType, ExaminesOnlyTheFirst512Bytes) {
  // One byte short of the limit, so that the first byte appended is the 512th and the second is
  // the 513th.
  std::string data(511, 'a');
  EXPECT_EQ(DetectContentType(data + '\x01'), kBinary);      // the 512th byte is seen
  EXPECT_EQ(DetectContentType(data + 'a' + '\x01'), kText);  // the 513th is not
  // An HTML tag that needs its terminator beyond byte 512 does not match.
  const std::string padded = std::string(507, ' ') + "<html>";
  EXPECT_EQ(DetectContentType(padded.substr(0, 512)), kText);
  // 507 spaces and the 6 bytes of "<html>" make 513, which leaves the closing > just past the
  // limit. The uncut data must therefore give the same result as the cut copy above.
  EXPECT_EQ(DetectContentType(padded), kText);
  // One space fewer makes the > the 512th byte, and the tag matches. This also shows that leading
  // whitespace uses up part of the 512 bytes.
  EXPECT_EQ(DetectContentType(std::string(506, ' ') + "<html>"), kHtml);
}

}  // namespace
