// qvrunproxy: fetches a job step's user and environment from the step's
// starter and replaces itself by the user's login shell running a command.
#ifndef QV_RUNPROXY_H
#define QV_RUNPROXY_H

// The whole program; returns only on failure, with the exit status.
int runProxyMain(int argc, char** argv);

#endif
