/*
 * Holds the parts of the data-object base that do not depend on the value kind: the nesting
 * counter of decoding, the writing of type ids, the making of value objects and the release of
 * decoded ones. The decoder puts a DecodeNesting object on its stack, asks it tooDeep() and lets
 * its destructor take the level back on return. Objects made while decoding go through
 * release_decoded, which separates reference-counted contexts from plain values. The two free
 * functions at the end give access to release and type id through an Element pointer and also
 * accept null.
 */
#include "Element.h"

#include "Context.h"
#include "QvStream.h"
#include "ValueElement.h"

// Tracing starts switched off, and the one setting applies to the whole process.
int Element::trace_sdo = 0;

namespace {
// Nesting of objects being decoded on this thread.
thread_local int decode_depth = 0;
}  // namespace

// The constructor counts its own level before tooDeep() can be asked, so the outermost object is
// level 1.
Element::DecodeNesting::DecodeNesting() {
    ++decode_depth;
}

// Runs on every way out of the decoder's scope, error returns included, so a refused record does
// not leave levels behind for the next one on the same thread.
Element::DecodeNesting::~DecodeNesting() {
    --decode_depth;
}

bool Element::DecodeNesting::tooDeep() const {
    // The current level is already counted, so with MAX_NESTING 64 the 64th level passes (64 > 64
    // is false) and the 65th is refused.
    return decode_depth > MAX_NESTING;
}

int Element::route_type_id(QvStream& s) {
    // On decoding this succeeds without touching the stream, because route_decode has already
    // consumed the id to choose the object. Reading it again here would take the first int of the
    // value instead.
    if (!s.isEncoding()) return 1;
    // The stream routes an int by reference, so the id needs a variable of its own.
    int t = sub_type();
    return s.route(t);
}

Element* Element::allocate_int(int v) {
    return new IntegerElement(v);
}

Element* Element::allocate_int64(int64_t v) {
    return new Int64Element(v);
}

Element* Element::allocate_float(double v) {
    return new FloatElement(v);
}

Element* Element::allocate_string(const string& s) {
    return new StringElement(s);
}

Element* Element::allocate_string(const char* s) {
    // A null pointer gives an element holding the empty text, not a null element.
    return new StringElement(s ? s : "");
}

void Element::release_decoded(Element* e) {
    if (!e) return;
    // The cast decides how the object ends: contexts live by their reference count, while other
    // kinds fail the cast and fall through to deallocate().
    if (Context* c = dynamic_cast<Context*>(e)) {
        // A decoded context nobody took a reference on is the decoder's own.
        if (c->display_ref() == 0) delete c;
        // With one or more references the last holder ends the context, so deleting it here would
        // leave those holders with a dangling pointer.
        return;
    }
    e->deallocate();
}

void qv_release_decoded(Element* e) {
    Element::release_decoded(e);
}

int qv_element_type_id(Element* e) {
    // Null maps to the same id that stands for a null pointer on the stream.
    return e ? (int)e->sub_type() : (int)QV_NullType;
}
