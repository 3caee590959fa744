// qvcheckpriv: tells a starter, by its exit status, whether a job step's
// standard input opens for reading and its standard output and error open
// for writing, as the step's user.
#include "CheckPriv.h"

int main(int argc, char** argv) { return checkPrivMain(argc, argv) & 0xff; }
