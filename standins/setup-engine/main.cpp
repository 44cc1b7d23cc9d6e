// setup-engine: a set-up plug-in driven from the shell (engine.h).
#include <iostream>
#include <string>
#include <vector>

#include "standins/setup-engine/engine.h"

int main(int argc, char** argv) {
  return velmoran::setup_engine::SetupEngineMain(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                                 std::cerr);
}
