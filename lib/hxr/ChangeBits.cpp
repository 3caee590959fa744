/*
 * Translates specification ids into positions of a BitVector, so that attributes can be marked and
 * listed by id. The methods that take an id go through index(), so an id of another range is
 * ignored instead of hitting a wrong bit.
 */
#include "ChangeBits.h"

#include "Dprintf.h"
#include "QvString.h"

ChangeBits::ChangeBits(QV_Specification origin, QV_Specification max)
    : specOrigin(origin), specMax(max), _changebits(0), _size(0) {
    // Both ends are exclusive: origin 100 and max 105 leave ids 101 to 104, so n is 4.
    int n = (int)max - (int)origin - 1;
    _size = n > 0 ? n : 0;
    _changebits.resize(_size);
}

int ChangeBits::index(int spec) const {
    // Widened so that an extreme id cannot overflow the subtraction.
    long long i = (long long)spec - (long long)specOrigin - 1;
    if (i < 0 || i >= _size) return -1;
    return (int)i;
}

void ChangeBits::setChangeBit(int spec) {
    int i = index(spec);
    if (i >= 0) _changebits.set(i);
}

void ChangeBits::resetChangeBit(int spec) {
    int i = index(spec);
    if (i >= 0) _changebits.reset(i);
}

int ChangeBits::isChanged(int spec) const {
    int i = index(spec);
    return i >= 0 ? _changebits.test(i) : 0;
}

string& ChangeBits::changedNames(string& out) const {
    out = "";
    for (int i = _changebits.next(0); i >= 0; i = _changebits.next(i + 1)) {
        if (!out.empty()) out += " ";
        int id = specification(i);
        const char* name = specification_name(id);
        out += name;
        out += "(";
        out += id;
        out += ")";
    }
    return out;
}

void ChangeBits::displayChangeBits(const char* owner) const {
    string names;
    changedNames(names);
    dprintfx(D_FULLDEBUG, "%s: changed attributes: %s\n", owner ? owner : "", names.c_str());
}
