// nvdpg-reset: the update agent's reset tool (standins/update/installer.h).
#include "standins/update/installer.h"

int main(int argc, char** argv) { return pxsinstall::ResetMain({argv + 1, argv + argc}); }
