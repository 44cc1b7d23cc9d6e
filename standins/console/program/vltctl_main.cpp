// vltctl: the quarantine from the shell (vltctl.h).
#include <iostream>
#include <string>
#include <vector>

#include "standins/console/vltctl.h"

int main(int argc, char** argv) {
  return velmoran::console::VltctlMain(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
