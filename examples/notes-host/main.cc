// notes-host PLUGIN CONFIG: a host in a few lines. Starts the notes plugin
// (or any plugin with the same routes), stores a note, lists the notes and
// prints each answer's status and body; the plugin's log goes to standard
// error. Exit status 0 when both answers came and were below 400.
#include <chrono>
#include <iostream>
#include <string_view>

#include "vesh/host/host.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: notes-host PLUGIN CONFIG\n";
    return 2;
  }
  // README: host
  host::PluginOptions options;
  options.Executable = argv[1];  // build/examples/notes-plugin/notes-plugin
  options.ConfigPath = argv[2];  // examples/notes-plugin/notes_plugin_cfg.json
  options.RequestTimeout = std::chrono::seconds(5);
  options.OnStderrLine = [](std::string_view line) { std::cerr << line << "\n"; };
  host::Plugin plugin(options);
  if (base::Error err = plugin.Start()) {
    std::cerr << "notes-host: " << err.message() << "\n";
    return 1;
  }
  const host::Request post{"POST", "/notes", {}, R"({"title":"milk"})", nullptr};
  const host::Request list{"GET", "/notes?limit=5", {}, "", nullptr};
  for (const host::Request& req : {post, list}) {
    auto [res, err] = plugin.RoundTrip(req);  // the plugin's process, its log, the answer
    if (err) {
      std::cerr << "notes-host: " << err.message() << "\n";
      return 1;
    }
    std::cout << res.Status << " " << res.Body << "\n";
    if (res.Status >= 400) return 1;
  }
  return plugin.Stop().Success() ? 0 : 1;
  // README: end
}
