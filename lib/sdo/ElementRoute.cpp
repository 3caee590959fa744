// The data-object routing of QvStream and the decoding of one object.
#include "Context.h"
#include "ContextFactory.h"
#include "Dprintf.h"
#include "Element.h"
#include "QvStream.h"
#include "ValueElement.h"

namespace {

// Names the decoding function in the log lines of route_decode.
const char* const SIG_DECODE = "static int Element::route_decode(QvStream&, Element*&)";

// A new empty object of a type id, or null when the id names no kind.
Element* makeObject(int t) {
    // The value kinds are built directly. Their contents stay empty until route() has read the
    // value that follows the type id.
    switch (t) {
    case QV_IntegerType: return new IntegerElement;
    case QV_Int64Type: return new Int64Element;
    case QV_FloatType: return new FloatElement;
    case QV_StringType: return new StringElement;
    case QV_ArrayType: return new ArrayElement;
    default: break;
    }
    // An id that is not a value kind is looked up among the context classes. It may be any int
    // from the stream, so a missing allocator is an expected case and gives null, which
    // route_decode reports as an unknown type.
    ContextFactory::Allocator fn = ContextFactory::allocator((QV_Type)t);
    return fn ? fn() : nullptr;
}

int encodeObject(QvStream& s, Element* e) {
    if (!e) {
        // A null object is the type id alone with no value after it, which is why route_decode
        // returns at once when it reads this id.
        int t = QV_NullType;
        return s.route(t);
    }
    // The object writes its own type id before its value, so writing one here as well would put it
    // on the stream twice.
    return e->route(s);
}

}  // namespace

// Works in four steps: read the type id, settle the null case, find or make the object, then let
// the object read its own value. Objects inside that value come back through this function, so the
// nesting count grows with each level. On failure e keeps the pointer it had, but the stream has
// already moved past whatever was read.
int Element::route_decode(QvStream& s, Element*& e) {
    // A stream that is missing or not decoding fails without a log line and before anything is
    // read.
    if (!s.stream || !s.isDecoding()) return 0;
    int t = 0;
    if (!s.route(t)) {
        dprintfx(D_XDR, "%s: %s: no object type id left in the record.\n", dprintf_command(), SIG_DECODE);
        return 0;
    }
    if (t == QV_NullType) {
        // An object decoded in place cannot become null, since the caller goes on using it. This
        // is therefore a mismatch, not an empty result.
        if (e) {
            dprintfx(D_ALWAYS, "%s: %s: a null object arrived where a %s object was expected.\n", dprintf_command(),
                     SIG_DECODE, e->type_name());
            return 0;
        }
        // Here e is null already, so success with a null e means that a null object was read.
        // Callers have to test the pointer as well as the return value.
        return 1;
    }
    // Has to live until the function returns, because the nested decoding happens inside
    // obj->route(s) below. Null objects returned above and are not counted as a level.
    DecodeNesting depth;
    if (depth.tooDeep()) {
        dprintfx(D_ALWAYS, "%s: %s: objects are nested more than %d deep; the record is refused.\n",
                 dprintf_command(), SIG_DECODE, MAX_NESTING);
        // Refusing here comes before any object is made, so there is nothing to release. The
        // enclosing levels then see their own route() fail and clean up in turn.
        return 0;
    }
    Element* obj = e;
    // Remembers who owns obj. It stays false for an object of the caller, which must not be
    // released here.
    bool made = false;
    if (obj) {
        // Either id is accepted, since sub_type() may be narrower than type(). An object with type
        // 10 and sub_type 12 would take an incoming 10 or 12 and refuse 11.
        if ((int)obj->sub_type() != t && (int)obj->type() != t) {
            dprintfx(D_ALWAYS, "%s: %s: received an object of type %d (%s) where a %s object (type %d) was expected.\n",
                     dprintf_command(), SIG_DECODE, t, type_to_string(t), obj->type_name(), (int)obj->sub_type());
            return 0;
        }
    } else {
        obj = makeObject(t);
        if (!obj) {
            dprintfx(D_ALWAYS, "%s: %s: received an object of the unknown type %d; it cannot be decoded.\n",
                     dprintf_command(), SIG_DECODE, t);
            return 0;
        }
        made = true;
    }
    // The id has been consumed, so the object reads just its value.
    if (!obj->route(s)) {
        dprintfx(D_XDR, "%s: %s: failed to decode an object of type %d (%s).\n", dprintf_command(), SIG_DECODE, t,
                 type_to_string(t));
        // A half-read new object is dropped, and e stays null. An object of the caller is kept and
        // may hold a partly decoded value.
        if (made) release_decoded(obj);
        return 0;
    }
    // Storing the pointer last means the caller cannot see a new object that was not read
    // completely. For decoding in place it stores the same pointer again.
    e = obj;
    return 1;
}

// Routes an object through a pointer that may be replaced. Encoding leaves the pointer alone,
// decoding into null can fill it, and the remaining operation releases the object and clears the
// pointer.
int QvStream::route(Element*& e) {
    switch (op()) {
    case XDR_ENCODE: return encodeObject(*this, e);
    case XDR_DECODE: return Element::route_decode(*this, e);
    default:
        // Frees what decoding made.
        Element::release_decoded(e);
        // Clearing the pointer keeps a second free from releasing the same object again, as
        // release_decoded ignores null. A context that still has references survives, but this
        // pointer no longer leads to it.
        e = nullptr;
        return 1;
    }
}

// For a pointer that cannot be changed. Encoding accepts null as usual, while decoding needs an
// existing object to fill in place.
int QvStream::route(Element* const& e) {
    switch (op()) {
    case XDR_ENCODE: return encodeObject(*this, e);
    case XDR_DECODE: {
        if (!e) {
            dprintfx(D_ALWAYS, "%s: An object cannot be decoded through a null pointer that is not replaced.\n",
                     dprintf_command());
            // A new object would have nowhere to be stored, so decoding fails before the type id
            // is read.
            return 0;
        }
        // route_decode wants a pointer it may assign to, so it gets a copy. As the copy is not
        // null, decoding fills the same object and stores the same address back, and nothing is
        // lost when p goes away.
        Element* p = e;
        return Element::route_decode(*this, p);
    }
    // The object belongs to the caller and the pointer cannot be cleared, so freeing does nothing
    // and succeeds.
    default: return 1;
    }
}

// For an object held by value or by reference, which can be neither null nor replaced. Encoding
// calls the object directly, and it writes its type id itself.
int QvStream::route(Element& e) {
    switch (op()) {
    case XDR_ENCODE: return e.route(*this);
    case XDR_DECODE: {
        // A non-null pointer makes route_decode work in place: the incoming type has to match e,
        // and a null object on the stream is an error.
        Element* p = &e;
        return Element::route_decode(*this, p);
    }
    // The owner of the object ends its life, so there is nothing to free here.
    default: return 1;
    }
}
