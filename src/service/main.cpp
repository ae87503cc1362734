#include <cstdio>

int main() {
  std::fputs("\nnyxQuarnel\nUsage: nyxQuarnel <port> [options...]\n\n", stderr);
  return 1;
}
