// kv-plugin [config.json]: an in-memory key-value store (kv_store.h) as a plugin.
#include <string_view>

#include "kv_store.h"
#include "vesh/serve/plugin.h"

int main(int argc, char** argv) {
  kv::Store store;
  serve::PluginSetup setup;
  setup.Info = {"kv-plugin", "1.0.0"};
  setup.Routes = store.Routes();
  setup.Configure = [&store](std::string_view json) { return store.Configure(json); };
  return serve::RunPlugin(argc, argv, setup);
}
