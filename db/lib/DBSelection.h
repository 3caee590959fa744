// A selection: conditions over named columns, joined by AND, optionally
// followed by an order. Column names are checked to be plain names; every
// value is a bound parameter and never part of the statement text. A prefix
// condition compares the first characters by length, so '%' and '_' in the
// value are characters like any other.
#ifndef QV_DBSELECTION_H
#define QV_DBSELECTION_H

#include <string>
#include <vector>

#include "DBValue.h"

class DBSelection {
public:
    enum Op { EQ, NE, LT, LE, GT, GE, PREFIX };

    DBSelection& where(const std::string& column, Op op, const DBValue& value);
    DBSelection& equal(const std::string& column, long long v) { return where(column, EQ, DBValue::integer(v)); }
    DBSelection& equal(const std::string& column, const std::string& v) { return where(column, EQ, DBValue::text(v)); }
    DBSelection& prefix(const std::string& column, const std::string& v) { return where(column, PREFIX, DBValue::text(v)); }
    DBSelection& orderBy(const std::string& column, bool descending = false);

    bool empty() const { return conds_.empty(); }
    // False when a column name is not a plain name (the statement is refused).
    bool valid() const { return valid_; }
    // " WHERE ..." with '?' markers (empty when no condition), and the values in order.
    std::string whereClause(std::vector<DBValue>& params) const;
    std::string orderClause() const;
    // The condition with its values, for log lines.
    std::string text() const;

    static bool plainName(const std::string& name);

private:
    struct Cond {
        std::string column;
        Op op;
        DBValue value;
    };
    std::vector<Cond> conds_;
    std::vector<std::pair<std::string, bool>> order_;
    bool valid_ = true;
};

#endif
