// Writes the shipped test signature database: scanfw_makedb <dir> [test binary]
#include <cstdio>
#include <string>

#include "standins/scanfw/signatures.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <database dir> [test binary]\n", argv[0]);
    return 2;
  }
  std::string error;
  if (!scanfw::WriteTestDatabase(argv[1], argc == 3 ? argv[2] : scanfw::kClamTestBinary, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return 0;
}
