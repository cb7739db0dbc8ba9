/*
 * Turns a plugin's handshake answer into a PluginReport and decides whether that report meets what
 * the host asked for. ParseHandshake checks the protocol header, then binds the report's fields to
 * a JSON record decoder; the feature list arrives as raw text and is read by helpers here.
 * CheckReport works on a filled report alone and leaves version bounds to CompareVersions, which
 * reduces both texts to lists of numbers. No state is kept between calls.
 */
#include "vesh/host/probe.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "vesh/base/json_record.h"

namespace host {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";

// Input of blanks alone gives an empty view, so callers test empty() before they look at s[0].
std::string_view skipBlanks(std::string_view s) {
  const std::size_t at = s.find_first_not_of(kBlanks);
  return at == std::string_view::npos ? std::string_view() : s.substr(at);
}

// One JSON string at the start of `s`, decoded into `out`; returns the rest.
base::Result<std::string_view> takeString(std::string_view s, std::string& out) {
  if (s.empty() || s[0] != '"') return {{}, base::Error("not a string")};
  // A backslash steps over two bytes, so an escaped quote does not end the string: in "a\"b" `end`
  // goes 1, 2, 4, 5 and stops at the last quote.
  std::size_t end = 1;
  while (end < s.size() && s[end] != '"') end += s[end] == '\\' ? 2 : 1;
  // A backslash as the last byte carries `end` one past the size, hence >= and not ==.
  if (end >= s.size()) return {{}, base::Error("unterminated string")};
  // The scan above only finds the end. Escapes are left to the record decoder, which wants an
  // object, so "a" is wrapped as {"v":"a"}.
  base::JsonRecord one("feature");
  one.String("v", &out);
  const std::string member = "{\"v\":" + std::string(s.substr(0, end + 1)) + "}";
  if (base::Error err = base::DecodeJsonRecord(member, one)) return {{}, err};
  return {s.substr(end + 1), {}};
}

// ["streaming-answers","trailers"]
base::Error readStringArray(std::string_view raw, std::vector<std::string>& out) {
  // Shared by all failing exits below, in place of takeString's own error; it quotes at most 80
  // bytes of the input.
  const base::Error bad("features: not an array of strings: " + std::string(raw.substr(0, 80)));
  std::string_view s = skipBlanks(raw);
  if (s.empty() || s[0] != '[') return bad;
  s = skipBlanks(s.substr(1));
  // Cleared only once the bracket is seen: input that is no array leaves `out` as it was, while a
  // later failure leaves the items read so far.
  out.clear();
  // The empty array needs its own exit because the loop expects a string first. For the same
  // reason a comma right before the closing bracket fails.
  if (!s.empty() && s[0] == ']') return {};
  while (true) {
    std::string item;
    auto [rest, err] = takeString(s, item);
    if (err) return bad;
    out.push_back(std::move(item));
    s = skipBlanks(rest);
    if (s.empty()) return bad;
    if (s[0] == ']') return {};
    if (s[0] != ',') return bad;
    s = skipBlanks(s.substr(1));
  }
}

// The leading dotted numbers of a version: "1.4.0-rc1" gives {1, 4, 0}.
base::Result<std::vector<std::uint64_t>> versionNumbers(std::string_view v) {
  std::vector<std::uint64_t> parts;
  const char* p = v.data();
  const char* end = v.data() + v.size();
  while (true) {
    std::uint64_t n = 0;
    const auto [next, ec] = std::from_chars(p, end, n);
    // A part that is no number ends the list without an error: "1.x" and "1." both give {1}. Only
    // a list with nothing in it fails.
    if (ec != std::errc()) break;
    parts.push_back(n);
    p = next;
    if (p == end || *p != '.') break;
    ++p;
  }
  if (parts.empty()) {
    return {{}, base::Error("version \"" + std::string(v) + "\" does not start with a number")};
  }
  return {std::move(parts), {}};
}

}  // namespace

// The match is exact, case included.
bool PluginReport::Has(std::string_view feature) const {
  return std::find(Features.begin(), Features.end(), feature) != Features.end();
}

base::Error ParseHandshake(std::string_view protocolHeader, std::string_view body,
                           PluginReport& report) {
  int protocol = 0;
  const auto [end, ec] = std::from_chars(protocolHeader.data(),
                                         protocolHeader.data() + protocolHeader.size(), protocol);
  // The whole header must be the number: "1x" and "1 " stop short of its end and fail. 0 is
  // refused too, as it stands for a plugin that predates the handshake.
  if (ec != std::errc() || end != protocolHeader.data() + protocolHeader.size() || protocol < 1) {
    return base::Error("malformed Vesh-Protocol \"" + std::string(protocolHeader) + "\"");
  }
  const std::string_view start = skipBlanks(body);
  if (start.empty() || start[0] != '{') return base::Error("handshake report is no JSON object");
  // Decoded into a local first, so a failed call leaves the caller's `report` untouched. The
  // records below hold pointers into `r`, which therefore may be moved out only after decoding.
  PluginReport r;
  r.Protocol = protocol;
  PluginLimits& l = r.Limits;
  base::JsonRecord limits("limits");
  limits.Int64("maxHeaderBytes", &l.MaxHeaderBytes)
      .Int64("maxBodyBytes", &l.MaxBodyBytes)
      .Int64("maxDrainBytes", &l.MaxDrainBytes)
      .Int64("maxRequestTimeoutMs", &l.MaxRequestTimeoutMs)
      .Int64("defaultRequestTimeoutMs", &l.DefaultRequestTimeoutMs)
      .Int64("shutdownGraceMs", &l.ShutdownGraceMs);
  base::JsonRecord record("handshake");
  record.String("name", &r.Name)
      .String("version", &r.Version)
      .String("library", &r.Library)
      .Raw("features", [&r](std::string_view raw) { return readStringArray(raw, r.Features); })
      .Record("limits", limits);
  if (base::Error err = base::DecodeJsonRecord(body, record)) return err;
  report = std::move(r);
  return {};
}

base::Result<int> CompareVersions(std::string_view a, std::string_view b) {
  auto [x, errA] = versionNumbers(a);
  if (errA) return {0, errA};
  auto [y, errB] = versionNumbers(b);
  if (errB) return {0, errB};
  // The shorter list is padded with zeros, since a vector that is a prefix of another compares as
  // less: {2} against {2, 0, 0} would otherwise count as below.
  const std::size_t n = std::max(x.size(), y.size());
  x.resize(n);
  y.resize(n);
  // Lists compare number by number from the left, so "1.10" against "1.9" is {1, 10} against {1,
  // 9} and gives 1.
  return {x < y ? -1 : x == y ? 0 : 1, {}};
}

base::Error CheckReport(const PluginReport& report, const ProbeOptions& want) {
  if (report.Protocol < want.MinProtocol) {
    return base::Error("it speaks handshake protocol " + std::to_string(report.Protocol) +
                       ", below " + std::to_string(want.MinProtocol));
  }
  // Protocol 0 comes with no name or version. Without this test the checks below would compare
  // empty strings and report a misleading mismatch.
  const bool checks = !want.Name.empty() || !want.MinVersion.empty() || !want.BelowVersion.empty();
  if (checks && report.Protocol == 0) {
    return base::Error(std::string(want.Name.empty() ? "its version" : "its name") +
                       " cannot be checked: it predates the handshake (protocol 0)");
  }
  if (!want.Name.empty() && report.Name != want.Name) {
    return base::Error("it is \"" + report.Name + "\", not \"" + want.Name + "\"");
  }
  const std::string quoted = "\"" + report.Version + "\"";
  if (!want.MinVersion.empty()) {
    auto [order, err] = CompareVersions(report.Version, want.MinVersion);
    if (err) return err;
    if (order < 0)
      return base::Error("its version " + quoted + " is below \"" + want.MinVersion + "\"");
  }
  if (!want.BelowVersion.empty()) {
    auto [order, err] = CompareVersions(report.Version, want.BelowVersion);
    if (err) return err;
    // The upper bound is exclusive, so equality fails as well: with BelowVersion "2", both "2.0"
    // and "2.0-rc1" compare as equal and are turned down.
    if (order >= 0) {
      return base::Error("its version " + quoted + " is not below \"" + want.BelowVersion + "\"");
    }
  }
  return {};
}

}  // namespace host
