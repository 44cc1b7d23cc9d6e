// vlt: the quarantine manager's program.
#include "quarantine-manager/vlt/vlt_module.h"

int main(int argc, char** argv) { return vlt::VltMain(argc, argv); }
