/* The floor for start-up cost: a static C program that reads standard
   input to its end and writes one line. */
#include <unistd.h>

int main(void) {
  char buf[65536];
  while (read(0, buf, sizeof buf) > 0) {
  }
  static const char line[] = "{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\":{\"ok\":true}}\n";
  return write(1, line, sizeof line - 1) < 0;
}
