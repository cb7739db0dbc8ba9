/* The floor for the plugin's start-up: a minimal C program that writes one
   line to standard error and exits. */
#include <string.h>
#include <unistd.h>

int main(void) {
  static const char line[] =
      "2026/01/01 00:00:00.000000 host VESH-PLUGIN vesh-plugin main/main.cc:1: INFO   "
      "Starting VESH-PLUGIN\n";
  return write(2, line, strlen(line)) < 0;
}
