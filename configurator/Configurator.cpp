/*
 * Takes one run of the configurator from its options to its exit status. The option parser mostly
 * records choices in config_flags, disp_stanza_type and update_option; checkPermission and main
 * then read them to decide who may go on and which single action runs. The order in main matters:
 * the configuration object copies the flags when it is made, and the permission check takes the
 * product's user and the administrators from the master configuration, which must be loaded by
 * then. The three action methods turn a QvError into status 8.
 */
#include "Configurator.h"

#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <vector>

#include "DBConnectionPool.h"
#include "Dprintf.h"
#include "MasterConfigData.h"
#include "PasswdLookup.h"
#include "Printer.h"
#include "PrinterToFile.h"
#include "QvConfigToShm.h"
#include "QvError.h"
#include "QvGetOpt.h"
#include "StdIO.h"
#include "TarnosErrorLog.h"
#include "VersionLine.h"

Configurator* Configurator::theConfigurator = nullptr;

namespace {

// The result points into path and is no copy. "/usr/sbin/tool" gives "tool", and a null path gives
// the fixed name.
const char* baseName(const char* path) {
    const char* slash = path ? strrchr(path, '/') : nullptr;
    return slash ? slash + 1 : (path ? path : "Quov_configurator");
}

// The uid of `user`, -1 when unknown.
long uidOf(const char* user) {
    struct passwd pw;
    std::vector<char> buf;
    if (!user || getpwnam_qv(user, &pw, buf) != 0) return -1;
    // Widened to long so that, where long has 64 bits, no uid can be mistaken for the -1 of a
    // failed lookup; uid_t itself is unsigned.
    return (long)pw.pw_uid;
}

std::string nameOfUid(uid_t uid) {
    struct passwd pw;
    struct passwd* found = nullptr;
    // Doubled for as long as ERANGE says that the entry does not fit. The strings of pw lie in
    // this buffer, so the name is returned as a string of its own.
    std::vector<char> buf(1024);
    while (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
    return found ? found->pw_name : "";
}

}  // namespace

// Begins as a plain refresh; QV_MaxType stands for no stanza kind to display.
Configurator::Configurator() : config_flags(CFG_PLAIN), disp_stanza_type(QV_MaxType), update_option(-1) {
    theConfigurator = this;
}

Configurator::~Configurator() {
    // Read before config_ goes, because the source flag is reached through it. config_ is still
    // null when the run ended among the options.
    if (config_ && config_->masterConfigData() && (config_->masterConfigData()->_flags & SOURCE_IS_DB))
        DBConnectionPool::terminate();
    // setPipe gave config_ a bare pointer to the streams, so it goes before them.
    config_.reset();
    stdio_.reset();
    theConfigurator = nullptr;
}

void Configurator::usage() {
    dprintfx(D_ALWAYS | D_NOHEADER, "Usage: %s [-v] [-c] [-r] [-p] [-s] [-u <keyword>]\n", program_.c_str());
    dprintfx(D_ALWAYS | D_NOHEADER, "This binary should only ever be invoked from a Quovane process. \n");
}

// Returns 0 to go on, 2 for wrong usage and -1 when -v has printed the version, which main turns
// into exit status 0. The letters add their flags to the CFG_PLAIN set at the start, so -r -s
// leaves three flags set.
int Configurator::initialize(int argc, char** argv) {
    program_ = baseName(argc > 0 ? argv[0] : nullptr);
    QvGetOpt opt(argc, argv, "crdpsvu:D:");
    for (int c = opt.next(); c != QvGetOpt::END; c = opt.next()) {
        switch (c) {
        case 'c': config_flags |= CFG_PLAIN; break;
        case 'r': config_flags |= CFG_RAW; break;
        case 'd': config_flags |= CFG_DELETE; break;
        case 'p': config_flags |= CFG_REFINE; break;
        case 's': config_flags |= CFG_REGISTER; break;
        case 'u': {
            const char* w = opt.value();
            if (!w) {
                usage();
                return 2;
            }
            // Assigned, not added: "-r -u stop" leaves CFG_UPDATE alone, while in "-u stop -r" the
            // later letter adds its flag. An unknown keyword gives -1, for which
            // QvConfigToShm::update has no signal.
            config_flags = CFG_UPDATE;
            update_option = strcmp(w, "stop") == 0       ? 1
                            : strcmp(w, "recycle") == 0  ? 2
                            : strcmp(w, "reconfig") == 0 ? 3
                                                         : -1;
            break;
        }
        case 'D': {
            const char* w = opt.value();
            struct {
                const char* word;
                QV_Type type;
            } const kinds[] = {{"class", QV_ClassType},
                               {"user", QV_UserType},
                               {"group", QV_GroupType},
                               {"mach_group", QV_MachineGroupType},
                               {"cluster", QV_ClusterType}};
            // Set back first, so that the last -D counts and an unknown word means no display.
            disp_stanza_type = QV_MaxType;
            for (const auto& k : kinds)
                if (w && strcasecmp(w, k.word) == 0) disp_stanza_type = k.type;
            break;
        }
        case 'v': {
            Printer::setDefPrinter(new Printer(new PrinterToStdout(), D_ALWAYS));
            printVersionLine(program_.c_str());
            Printer::setDefPrinter(nullptr);
            return -1;
        }
        default: {
            std::string line;
            for (int i = 0; i < argc; ++i) line += std::string(argv[i]) + " ";
            dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", line.c_str());
            usage();
            return 2;
        }
        }
    }
    return 0;
}

// Judged by the real uid, since the effective one is root by now whoever started the program.
int Configurator::checkPermission() {
    const uid_t ruid = getuid();
    const MasterConfigData* m = config_->masterConfigData();
    // Stays -1 without a master configuration or when the user is unknown; the test for 0 or more
    // then keeps it from matching a caller.
    const long product = m ? uidOf(m->quov_userid.c_str()) : -1;
    const bool privileged = ruid == 0 || (product >= 0 && (long)ruid == product);
    if (privileged) return 0;
    // Delete and update set -r and -s aside, because main runs them first: "-d -r" needs an
    // administrator, not root. -D together with -r falls under this stricter rule, which is tested
    // before the other.
    const bool needs_privilege =
        (config_flags & (CFG_DELETE | CFG_UPDATE)) == 0 && (config_flags & (CFG_RAW | CFG_REGISTER));
    const bool needs_admin = (config_flags & (CFG_DELETE | CFG_UPDATE)) || disp_stanza_type != QV_MaxType;
    if (needs_privilege) {
        dprintfx(D_ALWAYS | D_NOHEADER, "%s: Only root or the user %s may use -r and -s.\n", program_.c_str(),
                 m ? m->quov_userid.c_str() : "quov");
        return 1;
    }
    if (needs_admin) {
        // Administrators are listed by name, so the uid is turned into one. A uid without an entry
        // gives an empty name, which must not match an empty list item.
        std::string me = nameOfUid(ruid);
        for (const std::string& a : config_->administrators())
            if (!me.empty() && a == me) return 0;
        dprintfx(D_ALWAYS | D_NOHEADER, "%s: Only root, the user %s or an administrator may use -u, -d and -D.\n",
                 program_.c_str(), m ? m->quov_userid.c_str() : "quov");
        return 1;
    }
    return 0;
}

int Configurator::refreshShm() {
    try {
        config_->read(disp_stanza_type);
    } catch (QvError& e) {
        e.explain(D_ALWAYS);
        return 8;
    }
    return 0;
}

int Configurator::updateShm() {
    try {
        config_->update(update_option);
    } catch (QvError& e) {
        e.explain(D_ALWAYS);
        return 8;
    }
    return 0;
}

int Configurator::deleteShm() {
    int rc = 0;
    int semaphores = 0, segments = 0;
    try {
        // Comes before the removal: deregistering does nothing unless the published segment can
        // still be read.
        config_->deregisterLocalHost();
        config_->deleteShm(0, &semaphores, &segments);
    } catch (QvError& e) {
        e.explain(D_ALWAYS);
        rc = 8;
    }
    char host[257];
    if (gethostname(host, sizeof host) != 0) host[0] = '\0';
    host[256] = '\0';
    Printer::setDefPrinter(new Printer(new PrinterToStdout(), D_ALWAYS));
    // Printed after a failure too, with the counts reached by then.
    dprintfx(0x83, 8, 37,
             "%1$s: %2$d Quovane configuration semaphores and %3$d Quovane shared memory segments have been removed "
             "from %4$s.\n",
             "qvctl", semaphores, segments, host);
    return rc;
}

int Configurator::main(int argc, char** argv) {
    // 1. Root: the effective uid of a set-user-id program.
    if (geteuid() != 0 && seteuid(0) != 0) {
        dprintfx(D_ALWAYS | D_NOHEADER, "The %s binary must be owned by root and have its set-user-id bit set.\n",
                 "Quov_configurator");
        TARNOS_ERROR_LOG(0x20, "%s owner must be root, and set-user-id bit set. Exiting.",
                         argc > 0 && argv[0] ? argv[0] : "Quov_configurator");
        return 1;
    }
    // 2-3. Options, then the configuration object.
    int rc = initialize(argc, argv);
    if (rc != 0) return rc < 0 ? 0 : rc;
    config_.reset(new QvConfigToShm(program_.c_str(), config_flags));
    Printer::setDefPrinter(new QvPrinter(" Quov_configurator "));
    if (config_flags & CFG_RAW) {
        // With -r, descriptors 0 and 1 become the record streams to the parent process. stdio_
        // owns them and config_ only borrows them.
        stdio_.reset(new StdIOStreams(initStdIO(0, 1)));
        config_->setPipe(stdio_.get());
    }
    // The master configuration file this process may read: QUOV_CONFIG only
    // for a real user root.
    config_->setMasterConfigData(QvConfig::masterConfig(MasterConfigData::fileToRead().c_str()));
    if ((rc = checkPermission()) != 0) return rc;
    // 4. The action.
    if (config_flags & CFG_DELETE) return deleteShm();
    // Reached only without -d, so a delete wins when both flags are set.
    if (config_flags & CFG_UPDATE) return updateShm();
    return refreshShm();
}
