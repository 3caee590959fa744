// ChangeBits: which attributes of a data object changed since the object was
// last routed. A class's change bits span its specification range: the bit of
// id S is S - specOrigin - 1, and only ids strictly between the class's
// ORIGIN and MAX ids have a bit (an id outside that range is ignored).
#ifndef QV_CHANGEBITS_H
#define QV_CHANGEBITS_H

#include "BitVector.h"
#include "QvSpecification.h"

class string;

class ChangeBits {
public:
    ChangeBits(QV_Specification origin, QV_Specification max);

    // Marks (clears) the bit of `spec`; nothing for an id without a bit.
    void setChangeBit(int spec);
    void resetChangeBit(int spec);
    void resetAllChangeBits() { _changebits.resetAll(); }
    void setAllChangeBits() { _changebits.setAll(); }

    // Index to id and id to index (-1 when the id has no bit).
    QV_Specification specification(int index) const { return (QV_Specification)(specOrigin + 1 + index); }
    int index(int spec) const;

    // 1 when the bit of `spec` is set.
    int isChanged(int spec) const;
    // 1 when any bit is set.
    int isChanged() const { return _changebits.any(); }

    // The names of the marked attributes, blank-separated.
    string& changedNames(string& out) const;
    // Logs the marked attributes of `owner` (debug flag 0x20000).
    void displayChangeBits(const char* owner) const;

    BitVector& bitvector() { return _changebits; }
    const BitVector& bitvector() const { return _changebits; }
    int size() const { return _size; }

    QV_Specification specOrigin;
    QV_Specification specMax;
    BitVector _changebits;
    int _size;
};

#endif
