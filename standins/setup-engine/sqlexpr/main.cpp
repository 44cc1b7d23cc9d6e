// The set-up media's instance installer: its one part is the installer run.
#include <iostream>
#include <string>
#include <vector>

#include "standins/setup-engine/sqlexpr/sqlexpr.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return velmoran::sqlexpr::SqlExprMain(args, std::cout, std::cerr);
}
