#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vesh/base/stream.h"

namespace serve {

// One entry of the process log, as a test reads it back from its line:
//   2024/05/02 10:11:12.000123 host NOTES-PLUGIN r-1 notes-plugin/notes.cc:88: WARN   note 7 gone
// gives Level "WARN", TransactionID "r-1", Message "note 7 gone".
struct LogEntry {
  std::string Level;          // "INFO", "ERROR": the level's name, unpadded
  std::string TransactionID;  // "" for an entry logged with none
  // The text after the level. An ERROR or FATAL entry's starts with its code
  // and a space ("Handler-Exception handler threw ..."); a line break inside
  // it reads "\n", as the logger writes it.
  std::string Message;
  std::string Line;  // the whole line, without its line end
};

// Takes the process logger's entries (logger::Get()) for as long as it
// lives, in place of the logger's writer: a test can check them, and no log
// file is written. It captures what the logger's level lets through (INFO
// and above unless the test has changed the level). Destroying it gives the
// logger back the writer it had; two captures nest when the later one is
// destroyed first. Entries from any thread are captured whole.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The entries captured so far, oldest first. A line whose form is not the
  // logger's (a writer shared with something else) comes back with Line
  // alone.
  std::vector<LogEntry> Entries() const;
  // Drops the entries captured so far.
  void Clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<base::ClosableOutputStream> previous_;
};

}  // namespace serve
