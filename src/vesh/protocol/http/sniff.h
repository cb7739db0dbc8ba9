#pragma once

#include <string>
#include <string_view>

namespace http {

// The content type of `data` after the WHATWG MIME Sniffing standard; at most
// the first 512 bytes are examined. Text without a more specific type is
// "text/plain; charset=utf-8"; unclassifiable data "application/octet-stream".
// HTML is "text/html; charset=utf-8" and XML "text/xml; charset=utf-8"; an
// MP3 stream without an ID3 tag is not recognised as audio. Never fails.
std::string DetectContentType(std::string_view data);

}  // namespace http
