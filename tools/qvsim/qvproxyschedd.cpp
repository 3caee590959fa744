// qvproxyschedd: the schedd's side of the user proxy, played from a script
// file (qvsim::ProxySchedd::readScript gives its directives). Prints what it
// got, one item a line, then "exit <status of the proxy>".
#include <stdio.h>

#include "ScheddSim.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "Usage: %s SCRIPT\n", argv[0]);
        return 2;
    }
    qvsim::ProxyScript script;
    std::string why;
    if (!qvsim::ProxySchedd::readScript(argv[1], script, why)) {
        fprintf(stderr, "%s: %s\n", argv[0], why.c_str());
        return 2;
    }
    qvsim::ProxyRecord rec = qvsim::ProxySchedd::run(script);
    printf("%sexit %d\n", rec.text().c_str(), rec.status);
    return 0;
}
