#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vesh/base/error.h"
#include "vesh/protocol/protocol.h"
#include "vesh/serve/responses.h"

namespace serve {

// Builds a JSON response on RapidJSON's Writer, with its grammar checked
// here so that a mistake becomes an error instead of an assertion:
//
//   serve::JsonResponse json;
//   json.StartObject().Key("keys").StartArray();
//   for (const std::string& k : keys) json.String(k);
//   json.EndArray().Key("truncated").Bool(false).EndObject();
//   return json.Done();  // {"keys":["a","b"],"truncated":false}
//
// The first mistake sticks and every later call is ignored: a value where a
// key is due or a key outside an object ("serve: JSON response: key outside
// an object"), an end that closes nothing of its kind, text that is not UTF-8,
// a number that is not finite. Done() reports it.
class JsonResponse {
 public:
  JsonResponse();
  ~JsonResponse();
  JsonResponse(const JsonResponse&) = delete;
  JsonResponse& operator=(const JsonResponse&) = delete;

  JsonResponse& StartObject();
  JsonResponse& EndObject();
  JsonResponse& StartArray();
  JsonResponse& EndArray();
  JsonResponse& Key(std::string_view name);
  JsonResponse& String(std::string_view text);
  JsonResponse& Int(std::int64_t n);
  JsonResponse& Uint(std::uint64_t n);
  JsonResponse& Double(double d);
  JsonResponse& Bool(bool b);
  JsonResponse& Null();
  // A value made elsewhere, such as app::WriteVersion's report, written as
  // it is: it must be one complete JSON value, which is not checked.
  JsonResponse& RawValue(std::string_view json);

  // The JSON written, compact, or the mistake Done() would fail with.
  base::Result<std::string> Text() const;
  // The response: `status`, "Content-Type: application/json" and the JSON
  // written, compact. Fails with the first mistake, or with "serve: JSON
  // response: incomplete" while a value is still open or none was written.
  // The text moves into the response: call it once, last.
  HandlerResult Done(protocol::ResponseStatus status = protocol::Ok);

  // Whether `text` can be written as a JSON string: it is UTF-8.
  static bool CanEncode(std::string_view text);

 private:
  struct Impl;  // keeps RapidJSON out of the plugin's includes
  std::unique_ptr<Impl> impl_;
};

}  // namespace serve
