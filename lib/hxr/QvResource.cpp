/*
 * Describes consumable resources and keeps a machine's list of them in step with what arrives on a
 * stream. A single resource reads and writes its amounts as tagged attributes. The list holds one
 * reference per entry, taken when a resource is added and given back when the list is cleared.
 * Decoding a list updates entries of the same name in place, creates the others, and swaps in the
 * new line-up only after the whole array has been read.
 */
#include "QvResource.h"

#include <strings.h>

#include <vector>

#include "Dprintf.h"
#include "QvAttrRoute.h"
#include "RefHold.h"

// ---------------------------------------------------------------- QvResource

int QvResource::display(string& out, const char*, int) {
    // The name carries the marks the listings explain in their footnotes:
    // "+" for a total reported by the startd, "<" for a resource made by the system.
    out = _name;
    // The returned marks are not the flag bits themselves: the startd flag, 1, becomes mark 2,
    // while the automatic flag keeps its 4. A resource with both flags shows "+<" after its name
    // and returns 6.
    if (_flags & QVRES_FLAG_RESOURCES_FROM_STARTD) out += "+";
    if (_flags & QVRES_FLAG_AUTOMATIC) out += "<";
    out += "(";
    out += string((long long)_value);
    out += ",";
    out += string((long long)_initial);
    out += ")";
    int marks = 0;
    if (_flags & QVRES_FLAG_RESOURCES_FROM_STARTD) marks |= 2;
    if (_flags & QVRES_FLAG_AUTOMATIC) marks |= 4;
    return marks;
}

bool QvResource::matches(Element* k) {
    if (!k) return false;
    string t;
    return strcasecmp(k->to_string(t).c_str(), _name.c_str()) == 0;
}

Element* QvResource::fetch(QV_Specification id) {
    switch ((int)id) {
    case QV_VarResourceName: return Element::allocate_string(_name);
    case QV_VarResourceInitial: return Element::allocate_int64(_initial);
    case QV_VarResourceValue: return Element::allocate_int64(_value);
    case QV_VarResourceUsed: return Element::allocate_int64(_used);
    case QV_VarResourceFlags: return Element::allocate_int(_flags);
    default: return Context::fetch(id);
    }
}

int QvResource::encode(QvStream& s) {
    using namespace qv_attr;
    return putString(s, QV_VarResourceName, _name) && putInt64(s, QV_VarResourceInitial, _initial) &&
           putInt64(s, QV_VarResourceValue, _value) && putInt64(s, QV_VarResourceUsed, _used) &&
           putInt(s, QV_VarResourceFlags, _flags) && Context::encode(s);
}

int QvResource::decode(QV_Specification id, QvStream& s) {
    using namespace qv_attr;
    long long v = 0;
    switch ((int)id) {
    case QV_VarResourceName: return getString(s, id, _name);
    case QV_VarResourceInitial:
        if (!getInt64(s, id, v)) return 0;
        _initial = v;
        return 1;
    case QV_VarResourceValue:
        if (!getInt64(s, id, v)) return 0;
        _value = v;
        return 1;
    case QV_VarResourceUsed:
        if (!getInt64(s, id, v)) return 0;
        _used = v;
        return 1;
    case QV_VarResourceFlags: return getInt(s, id, _flags);
    default: return Context::decode(id, s);
    }
}

// ---------------------------------------------------------------- QvResourceList

QvResourceList& QvResourceList::operator=(const QvResourceList& other) {
    // Without this test, clear would give back the very resources about to be copied.
    if (this == &other) return *this;
    clear();
    for (QvResource* r : other._list) {
        if (!r) continue;
        QvResource* c = new QvResource(r->name(), r->initial());
        // The constructor set the available amount to the initial one, so the real value must be
        // stored afterwards. The flags below are or-ed into a fresh zero and therefore come out
        // exact.
        c->setValue(r->value());
        c->setUsed(r->used());
        c->setFlag(r->flags());
        add(c);
    }
    return *this;
}

// Counts only the entries whose name matches. With "A", "B", "a" in the list, name "a" and index 1
// give the third entry; an index past the last match, or a negative one, gives null.
QvResource* QvResourceList::getResource(const string& name, int index) {
    int seen = 0;
    for (QvResource* r : _list) {
        if (!r || strcasecmp(r->name().c_str(), name.c_str()) != 0) continue;
        if (seen++ == index) return r;
    }
    return nullptr;
}

// Null is refused because clear stops at the first null it draws and would leave the entries
// behind it in place.
void QvResourceList::add(QvResource* r) {
    if (!r) return;
    r->get_ref("void QvResourceList::add(QvResource*)");
    _list.insert_last(r);
}

void QvResourceList::clear() {
    while (QvResource* r = _list.delete_first()) r->rel_ref("void QvResourceList::clear()");
}

int QvResourceList::encode(QvStream& s, int id) {
    // The count goes out ahead of the objects, so this loop and the sending loop must apply the
    // same test, or the reader would expect a wrong number of objects.
    int n = 0;
    for (QvResource* r : _list)
        if (r && r->enableRoute()) ++n;
    if (!qv_attr::putObjectArrayHeader(s, id, n)) return 0;
    for (QvResource* r : _list)
        if (r && r->enableRoute() && !r->route(s)) return 0;
    return 1;
}

int QvResourceList::decode(QvStream& s, int id, bool& changed) {
    static const char* const who = "int QvResourceList::decode(QvStream&, int, bool&)";
    int n = 0;
    if (!qv_attr::getObjectArrayHeader(s, id, n)) return 0;
    // The received resources, each with a reference until the list takes them.
    std::vector<RefHold<QvResource>> kept;
    for (int i = 0; i < n; ++i) {
        int type = 0, first = QV_EndOfContext;
        string name;
        bool hasName = false;
        if (!qv_attr::readNamedHead(s, QV_VarResourceName, type, first, name, hasName)) return 0;
        if (type == QV_NullType) continue;
        if (type != QV_ResourceType) {
            dprintfx(D_ALWAYS, "%s: A resource list received an object of type %d (%s).\n", dprintf_command(), type,
                     type_to_string(type));
            return 0;
        }
        QvResource* target = nullptr;
        if (hasName)
            for (QvResource* r : _list) {
                if (!r || !(r->name() == name)) continue;
                bool taken = false;
                // An entry already claimed by an earlier object is passed over, so duplicates pair
                // up in order. With two entries "X" held and three received, the first two reuse
                // them and the third gets a new resource.
                for (const RefHold<QvResource>& k : kept) taken = taken || k.get() == r;
                if (!taken) {
                    target = r;
                    break;
                }
            }
        bool made = !target;
        if (made) target = new QvResource;
        kept.emplace_back(target, who);
        int64_t before[3] = {target->initial(), target->value(), target->used()};
        int flags = target->flags();
        if (hasName) target->setName(name);
        int ok = 1;
        if (first != QV_EndOfContext) {
            // Without a leading name, the id of the first attribute has already been read from the
            // stream, so its value must be decoded here before route takes the rest.
            if (!hasName) ok = target->decode((QV_Specification)first, s);
            if (ok) ok = target->route(s);
        }
        if (!ok) return 0;
        if (made || before[0] != target->initial() || before[1] != target->value() || before[2] != target->used() ||
            flags != target->flags())
            changed = true;
    }
    if ((int)kept.size() != _list.size()) changed = true;
    int i = 0;
    for (QvResource* r : _list) {
        // Comparing position by position also catches a new order: with A, B held and B, A
        // received the sizes agree, but the first entries differ.
        if (i >= (int)kept.size() || kept[i].get() != r) changed = true;
        ++i;
    }
    // The references in kept carry reused resources through this clear. Each is then handed to the
    // list with release, so going through add would count it twice.
    clear();
    for (RefHold<QvResource>& r : kept) _list.insert_last(r.release());
    return 1;
}
