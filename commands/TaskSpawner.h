// qvspawn: the remote shell of a parallel job's launcher. Under the names
// qvspawn and qvspawn.stdio it has the startd of the target host start a
// task of the current job step and relays the task's output to standard
// output; under the name qvspawn.sshd it has the startd start an sshd for
// the step and prints the port.
#ifndef QV_TASKSPAWNER_H
#define QV_TASKSPAWNER_H

// The whole program; the exit status.
int spawnMain(int argc, char** argv);

#endif
