#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "vesh/base/error.h"

namespace config {

// One integer field filled from the environment.
struct EnvBinding {
  std::string_view fieldName;   // the record's field, for error texts
  std::string_view binderName;  // "JV_MAX_FILE_SIZE"; also the fallback variable
  std::int64_t* field;
};

// Reads `text` as a signed 64-bit integer: an optional "+" or "-", then "0x"
// or "0X" and hexadecimal digits, or "0" and octal digits, or decimal digits.
// Nothing else: no blanks, no separators. Fails with the reason alone ("empty
// value", "invalid syntax" or "value out of range").
base::Result<std::int64_t> parseEnvInt(std::string_view text);

// Fills the fields in order from the environment. The primary variable is
// `prefix`, "_" and the binder name, upper-cased; only when it is unset (an
// empty value counts as set) is the binder name itself looked up. A field
// whose variables are both unset keeps its value.
//
// The first value that does not parse stops the binding: earlier fields keep
// what they got, later ones are not looked at. The error names the primary
// variable, the field, the value, the type and the reason:
//   env: variable "VP_JV_MAX_FILE_SIZE" for field MaxLogFileSizeInMB: cannot
//   parse "" as int64: empty value
base::Error bindEnv(std::string_view prefix, std::span<const EnvBinding> bindings);

}  // namespace config
