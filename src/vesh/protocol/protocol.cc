#include "vesh/protocol/protocol.h"

#include <utility>

#include "vesh/base/base64.h"

namespace protocol {
namespace {

constexpr char kErrorCodeHeader[] = "Ostrevan-Plugin-Error-Code";

// Everything `in` hands out until its end. A read error ends the copy
// quietly: the error report that replaces the body matters more than the
// rest of a body that cannot be read anyway.
std::string readUntilFailure(base::InputStream& in) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto [n, err] = in.Read(buf);
    out.append(buf, n);
    if (err || n == 0) return out;
  }
}

}  // namespace

void Headers::SetKeyValue(const HeaderKey& key, std::string value) {
  auto& values = (*this)[key];
  values.clear();
  values.push_back(std::move(value));
}

void Headers::SetKeyValues(const HeaderKey& key, std::vector<std::string> values) {
  (*this)[key] = std::move(values);
}

std::string Headers::GetKeyValue(const HeaderKey& key) const {
  const auto it = find(key);
  if (it == end() || it->second.empty()) return "";
  return it->second.front();
}

std::vector<std::string> Headers::GetKeyValues(const HeaderKey& key) const {
  const auto it = find(key);
  if (it == end()) return {};
  return it->second;
}

// With a previous body the new one reads:
//   <detailed error>\nContent (Base64 Encoded):\nSGVsbG8=
void Response::SetError(ResponseStatus code, const base::Error& rootCause) {
  Status = code;
  if (!rootCause) {
    Headers.SetKeyValue(kErrorCodeHeader, kErrorCodeHeader);
    return;
  }
  Headers.SetKeyValue(kErrorCodeHeader, rootCause.message());
  Headers.SetKeyValue("Content-Type", "text/plain");
  std::string text = rootCause.detailed();
  if (Body) {
    const std::string previous = readUntilFailure(*Body);
    text.append("\nContent (Base64 Encoded):\n");
    base::Base64Append(text, previous);
  }
  Body = std::make_shared<base::StringInputStream>(std::move(text));
}

std::shared_ptr<Request> NewRequest() { return std::make_shared<Request>(); }

}  // namespace protocol
