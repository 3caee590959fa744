// Obj and DBObj: the base of the database row classes. A row class binds its
// columns and parameters to ODBC statement handles and builds its statements;
// `_columns` is the bit mask of the columns in use and `_ind` holds one length
// indicator per column. The statement builders default to the empty text.
// Header only: it needs the ODBC headers, not the ODBC library.
#ifndef QV_DBOBJ_H
#define QV_DBOBJ_H

#include <sql.h>

#include <cstdint>
#include <ostream>
#include <typeinfo>

#include "QvString.h"

class Obj {
public:
    Obj() : _copyCount(0) {}
    virtual ~Obj() {}

    unsigned int _copyCount;
};

class DBObj : public Obj {
public:
    enum { MAX_COLUMNS = 64 };

    DBObj() : _columns(0) {
        for (int i = 0; i < MAX_COLUMNS; ++i) _ind[i] = 0;
    }
    ~DBObj() override {}

    // Statement handle and connection handle.
    virtual int bind_col(SQLHANDLE statement, SQLHANDLE connection) = 0;
    virtual int bind_param(SQLHANDLE statement, SQLHANDLE connection) = 0;
    virtual int fetch_col(SQLHANDLE statement, SQLHANDLE connection) = 0;
    virtual std::ostream& dump(std::ostream& out) = 0;
    virtual const std::type_info& typeinfo() { return typeid(DBObj); }
    virtual string getDeleteStatement(bool) { return string(); }
    virtual string getInsertStatement() { return string(); }
    virtual string getUpdateStatement(bool) { return string(); }
    virtual string getSelectStatement(bool) { return string(); }

    uint64_t _columns;
    SQLINTEGER _ind[MAX_COLUMNS];
};

#endif
