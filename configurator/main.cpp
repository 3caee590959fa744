/*
 * Hands the command line to a Configurator and returns its result.
 */
#include "Configurator.h"

int main(int argc, char** argv) {
    Configurator c;
    return c.main(argc, argv);
}
