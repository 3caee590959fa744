// AttributedSetX<Object, Attribute>: a routable set of shared objects, each
// with an attribute of its own (for example the machines a step uses in one
// cluster, each with the step's status there). Objects keep insertion order in
// a list and are found by name (the text of their key) through a table of
// associations {object, attribute, list link}; each association holds one
// reference on its object and one on its attribute.
//
// Forms (byte layout in docs/wire-objects.md):
// - attribute form: 2003 locate, 2002 refresh route, 2001 items (key object,
//   object, attribute, ...), then the end-marker string;
// - fast path: int locate, int refresh route, then per object: key object,
//   int type id, the object's fast path, the attribute's fast path; then the
//   end-marker string.
// A receiver merges by the refresh route it reads, as context lists do; an
// object that is not in the set is found with Object::locate(key) when
// `locate` is set (an existing object, handed over with a reference) or made
// with Object::allocate(key) otherwise. A received object whose decoding fails
// is taken out of the set again, so the set never keeps a half-read entry.
//
// Object provides key(), matches(Element*), enableRoute(), sub_type(), route,
// routeFastPath, get_ref, rel_ref, a default constructor, the class
// operations locate(Element&) and allocate(Element&), and the name comparison
// nameCompare(const string&, const string&) (0 for the same name; machines
// compare as host names). Attribute is a Context with a default constructor.
// No lock inside: one thread at a time uses a set.
#ifndef QV_ATTRIBUTEDSETX_H
#define QV_ATTRIBUTEDSETX_H

#include <cctype>

#include "Context.h"
#include "Dprintf.h"
#include "Hashtable.h"
#include "QvExcept.h"
#include "QvStream.h"
#include "RefHold.h"
#include "UiList.h"
#include "ValueElement.h"

constexpr const char ENDOFATTRIBUTEDSETX[] = ".end of attributed list.";

// Hash of a host name consistent with the host-name comparison: the short
// name (up to the first '.') without regard to case, so that names the
// comparison calls equal fall into the same bucket.
struct hostNameHash {
    unsigned long operator()(const string& s) const {
        unsigned long h = 0;
        for (const unsigned char* p = (const unsigned char*)s.c_str(); *p && *p != '.'; ++p)
            h = h * 5 + (unsigned char)std::tolower(*p);
        return h;
    }
};

template <class Object, class Attribute>
class AttributedSetX : public Context {
public:
    class AttributedAssociationX {
    public:
        AttributedAssociationX() : _object(nullptr), _attribute(nullptr), _listPtr(nullptr) {}
        // A new default attribute for `o`.
        explicit AttributedAssociationX(Object& o) : _object(&o), _attribute(new Attribute), _listPtr(nullptr) {
            _attribute->get_ref("AttributedAssociationX");
            _object->get_ref("AttributedAssociationX");
        }
        AttributedAssociationX(const AttributedAssociationX& a)
            : _object(a._object), _attribute(a._attribute), _listPtr(a._listPtr) {
            take();
        }
        AttributedAssociationX& operator=(const AttributedAssociationX& a) {
            if (this != &a) {
                AttributedAssociationX keep(a);
                give();
                _object = keep._object;
                _attribute = keep._attribute;
                _listPtr = keep._listPtr;
                take();
            }
            return *this;
        }
        ~AttributedAssociationX() {
            give();
            _listPtr = nullptr;
        }

        Object* _object;
        Attribute* _attribute;
        UiLink<Object>* _listPtr;

    private:
        void take() {
            if (_attribute) _attribute->get_ref("AttributedAssociationX");
            if (_object) _object->get_ref("AttributedAssociationX");
        }
        void give() {
            Attribute* a = _attribute;
            Object* o = _object;
            _attribute = nullptr;
            _object = nullptr;
            if (a) a->rel_ref("AttributedAssociationX");
            if (o) o->rel_ref("AttributedAssociationX");
        }
    };

    // Names compare with the object class's name comparison.
    struct nameEquals {
        bool operator()(const string& a, const string& b) const { return Object::nameCompare(a, b) == 0; }
    };
    typedef Hashtable<string, AttributedAssociationX, hostNameHash, nameEquals> table_t;
    typedef UiLink<Object>* cursor_t;

    AttributedSetX() : locate(1) {}
    ~AttributedSetX() override { clearList(); }

    void doLocate() { locate = 1; }
    void donotLocate() { locate = 0; }
    int size() const { return _attrUiList.size(); }

    // Adds `o` unless an object of the same name is present (then `cur` is set
    // to that object's link and false returned; `o`'s count is as before).
    bool insert_last(Object& o, cursor_t& cur);

    Object* first(cursor_t& cur) { return _attrUiList.first(cur); }
    Object* next(cursor_t& cur) { return _attrUiList.next(cur); }
    // The attribute of the object of that name, null when none.
    Attribute* find(const string& name) {
        AttributedAssociationX* a = association(name);
        return a ? a->_attribute : nullptr;
    }
    // The attribute of `o` in this set, null when none.
    Attribute* attribute(Object& o) {
        string name;
        if (!nameOf(&o, name)) return nullptr;
        return find(name);
    }

    int route(QvStream& s) override { return routeKeepingRefresh(s); }
    int routeFastPath(QvStream& s) override {
        if (s.isEncoding()) return encodeFastPath(s);
        if (s.isDecoding()) return decodeFastPath(s);
        return 0;
    }
    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;
    int encodeFastPath(QvStream& s);
    int decodeFastPath(QvStream& s);

    // 2003 sets `locate`; other ids are ignored; the value is released; 1.
    int insert(QV_Specification id, Element* value) override {
        int v = 0;
        if (id == QV_VarAttributedListLocate && value && value->to_int(v)) locate = v;
        if (value) value->deallocate();
        return 1;
    }
    using Context::fetch;
    // 2003: a new integer object holding `locate`; other ids: messages and null.
    Element* fetch(QV_Specification id) override {
        if (id == QV_VarAttributedListLocate) return Element::allocate_int(locate);
        dprintfx(0x20082ULL, 33, 3, "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n", dprintf_command(),
                 __PRETTY_FUNCTION__, specification_name(id), (long)id);
        dprintfx(0x20082ULL, 33, 4, "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
                 dprintf_command(), __PRETTY_FUNCTION__, specification_name(id), (long)id);
        return nullptr;
    }

    // Frees every link and every association (giving back its two references).
    void clearList() {
        _attrUiList.destroy();
        _attrHash.clear();
    }

    table_t _attrHash;
    UiList<Object> _attrUiList;
    int locate;

private:
    static int nameOf(Object* e, string& name) {
        if (!e) return 0;
        Element* key = e->key();
        if (!key) return 0;
        key->to_string(name);
        key->deallocate();
        return 1;
    }
    static int isEndMarker(Element* key) {
        if (!key || key->sub_type() != QV_StringType) return 0;
        string text;
        return key->to_string(text) == ENDOFATTRIBUTEDSETX;
    }
    AttributedAssociationX* association(const string& name) {
        typename table_t::iterator it = _attrHash.find(name);
        return it == _attrHash.end() ? nullptr : &it->_value;
    }
    // Takes the object of `name` out of the set again.
    void forget(const string& name) {
        AttributedAssociationX* a = association(name);
        if (!a) return;
        UiLink<Object>* link = a->_listPtr;
        if (link) {
            cursor_t cur = nullptr;
            _attrUiList.delete_elem(link->elem, cur);
        }
        _attrHash.erase(name);
    }
    int sendLocateAttribute(QvStream& s) const { return s.routeListLocate() == 2 ? locate : s.routeListLocate(); }
    int sendLocateFast(QvStream& s) const {
        int v = s.routeListLocate();
        return v == 0 ? 0 : (v == 2 ? locate : 1);
    }
    // The objects a received key names: target object and attribute, whether
    // they are scratch copies, and whether the object was added just now.
    int targets(Element* key, int mode, Object*& obj, Attribute*& attr, bool& scratch, bool& added,
                const char* who);
    int routeIntAttribute(QvStream& s, QV_Specification id, int value) {
        int i = id;
        IntegerElement v(value);
        return s.route(i) && v.route(s);
    }
};

template <class Object, class Attribute>
bool AttributedSetX<Object, Attribute>::insert_last(Object& o, cursor_t& cur) {
    string name;
    if (!nameOf(&o, name)) return false;
    AttributedAssociationX temp(o);
    AttributedAssociationX* present = association(name);
    if (present) {
        cur = present->_listPtr;
        return false;
    }
    _attrHash.insert(name, temp);  // grows the table first when needed
    AttributedAssociationX* a = association(name);
    _attrUiList.insert_last(&o, cur);
    a->_listPtr = cur;
    return true;
}

template <class Object, class Attribute>
int AttributedSetX<Object, Attribute>::encode(QvStream& s) {
    const char* who = __PRETTY_FUNCTION__;
    if (!routeIntAttribute(s, QV_VarAttributedListLocate, sendLocateAttribute(s))) return 0;
    if (!routeIntAttribute(s, QV_VarAttributedListRefreshRoute, (int)s.refreshRoute())) return 0;
    int id = QV_VarAttributedListItems;
    if (!s.route(id)) return 0;
    for (UiLink<Object>* l = _attrUiList.listFirst; l && l->elem; l = l->next) {
        Object* o = l->elem;
        if (!o->enableRoute()) continue;
        Element* key = o->key();
        if (!key) return 0;
        string name;
        key->to_string(name);
        AttributedAssociationX* a = association(name);
        if (!a) {
            key->deallocate();
            dprintfx(D_ALWAYS, "Calling abort() from %s:%d\n", who, 0);
            qvexcept("AttributedSetX: a listed object has no association", __FILE__, __LINE__);
        }
        int rc = key->route(s) && a->_object->route(s) && a->_attribute->route(s);
        key->deallocate();
        if (!rc) return 0;
    }
    StringElement end(ENDOFATTRIBUTEDSETX);
    return end.route(s);
}

template <class Object, class Attribute>
int AttributedSetX<Object, Attribute>::targets(Element* key, int mode, Object*& obj, Attribute*& attr, bool& scratch,
                                               bool& added, const char* who) {
    obj = nullptr;
    attr = nullptr;
    scratch = false;
    added = false;
    string name;
    key->to_string(name);
    if (mode == UPDATE_OR_APPEND || mode == UPDATE_ONLY) {
        AttributedAssociationX* a = association(name);
        if (a && a->_object && a->_object->matches(key)) {
            obj = a->_object;
            attr = a->_attribute;
            return 1;
        }
    }
    if (mode == UPDATE_ONLY) {
        obj = new Object;
        attr = new Attribute;
        scratch = true;
        return 1;
    }
    Object* o = locate ? Object::locate(*key) : Object::allocate(*key);
    if (!o) {
        dprintfx(D_ALWAYS, "%s: Unable to locate object with key %s\n", who, name.c_str());
        return 0;
    }
    {
        // Hold the object across insert_last (a lookup's reference, or one
        // taken here): when the name is present already, a newly made object
        // is given back (and freed) when the hold ends.
        RefHold<Object> held = locate ? RefHold<Object>::adopt(o, who) : RefHold<Object>(o, who);
        cursor_t cur = nullptr;
        added = insert_last(*o, cur);
    }
    AttributedAssociationX* a = association(name);
    if (!a) return 0;
    obj = a->_object;
    attr = a->_attribute;
    return 1;
}

template <class Object, class Attribute>
int AttributedSetX<Object, Attribute>::decode(QV_Specification id, QvStream& s) {
    const char* who = "ASX_decode";
    switch (id) {
    case QV_VarAttributedListRefreshRoute: {
        Element* v = nullptr;
        if (!Element::route_decode(s, v)) return 0;
        int r = 0;
        int ok = v && v->to_int(r);
        Element::release_decoded(v);
        if (!ok) return 0;
        s.setRefreshRoute(r);
        if (r == CLEAR_LIST) clearList();
        return 1;
    }
    case QV_VarAttributedListItems:
        for (;;) {
            Element* key = nullptr;
            if (!Element::route_decode(s, key)) {
                dprintfx(D_ALWAYS, "ASX_decode: Failed to decode key\n");
                return 0;
            }
            if (!key) return 1;
            if (isEndMarker(key)) {
                Element::release_decoded(key);
                return 1;
            }
            Object* obj;
            Attribute* attr;
            bool scratch, added;
            if (!targets(key, s.refreshRoute(), obj, attr, scratch, added, who)) {
                Element::release_decoded(key);
                return 0;
            }
            string name;
            key->to_string(name);
            Element::release_decoded(key);
            Element* o = obj;
            Element* a = attr;
            int rc = Element::route_decode(s, o);
            if (!rc) dprintfx(D_ALWAYS, "ASX_decode: Failed to decode object\n");
            if (rc && !(rc = Element::route_decode(s, a))) dprintfx(D_ALWAYS, "ASX_decode: Failed to decode attribute\n");
            if (scratch) {
                delete obj;
                delete attr;
            } else if (!rc && added) {
                forget(name);
            }
            if (!rc) return 0;
        }
    default: {
        int rc = Context::decode(id, s);
        if (!rc) dprintfx(D_ALWAYS, "ASX_decode: Failed to decode %s\n", specification_name(id));
        return rc;
    }
    }
}

template <class Object, class Attribute>
int AttributedSetX<Object, Attribute>::encodeFastPath(QvStream& s) {
    int l = sendLocateFast(s);
    int r = s.refreshRoute();
    if (!s.route(l) || !s.route(r)) return 0;
    for (UiLink<Object>* link = _attrUiList.listFirst; link && link->elem; link = link->next) {
        Object* o = link->elem;
        if (!o->enableRoute()) continue;
        Element* key = o->key();
        if (!key) return 0;
        string name;
        key->to_string(name);
        AttributedAssociationX* a = association(name);
        int rc = key->route(s);
        key->deallocate();
        int t = o->sub_type();
        rc = rc && s.route(t) && o->routeFastPath(s);
        if (rc && a && a->_attribute) rc = a->_attribute->routeFastPath(s);
        if (!rc) return 0;
    }
    StringElement end(ENDOFATTRIBUTEDSETX);
    return end.route(s);
}

template <class Object, class Attribute>
int AttributedSetX<Object, Attribute>::decodeFastPath(QvStream& s) {
    const char* who = "ASX_decodeFastPath";
    Element::DecodeNesting depth;
    if (depth.tooDeep()) {
        dprintfx(D_ALWAYS, "%s: objects are nested more than %d deep; the record is refused.\n", who,
                 Element::MAX_NESTING);
        return 0;
    }
    int l = 0, r = 0;
    if (!s.route(l)) {
        dprintfx(D_ALWAYS, "ASX_decodeFastPath: Failed to decode locate\n");
        return 0;
    }
    locate = l;
    if (!s.route(r)) {
        dprintfx(D_ALWAYS, "ASX_decodeFastPath: Failed to decode refreshRoute\n");
        return 0;
    }
    s.setRefreshRoute(r);
    if (r == CLEAR_LIST) clearList();
    for (;;) {
        Element* key = nullptr;
        if (!Element::route_decode(s, key)) {
            dprintfx(D_ALWAYS, "ASX_decodeFastPath: Failed to decode key\n");
            return 0;
        }
        if (!key) return 1;
        if (isEndMarker(key)) {
            Element::release_decoded(key);
            return 1;
        }
        int t = 0;
        if (!s.route(t)) {
            dprintfx(D_ALWAYS, "ASX_decodeFastPath: Failed to decode type\n");
            Element::release_decoded(key);
            return 0;
        }
        Object* obj;
        Attribute* attr;
        bool scratch, added;
        if (!targets(key, r, obj, attr, scratch, added, who)) {
            Element::release_decoded(key);
            return 0;
        }
        string name;
        key->to_string(name);
        Element::release_decoded(key);
        int rc = obj->routeFastPath(s);
        if (!rc) dprintfx(D_ALWAYS, "ASX_decodeFastPath: Failed to decode object\n");
        if (rc && !(rc = attr->routeFastPath(s))) dprintfx(D_ALWAYS, "ASX_decodeFastPath: Failed to decode attribute\n");
        if (scratch) {
            delete obj;
            delete attr;
        } else if (!rc && added) {
            forget(name);
        }
        if (!rc) return 0;
    }
}

#endif
