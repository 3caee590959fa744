// The hosts registered in a test database, as "host@config server" in host
// name order; {"?"} when the database cannot be read.
#ifndef QV_TEST_REGISTEREDHOSTS_H
#define QV_TEST_REGISTEREDHOSTS_H

#include <string>
#include <vector>

#include "DBConnection.h"
#include "DBRow.h"
#include "DBSelection.h"
#include "TxObject.h"

namespace qvtest {

inline std::vector<std::string> registeredHosts(const std::string& dsn) {
    std::vector<std::string> out;
    DBConnection c;
    if (c.connect(dsn, "", "", "") < 0) return {"?"};
    TxObject tx(&c);
    TQV_RegisteredHost row;
    row.setColumnSet(1ul << TQV_RegisteredHost::HOST_NAME | 1ul << TQV_RegisteredHost::CONFIG_SERVER);
    DBSelection sel;
    sel.orderBy("host_name");
    if (tx.query(row, sel) != 0) return {"?"};
    while (tx.fetch(row) == 0)
        out.push_back(std::string(row.text(TQV_RegisteredHost::HOST_NAME).c_str()) + "@" +
                      row.text(TQV_RegisteredHost::CONFIG_SERVER).c_str());
    return out;
}

}  // namespace qvtest

#endif
