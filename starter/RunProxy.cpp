#include "RunProxy.h"

int runProxyMain(int, char**) { return 255; }
