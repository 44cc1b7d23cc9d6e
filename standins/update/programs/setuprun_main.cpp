// setuprun: the update agent's installer launcher (standins/update/installer.h).
#include "standins/update/installer.h"

int main(int argc, char** argv) { return pxsinstall::SetupRunMain({argv + 1, argv + argc}); }
