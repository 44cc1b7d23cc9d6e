// nvstoragectl: the protection service's lists from the shell (nvstoragectl.h).
#include <iostream>
#include <string>
#include <vector>

#include "standins/console/nvstoragectl.h"

int main(int argc, char** argv) {
  return velmoran::console::NvstoragectlMain(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
