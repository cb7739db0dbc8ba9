/*
 * Keeps the process-wide build metadata record and fills it from the texts stamped into the
 * executable. The first request starts a record from the compile time, the commit and the clock,
 * then decodes the version JSON over it; later requests return the same object. The product
 * version can also be read alone, without creating the record. All of this works on one shared
 * state without a lock, which the scoped test helper swaps out and puts back.
 */
#include "vesh/app/metadata.h"

#include <unistd.h>

#include <memory>
#include <utility>

#include "vesh/app/internal/metadata_internal.h"
#include "vesh/base/fd_stream.h"
#include "vesh/base/json_record.h"

namespace app {
namespace {

struct MetadataState {
  internal::Stamps stamps{std::string(VersionInfo), std::string(CompiledOn),
                          std::string(BuildCommitSHA)};
  base::OutputStream* messages = nullptr;  // null: standard output
  std::unique_ptr<Metadata> record;
};

// A function-local static is built on the first call, which is when the stamps are copied.
MetadataState& state() {
  static MetadataState s;
  return s;
}

// The returned reader holds pointers into `v`, so `v` must stay in place until the decoding is
// done.
base::JsonRecord symanticVersionRecord(SymanticVersion& v) {
  base::JsonRecord r("SymanticVersion");
  r.Int64("major", &v.Major).Int64("minor", &v.Minor).Int64("patch", &v.Patch);
  r.Int64("build", &v.Build);
  return r;
}

// Names a JSON value by its first character, for error messages. null would come out as "number",
// but the caller has handled it before.
std::string_view jsonKind(std::string_view raw) {
  switch (raw.empty() ? '\0' : raw[0]) {
    case '"': return "string";
    case '{': return "object";
    case '[': return "array";
    case 't':
    case 'f': return "bool";
    default: return "number";
  }
}

// An instant member holds an RFC 3339 string; null leaves the field as it is.
base::JsonRecord::RawReader instantReader(std::string key, Instant* field) {
  return [key = std::move(key), field](std::string_view raw) -> base::Error {
    if (raw == "null") return {};
    if (raw.empty() || raw[0] != '"') {
      return base::Error("json: cannot decode " + std::string(jsonKind(raw)) + " into field \"" +
                         key + "\" of type instant");
    }
    // The decoder unescapes the string for us.
    std::string text;
    // Wraps the raw value in a one-member object so that the record decoder can read it:
    // "2020-11-04T14:03:57Z" with its quotes becomes {"s":"2020-11-04T14:03:57Z"}.
    base::JsonRecord wrapper("instant");
    wrapper.String("s", &text);
    if (base::Error err = base::DecodeJsonRecord("{\"s\":" + std::string(raw) + "}", wrapper)) {
      return err;
    }
    auto [t, err] = ParseRFC3339(text);
    if (err) return base::Error("json: field \"" + key + "\": " + err.message());
    *field = t;
    return {};
  };
}

// Fills `m` from the version-information record; members without a field,
// such as "VarFileInfo", are skipped.
base::Error readVersionInfo(std::string_view json, Metadata& m) {
  // The readers are built from the inside out and write straight into `m`, so members decoded
  // before a fault keep their new values.
  base::JsonRecord fixed("FixedFileInfo");
  fixed.Record("FileVersion", symanticVersionRecord(m.FixedFileInfo.FileVersion))
      .Record("ProductVersion", symanticVersionRecord(m.FixedFileInfo.ProductVersion))
      .String("FileType", &m.FixedFileInfo.FileType);
  base::JsonRecord strings("StringFileInfo");
  strings.String("FileDescription", &m.StringFileInfo.Description)
      .String("LegalCopyright", &m.StringFileInfo.Copyright)
      .String("OriginalFilename", &m.StringFileInfo.Filename)
      .String("ProductVersion", &m.StringFileInfo.ProductVersion)
      .String("ProductName", &m.StringFileInfo.ProductName);
  base::JsonRecord record("Metadata");
  record.Record("FixedFileInfo", std::move(fixed))
      .Record("StringFileInfo", std::move(strings))
      .Raw("RunningSince", instantReader("RunningSince", &m.RunningSince))
      .Raw("CompiledOn", instantReader("CompiledOn", &m.CompiledOn))
      .String("BuildSHA", &m.BuildSHA);
  return base::DecodeJsonRecord(json, record);
}

// The record before VersionInfo is read into it.
std::unique_ptr<Metadata> startRecord(const internal::Stamps& stamps,
                                      base::OutputStream& messages) {
  auto [compiledOn, err] = ParseRFC1123Z(stamps.compiledOn);
  if (err) {
    (void)messages.Write(err.message() + "\n");
    // An unreadable compile time is reported but does not stop the start-up; the current time
    // stands in for it.
    compiledOn = Now();
  }
  auto m = std::make_unique<Metadata>();
  m->RunningSince = Now();
  m->BuildSHA = stamps.buildCommitSHA;
  m->CompiledOn = compiledOn;
  return m;
}

}  // namespace

std::string SymanticVersion::String() const {
  return std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch) + "." +
         std::to_string(Build);
}

MetadataRef GetMetadata() {
  MetadataState& s = state();
  // Later calls leave here, so a reading error is reported once only.
  if (s.record) return {*s.record, {}};
  base::FdOutputStream stdoutStream(STDOUT_FILENO);
  // Installed before the JSON is read, so a faulty text still leaves the
  // record in place for every later call.
  s.record = startRecord(s.stamps, s.messages ? *s.messages : stdoutStream);
  // Runs after startRecord, so "CompiledOn", "RunningSince" or "BuildSHA" in the JSON replace the
  // values set there; a null instant keeps them.
  base::Error err = readVersionInfo(s.stamps.versionInfo, *s.record);
  return {*s.record, std::move(err)};
}

// Without a record the JSON is decoded into a local one that is thrown away, so each call decodes
// again until GetMetadata has run. Once the record exists, its text is returned without an error,
// even if its own reading failed.
base::Result<std::string> BuildProductVersion() {
  const MetadataState& s = state();
  if (s.record) return {s.record->StringFileInfo.ProductVersion, {}};
  Metadata m;
  if (base::Error err = readVersionInfo(s.stamps.versionInfo, m)) return {{}, std::move(err)};
  return {std::move(m.StringFileInfo.ProductVersion), {}};
}

namespace internal {

// Moving the record out leaves a null pointer in the shared state, which makes the next
// GetMetadata build a new one from the new stamps. Nested objects must end in reverse order, since
// each puts back what it found.
ScopedStamps::ScopedStamps(Stamps stamps, base::OutputStream* messages)
    : savedStamps_(std::exchange(state().stamps, std::move(stamps))),
      savedMessages_(std::exchange(state().messages, messages)),
      savedRecord_(std::move(state().record)) {}

ScopedStamps::~ScopedStamps() {
  state().stamps = std::move(savedStamps_);
  state().messages = savedMessages_;
  // This assignment destroys the record made in the meantime.
  state().record = std::move(savedRecord_);
}

}  // namespace internal
}  // namespace app
