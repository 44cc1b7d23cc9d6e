// vlt: the quarantine manager's program.
#include "quarantine-manager/vlt/alert_catalogue.h"  // the program's alert ids, checked at compile time
#include "quarantine-manager/vlt/vlt_module.h"

int main(int argc, char** argv) { return vlt::VltMain(argc, argv); }
