/*
 * Encodes bytes as padded base64, three input bytes to four characters. Base64Encode is
 * Base64Append on an empty string.
 */
#include "vesh/base/base64.h"

#include <cstddef>

namespace base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

void Base64Append(std::string& out, std::string_view data) {
  // Unsigned, so that a byte from 0x80 up does not sign-extend into its neighbours' bits.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  std::size_t pos = out.size();
  // Sizes the output once, rounding up to whole groups: 4 bytes need 8 characters. The resize may
  // reallocate, so data must not view out.
  out.resize(pos + (data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out[pos++] = kAlphabet[v >> 18 & 63];
    out[pos++] = kAlphabet[v >> 12 & 63];
    out[pos++] = kAlphabet[v >> 6 & 63];
    out[pos++] = kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 0) return;
  // The absent bytes count as zero bits: "M" gives "TQ==".
  const unsigned v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0u);
  out[pos++] = kAlphabet[v >> 18 & 63];
  out[pos++] = kAlphabet[v >> 12 & 63];
  out[pos++] = rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
  out[pos++] = '=';
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  Base64Append(out, data);
  return out;
}

}  // namespace base
