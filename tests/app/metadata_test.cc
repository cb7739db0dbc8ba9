/*
 * Checks how the build's stamps become one version record and how that record is written out as a
 * JSON report. A stamp set holds the version text in JSON, the compile time and the commit id, in
 * that order; ScopedStamps puts a set in place for one scope, with a stream for messages. The
 * first call that reads the record makes it and returns a reading fault if there is one; later
 * calls give the same record without the fault. So a test that expects a fault must look at its
 * first call.
 */
#include "vesh/app/metadata.h"

#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/testutil.h"
#include "support/streams.h"
#include "vesh/app/internal/metadata_internal.h"
#include "vesh/app/version.h"
#include "vesh/base/stream.h"

namespace app {
namespace {

using ::testing::HasSubstr;

using internal::ScopedStamps;
using internal::Stamps;

// Orders two instants by the point in time they stand for.
bool notAfter(const Instant& a, const Instant& b) {
  // Leaves offsetSeconds out, so 12:00+01:00 and 11:00Z count as the same point. Equal instants
  // pass, as two clock readings may coincide.
  return a.unixSeconds < b.unixSeconds || (a.unixSeconds == b.unixSeconds && a.nanos <= b.nanos);
}

TEST(BuildStamps, HoldThisBuildsRecord) {
  // The process-wide record made from the real stamps.
  const auto [m, err] = GetMetadata();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(m.StringFileInfo.Filename, "vesh-plugin.exe");
  EXPECT_EQ(m.StringFileInfo.ProductVersion, "1.0.101");
  EXPECT_EQ(m.StringFileInfo.Description, "");
  EXPECT_FALSE(m.StringFileInfo.ProductName.empty());
  EXPECT_FALSE(m.StringFileInfo.Copyright.empty());
  EXPECT_EQ(m.FixedFileInfo.FileVersion.String(), "1.0.101.0");
  EXPECT_EQ(m.FixedFileInfo.ProductVersion.String(), "1.0.101.0");
  EXPECT_EQ(m.FixedFileInfo.FileType, "01");
  // The compile time was stamped as a readable date, not after this run began.
  auto [compiled, dateErr] = ParseRFC1123Z(CompiledOn);
  ASSERT_FALSE(dateErr) << dateErr.message();
  EXPECT_EQ(m.CompiledOn, compiled);
  EXPECT_TRUE(notAfter(compiled, m.RunningSince));
  // The optional group lets an empty commit stamp pass. Otherwise regex_match wants the whole text
  // to be 40 to 64 lower-case hex digits, so a trailing line end fails.
  EXPECT_TRUE(std::regex_match(std::string(BuildCommitSHA), std::regex("([0-9a-f]{40,64})?")))
      << BuildCommitSHA;
  EXPECT_EQ(m.BuildSHA, BuildCommitSHA);
}

TEST(SymanticVersion, String) {
  EXPECT_EQ((SymanticVersion{1, 0, 101, 0}.String()), "1.0.101.0");
  EXPECT_EQ((SymanticVersion{-1, 20, 3, 9223372036854775807}.String()),
            "-1.20.3.9223372036854775807");
}

// An unreadable compile time is no error for the caller: the text goes to the message stream and
// the clock fills CompiledOn. The two clock readings around the call bracket the result: before <=
// CompiledOn <= RunningSince <= after.
TEST(GetMetadata, UnreadableCompileTimeFallsBackToTheClockWithOneMessage) {
  base::StringOutputStream messages;
  ScopedStamps stamps({std::string(VersionInfo), "", "abc123"}, &messages);
  const Instant before = Now();
  const auto [m, err] = GetMetadata();
  const Instant after = Now();
  EXPECT_FALSE(err);
  EXPECT_EQ(messages.data(),
            "cannot read \"\" as an RFC 1123 date with a numeric zone, such as "
            "\"Wed, 04 Nov 2020 14:03:57 +0000\": wrong length\n");
  EXPECT_TRUE(notAfter(before, m.CompiledOn));
  EXPECT_TRUE(notAfter(m.CompiledOn, m.RunningSince));
  EXPECT_TRUE(notAfter(m.RunningSince, after));
  EXPECT_EQ(m.BuildSHA, "abc123");

  const auto [again, againErr] = GetMetadata();
  // Equal addresses show that both results refer to one stored record.
  EXPECT_EQ(&again, &m);
  EXPECT_FALSE(againErr);
  EXPECT_EQ(messages.data().size(), messages.data().find('\n') + 1);  // still one line
}

// Missing parts of a version stay 0, so a productVersion with just Major 6 reads 6.0.0.0. Filename
// is filled from the member OriginalFilename.
TEST(GetMetadata, KeysMatchRegardlessOfCaseAndUnknownMembersAreSkipped) {
  base::StringOutputStream messages;
  ScopedStamps stamps({R"({"fixedfileinfo": {"FILEVERSION": {"major": 2, "MINOR": 3, "Patch": 4,
                           "bUILD": 5}, "productVersion": {"Major": 6}, "FileType": "02"},
                         "StringFileInfo": {"originalFilename": "x.exe", "Unknown": [1, {}]},
                         "VarFileInfo": {"Translation": {"LangID": "0409"}}, "extra": null})",
                       "Wed, 04 Nov 2020 14:03:57 +0000", ""},
                      &messages);
  const auto [m, err] = GetMetadata();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(m.FixedFileInfo.FileVersion.String(), "2.3.4.5");
  EXPECT_EQ(m.FixedFileInfo.ProductVersion.String(), "6.0.0.0");
  EXPECT_EQ(m.FixedFileInfo.FileType, "02");
  EXPECT_EQ(m.StringFileInfo.Filename, "x.exe");
  // 4 November 2020 is day 18570 since 1970 and 14:03:57 is second 50637 of it: 18570 * 86400 +
  // 50637 = 1604498637.
  EXPECT_EQ(m.CompiledOn, (Instant{1604498637, 0, 0}));
  EXPECT_EQ(messages.data(), "");
}

// The text has two type faults, a number for ProductName and a word for Major. The first is the
// one returned, yet reading goes on: a faulty member keeps its empty or zero value and its
// neighbours are still taken, so Minor 7 gives 0.7.0.0.
TEST(GetMetadata, FirstTypeFaultIsReportedOnceAndTheRecordStays) {
  ScopedStamps stamps({R"({"StringFileInfo": {"ProductName": 5, "ProductVersion": "9.9"},
                         "FixedFileInfo": {"FileVersion": {"Major": "one", "Minor": 7}}})",
                       "Wed, 04 Nov 2020 14:03:57 +0000", ""},
                      nullptr);
  const auto [m, err] = GetMetadata();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("ProductName"));
  EXPECT_EQ(m.StringFileInfo.ProductName, "");
  EXPECT_EQ(m.StringFileInfo.ProductVersion, "9.9");
  EXPECT_EQ(m.FixedFileInfo.FileVersion.String(), "0.7.0.0");

  const auto [again, againErr] = GetMetadata();
  EXPECT_EQ(&again, &m);
  EXPECT_FALSE(againErr);
  // The report now reads what was read, without the error.
  auto [v, vErr] = CreateVersion();
  EXPECT_FALSE(vErr);
  EXPECT_EQ(v.ProductVersion, "9.9");
  EXPECT_EQ(v.FileVersion, "0.7.0.0");
}

TEST(BuildProductVersion, ReadsTheTextWithoutMakingTheRecordAndAgreesWithIt) {
  ScopedStamps stamps(
      {R"({"StringFileInfo": {"ProductVersion": "9.9"}})", "Wed, 04 Nov 2020 14:03:57 +0000", ""},
      nullptr);
  auto [before, err] = BuildProductVersion();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(before, "9.9");
  // The record GetMetadata makes afterwards holds the same text.
  EXPECT_EQ(GetMetadata().value.StringFileInfo.ProductVersion, "9.9");
  EXPECT_EQ(BuildProductVersion().value, "9.9");

  ScopedStamps broken({R"({"StringFileInfo": {"ProductVersion": 5}})", "", ""}, nullptr);
  EXPECT_TRUE(BuildProductVersion().err);
}

// The comma before the closing brace breaks the JSON syntax. Unlike a type fault, this drops the
// members already passed, so ProductName stays empty although its value came before the comma. The
// other two stamps still count.
TEST(GetMetadata, MalformedTextChangesNothing) {
  ScopedStamps stamps(
      {R"({"StringFileInfo": {"ProductName": "x",}})", "Wed, 04 Nov 2020 14:03:57 +0000", "def"},
      nullptr);
  const auto [m, err] = GetMetadata();
  EXPECT_TRUE(err);
  EXPECT_EQ(m.StringFileInfo.ProductName, "");
  EXPECT_EQ(m.BuildSHA, "def");
  EXPECT_EQ(m.CompiledOn, (Instant{1604498637, 0, 0}));
}

// The JSON text has the last word over the clock and the other stamps. An instant keeps its own
// offset and fraction, so 03:04:05.5+01:00 is not turned into UTC.
TEST(GetMetadata, MembersReplaceClockAndStampValues) {
  ScopedStamps stamps({R"({"RunningSince": "2021-01-02T03:04:05.5+01:00",
                         "compiledon": "2020-01-01T00:00:00Z", "BUILDSHA": "abc"})",
                       "Wed, 04 Nov 2020 14:03:57 +0000", "def"},
                      nullptr);
  const auto [m, err] = GetMetadata();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(FormatRFC3339Nano(m.RunningSince).value, "2021-01-02T03:04:05.5+01:00");
  EXPECT_EQ(FormatRFC3339Nano(m.CompiledOn).value, "2020-01-01T00:00:00Z");
  EXPECT_EQ(m.BuildSHA, "abc");
}

TEST(GetMetadata, InstantMembersMustBeRFC3339Strings) {
  const struct {
    std::string json, inError;
  } cases[] = {
      {R"({"CompiledOn": "yesterday"})", "\"yesterday\""},
      {R"({"CompiledOn": 5})", "number"},
      {R"({"CompiledOn": {"a": 1}})", "object"},
      {R"({"CompiledOn": "2020-11-04T14:03:57\u005a"})", ""},  // escapes are read first
      {R"({"CompiledOn": null})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    ScopedStamps stamps({c.json, "Wed, 04 Nov 2020 14:03:57 +0000", ""}, nullptr);
    const auto [m, err] = GetMetadata();
    if (c.inError.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.message(), HasSubstr(c.inError));
      EXPECT_THAT(err.message(), HasSubstr("CompiledOn"));
    }
    EXPECT_EQ(m.CompiledOn, (Instant{1604498637, 0, 0}));
  }
}

using testsupport::RecordingSink;

TEST(WriteVersion, ReportOfThisBuild) {
  ScopedStamps stamps(testing::ThisBuildStamps(), nullptr);
  RecordingSink out;
  ASSERT_FALSE(WriteVersion(out));
  ASSERT_EQ(out.writes().size(), 1u);
  const std::string prefix =
      R"({"name":"vesh-plugin.exe","file_version":"1.0.101.0","product_version":"1.0.101",)"
      R"("lastModifiedOn":"0001-01-01T00:00:00Z","build_sha":"",)"
      R"("compiled_on":"2020-11-04T14:03:57Z","running_since":")";
  const std::string& report = out.writes()[0];
  // Stops the test on a mismatch, because the substr that cuts out the start time would throw if
  // the report were shorter than the prefix.
  ASSERT_EQ(report.substr(0, prefix.size()), prefix);
  ASSERT_EQ(report.substr(report.size() - 2), "\"}");  // no line end
  // The start time differs from run to run, so its shape is checked: a fraction, if present, has
  // at most nine digits and does not end in 0.
  const std::string since = report.substr(prefix.size(), report.size() - prefix.size() - 2);
  EXPECT_TRUE(std::regex_match(
      since, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d))")))
      << since;
  const auto [m, err] = GetMetadata();
  EXPECT_EQ(ParseRFC3339(since).value, m.RunningSince);
  EXPECT_EQ(m.RunningSince.offsetSeconds, Now().offsetSeconds);
}

TEST(WriteVersion, EscapesTextsForSafeEmbedding) {
  ScopedStamps stamps(
      {R"({"StringFileInfo": {"OriginalFilename": "<a&b>\"\\\t\u0001\u2028\u2029é"}})",
       "Wed, 04 Nov 2020 14:03:57 +0000",
       "x\xff"
       "y"},
      nullptr);
  base::StringOutputStream out;
  ASSERT_FALSE(WriteVersion(out));
  // The 60 counts bytes: é is left as it is and takes two, and the cut falls inside the next key.
  EXPECT_EQ(out.data().substr(0, 60),
            R"({"name":"\u003ca\u0026b\u003e\"\\\t\u0001\u2028\u2029é","fi)");
  // The byte 0xff cannot occur in UTF-8, so the escape for U+FFFD takes its place and the letters
  // around it survive.
  EXPECT_THAT(out.data(), HasSubstr(R"("build_sha":"x\ufffdy")"));
}

TEST(WriteVersion, WriteFailureIsReturnedAfterOneAttempt) {
  ScopedStamps stamps(testing::ThisBuildStamps(), nullptr);
  // The failing write lets 20 bytes through: 9 up to the opening quote of the name, then the 11 of
  // vesh-plugin.
  RecordingSink out(0, base::Error("disk full"), 20);
  EXPECT_EQ(WriteVersion(out).message(), "disk full");
  EXPECT_EQ(out.writes().size(), 1u);
  EXPECT_EQ(out.data(), R"({"name":"vesh-plugin)");  // the part that got out stays out
}

// WriteVersion has to be the first reader here: a GetMetadata call before it would use up the
// fault, and the report would then be written.
TEST(WriteVersion, FirstReadingFaultWritesNothing) {
  ScopedStamps stamps({"{\"FixedFileInfo\": []}", "Wed, 04 Nov 2020 14:03:57 +0000", ""}, nullptr);
  RecordingSink out;
  const base::Error err = WriteVersion(out);  // the first GetMetadata of this record
  EXPECT_TRUE(err);
  EXPECT_TRUE(out.writes().empty());
  // Only the first call reports it.
  EXPECT_FALSE(WriteVersion(out));
  EXPECT_EQ(out.writes().size(), 1u);
}

// The failing call gives back a blank report, without even the commit stamp that the record holds.
// The next call has no fault left to return and shows abc.
TEST(CreateVersion, EmptyReportWithTheFirstError) {
  ScopedStamps stamps({"not json", "Wed, 04 Nov 2020 14:03:57 +0000", "abc"}, nullptr);
  auto [v, err] = CreateVersion();
  EXPECT_TRUE(err);
  EXPECT_EQ(v.Name, "");
  EXPECT_EQ(v.BuildSHA, "");
  EXPECT_TRUE(v.CompiledOn.IsZero());
  EXPECT_TRUE(v.RunningSince.IsZero());
  auto [again, againErr] = CreateVersion();
  EXPECT_FALSE(againErr);
  EXPECT_EQ(again.BuildSHA, "abc");
  EXPECT_TRUE(again.LastModifiedOn.IsZero());
  EXPECT_FALSE(again.RunningSince.IsZero());
}

}  // namespace
}  // namespace app
