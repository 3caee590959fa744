/*
 * Collects conditions and sort columns through chained calls and renders them as SQL clauses or as
 * readable text. Values leave whereClause() as bound parameters, but column names become part of
 * the SQL itself, so where() and orderBy() test them with plainName().
 */
#include "DBSelection.h"

#include <ctype.h>

namespace {
const char* op_text(DBSelection::Op op) {
    switch (op) {
    case DBSelection::EQ:
        return "=";
    case DBSelection::NE:
        return "<>";
    case DBSelection::LT:
        return "<";
    case DBSelection::LE:
        return "<=";
    case DBSelection::GT:
        return ">";
    case DBSelection::GE:
        return ">=";
    // Only text() reaches this for PREFIX, since whereClause() writes that condition itself.
    default:
        return "begins with";
    }
}
}  // namespace

bool DBSelection::plainName(const std::string& name) {
    // A name of 64 characters passes, one of 65 does not.
    if (name.empty() || name.size() > 64) return false;
    if (!isalpha((unsigned char)name[0]) && name[0] != '_') return false;
    for (unsigned char c : name)
        if (!isalnum(c) && c != '_') return false;
    return true;
}

DBSelection& DBSelection::where(const std::string& column, Op op, const DBValue& value) {
    // Once false, valid_ stays false in these calls; the condition is stored all the same.
    if (!plainName(column)) valid_ = false;
    conds_.push_back(Cond{column, op, value});
    return *this;
}

DBSelection& DBSelection::orderBy(const std::string& column, bool descending) {
    if (!plainName(column)) valid_ = false;
    order_.push_back({column, descending});
    return *this;
}

// Conditions a EQ 5 and b LT 9 give " WHERE a = ? AND b < ?" and append 5, then 9. Markers and
// values must keep the same order.
std::string DBSelection::whereClause(std::vector<DBValue>& params) const {
    std::string s;
    for (const Cond& c : conds_) {
        s += s.empty() ? " WHERE " : " AND ";
        if (c.op == PREFIX) {
            // substr() counts characters on both databases; the length is bound too.
            std::string v = c.value.asText();
            s += "substr(" + c.column + ", 1, ?) = ?";
            params.push_back(DBValue::integer((long long)v.size()));
            params.push_back(DBValue::text(v));
        } else {
            s += c.column + " " + op_text(c.op) + " ?";
            params.push_back(c.value);
        }
    }
    return s;
}

std::string DBSelection::orderClause() const {
    std::string s;
    for (const auto& o : order_) {
        s += s.empty() ? " ORDER BY " : ", ";
        s += o.first + (o.second ? " DESC" : "");
    }
    return s;
}

// Shows values in place of markers, so the result is for reading and not for execution.
std::string DBSelection::text() const {
    std::string s;
    for (const Cond& c : conds_) {
        if (!s.empty()) s += " AND ";
        s += c.column + " " + op_text(c.op) + " " + c.value.display();
    }
    for (size_t i = 0; i < order_.size(); ++i) {
        s += i == 0 ? " ORDER BY " : ", ";
        s += order_[i].first + (order_[i].second ? " DESC" : "");
    }
    return s;
}
