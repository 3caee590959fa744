// Configurator: the program Quov_configurator, installed set-user-id root,
// a short single-threaded run: root check, options, the configuration
// object (QvConfigToShm), one action, exit.
//
//   refresh (default, -c, -p, -r, -s, -D kind)   publish the configuration
//   update  (-u stop|recycle|reconfig)           signal the master
//   delete  (-d)                                 deregister, remove segments
//
// Who may do what: a plain refresh (-c, -p) anyone; -r and -s only root or
// the product's user (real uid); -u, -d and -D also an administrator of the
// configuration (QUOV_ADMIN). Others get a message and exit status 1.
//
// Exit status: 0 done, 1 no root (set-user-id bit missing), not permitted, or
// the database pool cannot be opened, 2 usage, 8 the action failed (its
// explanation printed).
#ifndef QV_CONFIGURATOR_H
#define QV_CONFIGURATOR_H

#include <memory>
#include <string>

#include "QvType.h"

class QvConfigToShm;
struct StdIOStreams;

class Configurator {
public:
    Configurator();
    ~Configurator();

    // The whole run; the exit status.
    int main(int argc, char** argv);

    static Configurator* theConfigurator;

    int config_flags;
    QV_Type disp_stanza_type;
    int update_option;

private:
    // 0 to go on, else the exit status.
    int initialize(int argc, char** argv);
    void usage();
    // 0 when the real user may run the action chosen, else 1 (told).
    int checkPermission();
    int refreshShm();
    int updateShm();
    int deleteShm();

    std::string program_;
    std::unique_ptr<QvConfigToShm> config_;
    std::unique_ptr<StdIOStreams> stdio_;
};

#endif
