/*
 * Keeps a key-value store in memory and serves it over HTTP routes, with a bulk import and export
 * as one JSON object per line. Single puts and imported lines both end in store(), the one place
 * that checks the limits and writes values_. The export writes lines that importLine() reads back,
 * so the two formats have to change together. The handlers share values_ without a lock and rely
 * on being run one at a time.
 */
#include "kv_store.h"

#include <charconv>
#include <utility>

#include "vesh/base/base64.h"
#include "vesh/base/json_record.h"
#include "vesh/base/stream.h"
#include "vesh/serve/json_response.h"
#include "vesh/serve/query.h"

namespace kv {
namespace {

constexpr std::size_t kDefaultLimit = 100;

serve::HandlerResult badRequest(std::string message) {
  return serve::ErrorResponse(protocol::StatusCodeBadRequest, base::Error(std::move(message)));
}

// "limit" as a count from 1 up; absent: the default.
bool parseLimit(const protocol::Parameters& query, std::size_t& limit) {
  const auto it = query.find("limit");
  if (it == query.end()) return true;
  // When the query repeats the parameter, the last value counts: "limit=5&limit=7" gives 7.
  const std::string& text = it->second.back();
  // The target is unsigned, so "-1" fails, as do an empty text and a number too large for size_t.
  // The test on end refuses trailing characters: "10x" parses as 10 but stops before the x.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
  return ec == std::errc() && end == text.data() + text.size() && limit > 0;
}

// Export lines are gathered up to this many bytes per write: one chunk
// for many small entries, and never more than this held.
constexpr std::size_t kExportPart = 16 * 1024;

// `text` as a JSON string; the text is UTF-8.
void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      const auto byte = static_cast<unsigned char>(c);
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
}

// {"key":"a","type":"text/plain","value":"1"}
void appendExportLine(std::string& out, std::string_view key, std::string_view type,
                      std::string_view value) {
  out += "{\"key\":";
  appendJsonString(out, key);
  out += ",\"type\":";
  appendJsonString(out, type);
  // A value that cannot stand as JSON text goes out under "base64" instead of "value".
  // importLine() picks its decoding by which of the two members is filled.
  if (serve::JsonResponse::CanEncode(value)) {
    out += ",\"value\":";
    appendJsonString(out, value);
  } else {
    out += ",\"base64\":\"";
    base::Base64Append(out, value);
    out += '"';
  }
  out += "}\n";
}

// The bytes of standard, padded base64 (what base::Base64Append writes);
// false for anything else.
bool base64Decode(std::string_view text, std::string& out) {
  // Padded base64 comes in groups of four characters. An empty text passes and decodes to no
  // bytes.
  if (text.size() % 4 != 0) return false;
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding counts in the last group only; an '=' anywhere earlier reaches sextet() and is
    // refused there.
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    if (pad == 1 && text[i + 2] == '=') return false;  // "x=y=" is no padding
    std::uint32_t group = 0;
    for (int k = 0; k < 4; ++k) {
      // Padded places add zero bits, so the group is 24 bits wide whatever the padding. "QQ==" has
      // pad 2 and sextets 16, 16, 0, 0, giving 0x410000; only the top byte, 0x41 or "A", is
      // written.
      const int v = k >= 4 - pad ? 0 : sextet(text[i + k]);
      if (v < 0) return false;
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>(group >> 16 & 0xFF);
    if (pad < 2) out += static_cast<char>(group >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(group & 0xFF);
  }
  return true;
}

}  // namespace

// Each route's handler captures this, so the Store must stay at its address and outlive the
// serving of its routes.
Store::Store()
    : get_{"GET /kv/{key}", [this](protocol::Request& r) { return get(r); }},
      put_{"PUT /kv/{key}", [this](protocol::Request& r) { return put(r); }},
      remove_{"DELETE /kv/{key}", [this](protocol::Request& r) { return remove(r); }},
      list_{"GET /kv", [this](protocol::Request& r) { return list(r); }},
      // Read as it arrives: an import may be far larger than memory would
      // hold twice, and each line costs only itself.
      import_{"POST /kv-import",
              [this](protocol::Request& r) { return import(r); },
              {.StreamBody = true}},
      export_{"GET /kv-export", [this](protocol::Request& r) { return exportAll(r); }} {}

base::Error Store::Configure(std::string_view configJson) {
  // Decoding goes into copies that start from the current limits. A member left out keeps its
  // present value, and an error returns before either limit has changed.
  std::int64_t maxKeys = maxKeys_, maxValueBytes = maxValueBytes_;
  base::JsonRecord record("kv-plugin configuration");
  record.Int64("maxKeys", &maxKeys).Int64("maxValueBytes", &maxValueBytes);
  if (base::Error err = base::DecodeJsonRecord(configJson, record)) return err;
  if (maxKeys < 1 || maxValueBytes < 1) {
    return base::Error("kv: maxKeys and maxValueBytes must be at least 1");
  }
  maxKeys_ = maxKeys;
  maxValueBytes_ = maxValueBytes;
  return {};
}

serve::HandlerResult Store::get(protocol::Request& req) {
  const std::string& key = req.PathParams->at("key");
  const auto it = values_.find(key);
  if (it == values_.end()) {
    return serve::ErrorResponse(protocol::PathNotFound, base::Error("kv: no key " + key));
  }
  return serve::TextResponse(protocol::Ok, it->second.bytes, it->second.contentType);
}

serve::HandlerResult Store::put(protocol::Request& req) {
  auto [bytes, err] = base::ReadAll(*req.Body);
  if (err) return {nullptr, err};
  auto [status, bad] =
      store(req.PathParams->at("key"), std::move(bytes), req.Headers.GetKeyValue("Content-Type"));
  if (bad) return serve::ErrorResponse(status, bad);
  return serve::EmptyResponse(status);
}

serve::HandlerResult Store::import(protocol::Request& req) {
  // A line holds a value and its JSON escapes, at most six bytes for one.
  const std::size_t maxLine = static_cast<std::size_t>(maxValueBytes_) * 6 + 4096;
  // Carries the unfinished line from one read to the next. It is checked against maxLine after
  // each read, so it holds at most maxLine plus one buffer.
  std::string pending;
  std::uint64_t imported = 0, lineNo = 0;
  char buf[16 * 1024];
  for (bool end = false; !end;) {
    auto [n, err] = req.Body->Read(buf);
    if (err && !err.IsEndOfInput()) return serve::ErrorResponse(err);
    end = err.IsEndOfInput();
    pending.append(buf, n);
    // Every whole line now; at the end, a last one without its line end.
    std::size_t from = 0;
    // With "a\nb" pending, the first pass imports "a" and sets from to 2; "b" then waits for more
    // input, or is imported now if the body has ended.
    for (;;) {
      std::size_t stop = pending.find('\n', from);
      if (stop == std::string::npos && !(end && from < pending.size())) break;
      if (stop == std::string::npos) stop = pending.size();
      ++lineNo;
      const std::string_view line = std::string_view(pending).substr(from, stop - from);
      // Lines are stored as they are read, so those before a failing one stay in the store. The
      // line number in the message tells the client where it stopped.
      if (auto [status, bad] = importLine(line); bad) {
        return serve::ErrorResponse(
            status, base::Error("kv: line " + std::to_string(lineNo) + ": " + bad.message()));
      }
      // Blank lines advance lineNo but are not counted as imported. A key that appears twice
      // counts twice, and its later line wins.
      imported += line.find_first_not_of(" \t\r") != std::string_view::npos ? 1 : 0;
      from = stop + 1;
    }
    // A last line without its line end leaves from one past the size, which erase() would answer
    // by throwing; hence the min.
    pending.erase(0, std::min(from, pending.size()));
    // Only the unfinished line is left here. It has not been counted yet, so its number is lineNo
    // + 1.
    if (pending.size() > maxLine) {
      return badRequest("kv: line " + std::to_string(lineNo + 1) + " is too long");
    }
  }
  serve::JsonResponse json;
  json.StartObject().Key("imported").Uint(imported).EndObject();
  return json.Done();
}

// {"key":"a","value":"text","contentType":"text/plain"}, or a line as
// /kv-export writes it ("type" for the content type, "base64" for a value
// that is not UTF-8), so that an export imports as it was; a blank line is
// skipped (no status, no error).
Store::Stored Store::importLine(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return {};
  std::string key, value, contentType, type, encoded;
  base::JsonRecord record("kv-import line");
  record.String("key", &key)
      .String("value", &value)
      .String("contentType", &contentType)
      .String("type", &type)
      .String("base64", &encoded);
  if (base::Error err = base::DecodeJsonRecord(line, record)) {
    return {protocol::StatusCodeBadRequest, err};
  }
  if (key.empty()) return {protocol::StatusCodeBadRequest, base::Error("no \"key\"")};
  // Presence is judged by content: an empty "base64" is treated like an absent one, and "value" is
  // then used as it stands.
  if (!encoded.empty()) {
    if (!value.empty()) {
      return {protocol::StatusCodeBadRequest, base::Error("both \"value\" and \"base64\"")};
    }
    if (!base64Decode(encoded, value)) {
      return {protocol::StatusCodeBadRequest, base::Error("\"base64\" is not base64")};
    }
  }
  // "contentType" wins over "type" when a line has both. If neither is filled, store() supplies
  // the default.
  if (contentType.empty()) contentType = std::move(type);
  return store(std::move(key), std::move(value), std::move(contentType));
}

Store::Stored Store::store(std::string key, std::string bytes, std::string contentType) {
  // list() and exportAll() write keys as JSON strings with no base64 form to fall back on, so such
  // a key is refused on entry.
  if (!serve::JsonResponse::CanEncode(key)) {
    return {protocol::StatusCodeBadRequest, base::Error("kv: key is not UTF-8")};
  }
  if (static_cast<std::int64_t>(bytes.size()) > maxValueBytes_) {
    return {protocol::StatusRequestEntityTooLarge, base::Error("kv: value too large")};
  }
  // Must be looked up before the assignment below, which creates the key. It also lets a full
  // store accept new values for keys it already holds: with maxKeys 2 and two keys, replacing one
  // succeeds while a third is refused.
  const bool exists = values_.contains(key);
  if (!exists && static_cast<std::int64_t>(values_.size()) >= maxKeys_) {
    return {protocol::StatusInsufficientStorage, base::Error("kv: store is full")};
  }
  if (contentType.empty()) contentType = "application/octet-stream";
  values_[std::move(key)] = {std::move(bytes), std::move(contentType)};
  return {exists ? protocol::StatusNoContent : protocol::StatusCreated, {}};
}

serve::HandlerResult Store::remove(protocol::Request& req) {
  const std::string& key = req.PathParams->at("key");
  if (values_.erase(key) == 0) {
    return serve::ErrorResponse(protocol::PathNotFound, base::Error("kv: no key " + key));
  }
  return serve::EmptyResponse(protocol::StatusNoContent);
}

serve::HandlerResult Store::list(protocol::Request& req) {
  auto [query, err] = serve::QueryParams(req);
  if (err) return badRequest(err.message());
  std::size_t limit = kDefaultLimit;
  if (!parseLimit(query, limit)) return badRequest("kv: limit must be a whole number from 1");
  const std::string prefix = query.contains("prefix") ? query["prefix"].back() : "";

  serve::JsonResponse json;
  json.StartObject().Key("keys").StartArray();
  std::size_t listed = 0;
  // Keys are sorted, so those sharing a prefix are adjacent. The walk starts at the first of them
  // and ends at the first key without it; an empty prefix covers the whole store.
  auto it = values_.lower_bound(prefix);
  for (; it != values_.end() && it->first.starts_with(prefix) && listed < limit; ++it, ++listed) {
    json.String(it->first);
  }
  // A match still under the iterator means the limit ended the walk. For keys a1, a2, a3, b1 and
  // prefix "a", limit 2 stops at a3 and reports true; limit 3 stops at b1 and reports false.
  const bool truncated = it != values_.end() && it->first.starts_with(prefix);
  json.EndArray().Key("truncated").Bool(truncated).EndObject();
  return json.Done();
}

// The loop serves one request at a time, so the store stands still while
// the producer walks it: no copy is taken, however large it is.
serve::HandlerResult Store::exportAll(protocol::Request&) {
  return serve::StreamResponse(protocol::Ok, "application/x-ndjson",
                               [this](base::OutputStream& out) -> base::Error {
                                 std::string part;
                                 for (const auto& [key, value] : values_) {
                                   appendExportLine(part, key, value.contentType, value.bytes);
                                   // The size is tested after a line is added, so a part can
                                   // exceed kExportPart by up to that line.
                                   if (part.size() < kExportPart) continue;
                                   if (base::Error err = out.Write(part)) return err;
                                   part.clear();
                                 }
                                 // Sends the remainder that never reached kExportPart.
                                 return out.Write(part);
                               });
}

}  // namespace kv
