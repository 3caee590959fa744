// QvConfigToShm: the configurator's configuration object. It reads the
// configuration from its source (database, files, configuration server),
// turns it into the eight raw configuration buffers (RawConfigBuffers, the
// same writer the master serves with), publishes them into the machine's
// configuration segment (QvShmConfig), hands them to the parent over the
// pipe (-r) or prints one stanza kind (-D); it also removes the machine's
// configuration segments and deregisters the host.
//
// Errors are thrown as QvError (the configurator explains them and exits 8);
// a database pool that cannot be opened ends the run with exit status 1 at
// once (a segment lock held then is undone by the kernel).
#ifndef QV_QVCONFIGTOSHM_H
#define QV_QVCONFIGTOSHM_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "ConfigPlan.h"
#include "Datum.h"
#include "QvConfig.h"
#include "QvConfigStats.h"
#include "QvShmConfig.h"
#include "QvType.h"

struct StdIOStreams;

// The option bits of the configurator.
enum ConfiguratorFlags {
    CFG_PLAIN = 0x1,     // -c, and the default
    CFG_RAW = 0x2,       // -r: the raw buffers to the parent
    CFG_DELETE = 0x4,    // -d
    CFG_REGISTER = 0x8,  // -s
    CFG_REFINE = 0x10,   // -p
    CFG_UPDATE = 0x20    // -u
};

class QvConfigToShm : public QvConfig {
public:
    QvConfigToShm(const char* program, int flags);
    ~QvConfigToShm() override;

    // The refresh action: publish (display QV_MaxType) or print the stanzas
    // of `display`. 0, or throws.
    int read(QV_Type display) override;
    // Removes every configuration segment of the machine but the one at
    // `kept` (0 keeps none); counts what went. 0, or throws.
    int deleteShm(int kept, int* semaphores, int* segments) override;
    // The update action (-u): `option` 1 stop, 2 recycle, 3 reconfig.
    int update(int option);
    int displayConfStanza(QV_Type type) override;
    // Deregisters this host as its source requires (the delete action).
    void deregisterLocalHost();

    // The administrators of the configuration: from the segment when it is
    // published, else read from the source. Empty when neither can be read.
    std::vector<std::string> administrators();

    // The pipe to the parent (made by the configurator with -r).
    void setPipe(StdIOStreams* pipe) { pipe_ = pipe; }
    // The raw buffers to the parent: the count (8) in a record of its own,
    // then the buffers as counted blocks in one record.
    bool sendRawConfigBuffs(const std::vector<datum>& buffers);

    // Rewrites the key line of the master configuration file `file`.
    static int saveShmKey(key_t key, const std::string& file);
    // The first key and its seed rule for this process.
    key_t firstKey(bool* from_seed);

private:
    // Attaches the segment of the first usable key (locked); the key in
    // `key`, whether it is not the first one tried in `changed`.
    std::unique_ptr<QvShmConfig> attachSegment(key_t& key, bool& changed);
    bool isUpToDate(QvShmConfig& segment);
    // Reads the configuration into plan_ from its source. Throws.
    void readSource();
    void readFiles();
    void readDatabase();
    void getRawConfigFromServer();
    // What the published configuration was made from.
    QvShmSource sourceStamp();
    // The published configuration of this machine's segment (read side).
    bool readPublished(std::vector<datum>& buffers);
    std::vector<std::string> serverHosts() const;
    std::string localHost() const;

    std::string program_;
    int flags_;
    StdIOStreams* pipe_;
    std::unique_ptr<ConfigPlan> plan_;
    // The buffers made of the configuration read, empty until made.
    std::vector<datum> datum_list;
    // Server source: what the server's configuration was made of.
    QvConfigStats server_stats_;
    bool have_server_stats_;
};

#endif
