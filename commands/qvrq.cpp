// qvrq: the job queue command.
#include "qvrq.h"

int main(int argc, char** argv) { return qvrq::qvrq_main(argc, argv); }
