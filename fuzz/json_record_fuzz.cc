// Any bytes decode into a record or give an error; never a crash. Also checks
// that malformed text leaves every field alone and that raw readers only ever
// see a non-empty piece of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vesh/base/error.h"
#include "vesh/base/json_record.h"

namespace {

struct Fields {
  std::int64_t maxSize = 11;
  std::int64_t keep = 12;
  std::int64_t major = 13;
  std::string label = "start";
  std::string level = "start";
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Fields f;
  const auto rawReader = [&](std::string_view raw) {
    check(!raw.empty() && raw.data() >= text.data() &&
          raw.data() + raw.size() <= text.data() + text.size());
    f.level.assign(raw);
    return raw == "\"fail\"" ? base::Error("raw reader refused") : base::Error();
  };
  base::JsonRecord inner("Version");
  inner.Int64("major", &f.major).String("label", &f.label).Raw("when", rawReader);
  base::JsonRecord record("VeshPluginConfig");
  record.Raw("logLevel", rawReader)
      .Int64("maxLogFileSizeInMB", &f.maxSize)
      .Int64("oldLogFileToKeep", &f.keep)
      .Record("FileVersion", std::move(inner));

  const base::Error err = base::DecodeJsonRecord(text, record);
  if (err && err.kind() != base::ErrorKind::kGeneric) {
    check(err.IsEndOfInput() || err.IsUnexpectedEnd());
  }
  if (err && (err.kind() != base::ErrorKind::kGeneric ||
              err.message().rfind("json: syntax error", 0) == 0)) {
    check(f.maxSize == 11 && f.keep == 12 && f.major == 13 && f.label == "start" &&
          f.level == "start");
  }
  return 0;
}
