// Installs the shipped engine databases below a program directory:
//   scanfw_makedb <program dir> [test binary]
// databases/10010/velmoran-test.hdb and databases/70001/velmoran-test.yar.
#include <cstdio>
#include <string>

#include "standins/scanfw/signatures.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <program dir> [test binary]\n", argv[0]);
    return 2;
  }
  std::string error;
  if (!scanfw::WriteTestDatabase(argv[1], argc == 3 ? argv[2] : scanfw::kClamTestBinary, &error) ||
      !scanfw::WriteTestRules(argv[1], &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return 0;
}
