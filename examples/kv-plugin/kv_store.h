#pragma once

// An in-memory key-value store served over HTTP:
//   PUT    /kv/{key}            stores the body (201 new, 204 replaced)
//   GET    /kv/{key}            the value, with the Content-Type it was put with
//   HEAD   /kv/{key}            the same headers, no body (the loop does that)
//   DELETE /kv/{key}            204, or 404 when there is no such key
//   GET    /kv?prefix=&limit=   {"keys":[...],"truncated":false}, keys in byte order
//   POST   /kv-import           stores one {"key":"a","value":"text"} per line (NDJSON,
//                               "contentType" optional), each as its line arrives;
//                               {"imported":2}; takes /kv-export's lines as well
//                               ("type", "base64"), so an export imports as it was
//   GET    /kv-export           every entry, one JSON line each, in byte order of the keys,
//                               streamed as it is written (application/x-ndjson):
//                                 {"key":"a","type":"text/plain","value":"1"}
//                               a value that is not UTF-8 comes as "base64" instead of "value"
// Configuration members (beside the logger's): "maxKeys", "maxValueBytes".

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vesh/base/error.h"
#include "vesh/protocol/protocol.h"
#include "vesh/serve/responses.h"

namespace kv {

class Store {
 public:
  Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Reads "maxKeys" and "maxValueBytes" from the configuration's JSON text;
  // either may be missing. Fails on a member of the wrong type or a value
  // below 1.
  base::Error Configure(std::string_view configJson);

  // The routes; they refer to this store, which must outlive them.
  std::vector<protocol::Route*> Routes() {
    return {&get_, &put_, &remove_, &list_, &import_, &export_};
  }

 private:
  struct Value {
    std::string bytes;
    std::string contentType;
  };

  serve::HandlerResult get(protocol::Request& req);
  serve::HandlerResult put(protocol::Request& req);
  serve::HandlerResult remove(protocol::Request& req);
  serve::HandlerResult list(protocol::Request& req);
  serve::HandlerResult import(protocol::Request& req);
  // A status and, when it is a failure, the error that says why.
  struct Stored {
    protocol::ResponseStatus status = 0;
    base::Error err;
  };
  Stored importLine(std::string_view line);
  // Stores `bytes` under `key`: 201 new, 204 replaced; 400 for a key that is
  // not UTF-8, 413 for a value over the limit, 507 when the store is full.
  Stored store(std::string key, std::string bytes, std::string contentType);
  serve::HandlerResult exportAll(protocol::Request& req);

  std::map<std::string, Value> values_;
  std::int64_t maxKeys_ = 10000;
  std::int64_t maxValueBytes_ = 1 << 20;
  protocol::Route get_, put_, remove_, list_, import_, export_;
};

}  // namespace kv
