// The configurator's side of the configuration service of a server's master:
//   79  RawCfgCmd          header only; reply int ack (0: an int count and
//                          that many counted byte blocks follow)
//   224 DeregisterHostCmd  header only; no reply
//   13  ConfigStatsCmd     header only; reply int ack (0: a QvConfigDBStats
//                          follows), what the server's configuration was made of
// Each connection is made over TCP from a reserved source port (the master
// requires one for 79 and 224) to the service "MasterConfigService" (9601
// when the services file does not name it). The servers are asked in order;
// a server that cannot be reached or fails the exchange counts as an
// attempt, and after `attempt_limit` attempts no other is asked. A server
// that answers (whatever its acknowledgement) ends the search.
#ifndef QV_CONFIGSERVERCLIENT_H
#define QV_CONFIGSERVERCLIENT_H

#include <string>
#include <vector>

#include "Datum.h"
#include "QvConfigStats.h"

class ConfigServerClient {
public:
    ConfigServerClient(const std::vector<std::string>& servers, int attempt_limit);

    // RawCfgCmd. 0 with the buffers when a server answered 0 and sent
    // eight; 1 when a server answered but sent none (ack -1, another count:
    // logged); -1 when no server could be used.
    int fetchRawBuffers(std::vector<datum>& out);
    // DeregisterHostCmd to the first server that takes the connection; the
    // number of attempts made (0 when there was no server).
    int deregister();
    // ConfigStatsCmd: true with the server's statistics.
    bool configStats(QvConfigStats& out);

    // The port of the service.
    static int servicePort();

private:
    // A connection to server `i`, -1 when none.
    int connectTo(const std::string& host);

    std::vector<std::string> servers_;
    int attempt_limit_;
};

#endif
