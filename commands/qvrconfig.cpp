// qvrconfig: the configuration database command.
#include "QvrConfigCmd.h"

int main(int argc, char** argv) { return qvrconfig_main(argc, argv); }
