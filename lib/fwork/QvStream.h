// QvStream: the record stream of every transaction and of every data-object
// route call; it adds the routing of data objects (Element and the classes
// derived from it) to the routing of NetRecordStream. The data-object routing
// is defined with Element.
#ifndef QV_QVSTREAM_H
#define QV_QVSTREAM_H

#include "NetRecordStream.h"

class Element;

class QvStream : public NetRecordStream {
public:
    using NetRecordStream::NetRecordStream;
    QvStream() {}
    ~QvStream() override;

    using NetStream::route;
    // A data object: its type id, then its value. Decoding into a null pointer
    // creates the object; decoding into an object fills it in place.
    int route(Element*& e);
    // Encoding (or freeing) through a pointer that is not replaced.
    int route(Element* const& e);
    // An object routed in place.
    int route(Element& e);

    unsigned int idle_state = 0;
};

#endif
