// nvconsole: a console plug-in driven from the shell (console_host.h).
#include <iostream>
#include <string>
#include <vector>

#include "standins/console/host/console_host.h"

int main(int argc, char** argv) {
  return velmoran::console::ConsoleHostMain(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
