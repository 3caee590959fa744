// qvspawn (also installed as qvspawn.stdio and qvspawn.sshd): starts a task
// or an sshd of the current job step on another machine through its startd.
#include "TaskSpawner.h"

int main(int argc, char** argv) { return spawnMain(argc, argv) & 0xff; }
