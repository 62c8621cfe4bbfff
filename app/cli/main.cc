// tessaline-cli: runs one job unattended from the command line.
#include <cstdio>

int main() {
  std::fprintf(stderr, "tessaline-cli: not built yet\n");
  return 2;
}
