// The cluster administration toolkit's database-location record, read from
// its file (QV_PEXHOLD_PATH, /etc/pravik/pexhold): `key = value` lines,
// keys compared ignoring case, '#' comments:
//   type      the database kind (sqlite, postgresql)
//   dsn       the ODBC data source name
//   user      the database user (also the schema)
//   password  its password
// The password is kept in memory only; it is never logged.
#ifndef QV_PEXHOLD_H
#define QV_PEXHOLD_H

#include "QvString.h"

struct PexholdData {
    string type;
    string dsn;
    string user;
    string pass;
    int read = 0;  // nonzero once get_pexholdData() has read the file
};

// The toolkit's record of this process.
extern PexholdData pexholdData;

// Reads the toolkit's file (`path`, else QV_PEXHOLD_PATH) into pexholdData.
// 0 when it was read, -1 when it cannot be read; the record is emptied first.
int get_pexholdData(const char* path = nullptr);

#endif
