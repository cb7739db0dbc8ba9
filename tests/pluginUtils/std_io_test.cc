#include "pluginUtils/std_io.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(StandardIO, ProvidersHandOutTheSameProcessStreams) {
  pluginUtils::StandardIOReaderImpl reader;
  pluginUtils::StandardIOWriterImpl writer;
  EXPECT_EQ(reader.GetReader(), reader.GetReader());
  EXPECT_EQ(writer.GetWriter(), pluginUtils::StandardIOWriterImpl{}.GetWriter());
}

// Descriptor 1 is pointed at a pipe for the test; the writer must write
// straight to the descriptor, with nothing held back in a buffer.
TEST(StandardIO, WriterIsUnbufferedAndReaderSeesEndOfInput) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const int savedOut = dup(STDOUT_FILENO);
  const int savedIn = dup(STDIN_FILENO);
  ASSERT_EQ(dup2(p[1], STDOUT_FILENO), STDOUT_FILENO);
  ASSERT_EQ(dup2(p[0], STDIN_FILENO), STDIN_FILENO);
  close(p[0]);
  close(p[1]);

  const base::Error werr = pluginUtils::StandardIOWriterImpl{}.GetWriter()->Write("ping\n");
  dup2(savedOut, STDOUT_FILENO);  // closes the last write end: the reader then sees the end
  close(savedOut);

  auto in = pluginUtils::StandardIOReaderImpl{}.GetReader();
  char buf[16];
  auto first = in->Read(buf);
  auto second = in->Read(buf);
  dup2(savedIn, STDIN_FILENO);
  close(savedIn);

  EXPECT_FALSE(werr);
  ASSERT_FALSE(first.err);
  EXPECT_EQ(std::string(buf, first.value), "ping\n");
  EXPECT_EQ(second.value, 0u);
  EXPECT_TRUE(second.err.IsEndOfInput());
}

}  // namespace
