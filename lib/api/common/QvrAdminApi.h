// The client calls of the small administrator commands: the spool move
// (qvrmovespool), the cluster's authentication material (qvrclusterauth)
// and the printing of their error objects. docs/wire.md has what the spool
// move sends; docs/trust.md what the material is for.
#ifndef QV_QVRADMINAPI_H
#define QV_QVRADMINAPI_H

#include "QvError.h"
#include "QvrApi.h"

enum qvr_error_opt {
    QVR_ERROR_PRINT_STDOUT = 0,
    QVR_ERROR_PRINT_STDERR = 1,
    QVR_ERROR_RETURN_STRING = 2,
    QVR_ERROR_FREE = 3
};

enum qvr_move_spool_data { QVR_MOVE_SPOOL_JOBS = 0 };

struct qvr_move_spool_param {
    char** schedd_host;     // NULL-ended; the first names the target schedd's machine
    char* spool_directory;  // the spool directory whose job records move
    qvr_move_spool_data data;
};

enum qvr_cluster_auth_op { QVR_CLUSTER_AUTH_GENKEY = 0 };

struct qvr_cluster_auth_param {
    qvr_cluster_auth_op op;
};

// Called once per job of the spool: its id, 0 when it moved (else the
// reason's code), and a message object (the caller's to print; the library
// deletes it after the call).
typedef void (*qvr_move_spool_callback)(char* job_id, int result, QvError* message);

// Moves the job records of each parameter's spool directory to the schedd
// of its host: the resource manager is asked (156) for each job, a job
// answered 1 is sent to the target schedd and leaves the spool only once
// the target confirms it. QVR_API_OK when every record could be read and
// every job was reported through the callback.
int qvr_move_spool(QvrConnection* connection, qvr_move_spool_param** params, qvr_move_spool_callback callback,
                   QvError** error);

// Creates the cluster's authentication material (QVR_CLUSTER_AUTH_GENKEY)
// in QV_CLUSTER_AUTH_DIR: a private key (mode 0600, root's), its public
// key, a certificate for it and a folder of authorised keys. Root only;
// existing material is never replaced. A message object is left in *error
// in every case (what was made, or why nothing was).
int qvr_cluster_auth(int version, qvr_cluster_auth_param** params, QvError** error);

// Prints the message of *error (or returns it): PRINT_STDOUT and
// PRINT_STDERR print it through the default printer (the command's output
// or error printer) and return a copy of its text; RETURN_STRING returns the
// copy only; FREE deletes the object. The caller frees the text.
char* qvr_error(QvError** error, int option);

#endif
