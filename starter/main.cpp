// qvrunproxy: runs a command inside a running job step, as the step's user
// with the step's environment, which it asks the step's starter for.
#include "RunProxy.h"

int main(int argc, char** argv) { return runProxyMain(argc, argv) & 0xff; }
