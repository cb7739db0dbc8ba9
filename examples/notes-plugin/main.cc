// notes-plugin [config.json]: notes kept in memory (notes.h), as a plugin.
#include "notes.h"
#include "vesh/serve/plugin.h"

int main(int argc, char** argv) {
  notes::Notes notes;
  return serve::RunPlugin(argc, argv, notes.Setup());
}
