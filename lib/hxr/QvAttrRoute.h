// Attribute routing of the data-model classes: one attribute is its int
// specification id followed by its value as a data object (type id, then the
// value: integer, 64-bit integer, float, string or array, as the value
// elements write them), so any reader can decode or skip an attribute it does
// not know. The put* helpers write id and value without making value objects;
// the get* helpers read one value object of the expected kind (integers of
// either width are accepted where they fit) and fail, with a log line naming
// the attribute, on any other kind.
#ifndef QV_ATTRROUTE_H
#define QV_ATTRROUTE_H

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "QvSpecification.h"
#include "QvStream.h"
#include "QvString.h"
#include "QvType.h"
#include "Vector.h"

class Element;

namespace qv_attr {

int putInt(QvStream& s, int id, int v);
int putInt64(QvStream& s, int id, long long v);
int putFloat(QvStream& s, int id, double v);
int putString(QvStream& s, int id, const string& v);
int putStrings(QvStream& s, int id, const SimpleVector<string>& v);
int putInts(QvStream& s, int id, const SimpleVector<int>& v);
// The id, then the object (a null object as the null type).
int putObject(QvStream& s, int id, Element* e);

int getInt(QvStream& s, int id, int& v);
int getInt64(QvStream& s, int id, long long& v);
int getLong(QvStream& s, int id, long& v);
int getFloat(QvStream& s, int id, double& v);
int getString(QvStream& s, int id, string& v);
int getStrings(QvStream& s, int id, Vector<string>& v);
int getInts(QvStream& s, int id, Vector<int>& v);
// Reads and frees one value object of any kind (an attribute this class does
// not keep). 1 when it could be read.
int skipValue(QvStream& s, int id);

// Array of objects: [QV_ArrayType][QV_ElementType][count][increment]. The
// reader gets the count (bounded) and then reads the objects itself.
int putObjectArrayHeader(QvStream& s, int id, int count);
int getObjectArrayHeader(QvStream& s, int id, int& count);

// Attributes written into memory first and handed to the stream in one
// piece: the same bytes as the put* helpers write, without a call into the
// XDR handle per value (an object of many attributes is one write). The
// writer must be flushed before anything is written on the stream directly
// (a nested object, an array of objects); a writer made while another is
// open gets a buffer of its own. Its buffers are the thread's and are kept
// for the next object.
class AttrWriter {
public:
    explicit AttrWriter(QvStream& s);
    ~AttrWriter();

    void putInt(int id, int v) {
        word(id);
        word(QV_IntegerType);
        word(v);
    }
    void putInt64(int id, long long v) {
        word(id);
        word(QV_Int64Type);
        word64((unsigned long long)v);
    }
    void putFloat(int id, double v);
    void putString(int id, const string& v) {
        word(id);
        word(QV_StringType);
        text(v);
    }
    void putStrings(int id, const SimpleVector<string>& v);
    void putInts(int id, const SimpleVector<int>& v);
    void putObjectArrayHeader(int id, int count);
    // A plain integer (an id, an end mark).
    void word(int v) {
        uint32_t u = htonl((uint32_t)v);
        std::memcpy(room(4), &u, 4);
    }

    // Writes what was put so far; 1, or 0 when the stream failed or a text
    // was above the stream's string limit (logged).
    int flush();

private:
    AttrWriter(const AttrWriter&) = delete;
    AttrWriter& operator=(const AttrWriter&) = delete;
    void word64(unsigned long long v) {
        word((int)(unsigned)(v >> 32));
        word((int)(unsigned)v);
    }
    void text(const string& v);
    char* room(size_t n) {
        if ((size_t)(end_ - pos_) < n) grow(n);
        char* p = pos_;
        pos_ += n;
        return p;
    }
    void grow(size_t n);

    QvStream& s_;
    std::vector<char>* buf_;  // the storage; pos_ is the end of what was put
    char* pos_;
    char* end_;
    bool failed_;
};

// True when two strings vectors hold the same texts in the same order.
bool sameStrings(const SimpleVector<string>& a, const SimpleVector<string>& b);
bool sameInts(const SimpleVector<int>& a, const SimpleVector<int>& b);

// The object count a decoded array may announce.
const int MAX_OBJECTS = 1 << 20;

}  // namespace qv_attr

// What the route word of the stream says about the encoding of a data-model
// object: the destination decides what is sent.
namespace qv_attr {

inline unsigned routeOrigin(unsigned w) { return w >> 28; }
inline unsigned routeDestination(unsigned w) { return (w >> 24) & 0xFu; }
inline unsigned routeCode(unsigned w) { return w & 0x00FFFFFFu; }

// A machine update (command 228) to the central manager (3) or to the
// resource manager (12): only what changed since the last update is sent.
inline bool isUpdateRoute(unsigned w) {
    return routeCode(w) == 228 && (routeDestination(w) == 3 || routeDestination(w) == 12);
}
// A reply to a command or the client interface (1, 8), or a stream without a
// route word (files, memory): the receiver sees the whole object, the
// sender's own bookkeeping included.
inline bool isClientRoute(unsigned w) {
    unsigned d = routeDestination(w);
    return w == 0 || d == 1 || d == 8;
}
// Sent by a startd (4): it does not know the heartbeat picture of its adapters.
inline bool isStartdOrigin(unsigned w) { return routeOrigin(w) == 4; }

}  // namespace qv_attr

namespace qv_attr {

// Objects of the data model are encoded with their name as the first
// attribute, so that a receiver can pick the object to decode into (the one
// of that name it already holds) before it reads the rest. readNamedHead
// reads the type id and the first attribute: `type` gets the type id (0 for
// a null object, after which nothing more is read), `firstId` the first
// attribute id (QV_EndOfContext for an empty object, which is then complete);
// when that id is `nameId`, its value is read into `name` and hasName is
// set. 1 on success.
int readNamedHead(QvStream& s, int nameId, int& type, int& firstId, string& name, bool& hasName);

}  // namespace qv_attr

#endif
