// qvrctl: the daemon control command.
#include "QvrCtl.h"

int main(int argc, char** argv) { return qvrctl_main(argc, argv); }
