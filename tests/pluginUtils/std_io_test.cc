#include "vesh/pluginUtils/std_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/pipe.h"
#include "support/std_redirect.h"
#include "vesh/base/posix.h"

namespace {

TEST(StandardIO, ProvidersHandOutTheSameProcessStreams) {
  pluginUtils::StandardIOReaderImpl reader;
  pluginUtils::StandardIOWriterImpl writer;
  EXPECT_EQ(reader.GetReader(), reader.GetReader());
  EXPECT_EQ(writer.GetWriter(), pluginUtils::StandardIOWriterImpl{}.GetWriter());
}

// Descriptors 0 and 1 lead into one pipe for the test; the writer must write
// straight to the descriptor, with nothing held back in a buffer.
TEST(StandardIO, WriterIsUnbufferedAndReaderSeesEndOfInput) {
  auto [readEnd, writeEnd] = testsupport::NewPipe();
  testsupport::StdRedirect in(STDIN_FILENO, readEnd.get());
  testsupport::StdRedirect out(STDOUT_FILENO, writeEnd.get());
  readEnd.reset();
  writeEnd.reset();

  const base::Error werr = pluginUtils::StandardIOWriterImpl{}.GetWriter()->Write("ping\n");
  out.Restore();  // closes the last write end: the reader then sees the end

  auto reader = pluginUtils::StandardIOReaderImpl{}.GetReader();
  char buf[16];
  auto first = reader->Read(buf);
  auto second = reader->Read(buf);

  EXPECT_FALSE(werr);
  ASSERT_FALSE(first.err);
  EXPECT_EQ(std::string(buf, first.value), "ping\n");
  EXPECT_EQ(second.value, 0u);
  EXPECT_TRUE(second.err.IsEndOfInput());
}

}  // namespace
