// qvrstatus: the machine status command.
#include "CommandHeap.h"

int qvrstatus_main(int argc, char** argv);

int main(int argc, char** argv) {
    prepareCommandHeap();
    return qvrstatus_main(argc, argv);
}
