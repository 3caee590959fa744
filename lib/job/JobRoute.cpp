/*
 * Holds the routing helpers shared by the job model classes: attributes stored and read by kind,
 * nested objects, resource usage and counts, plus two small text helpers. A per-thread selection
 * can limit which attribute ids are wanted; encoders ask wanted() before writing. Routing
 * functions return 1 on success and 0 on failure, and the decoding checks here log what arrived
 * before they refuse it. Field pointers are untyped, so the kind given must always match the
 * field.
 */
#include "JobRoute.h"

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Dprintf.h"
#include "QvAttrRoute.h"
#include "ValueElement.h"
#include "VectorRoute.h"

namespace qv_job {

namespace {
// Each thread has its own selection; null means that every id is wanted.
thread_local const AttributeSelection* tls_selection = nullptr;
}

// A null list leaves the selection empty. Ids are sorted and freed of duplicates, and a span below
// 65536 also gets a bitmap: 7, 3, 7 becomes 3, 7 with five bits, of which bits 0 and 4 are set.
// The span is computed in long long because the difference of two ints can overflow.
AttributeSelection::AttributeSelection(const SimpleVector<int>* ids) {
    for (int i = 0; ids && i < ids->size(); ++i) ids_.push_back((*ids)[i]);
    std::sort(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    if (!ids_.empty() && (long long)ids_.back() - ids_.front() < 65536) {
        bits_.assign((size_t)(ids_.back() - ids_.front()) + 1, false);
        for (int id : ids_) bits_[(size_t)(id - ids_.front())] = true;
    }
}

// An empty selection wants everything. With ids 3 and 7, asking for 5 reads bit 2, which is false;
// the range test must come first, since 2 or 8 would index outside the bitmap. Wider spans have no
// bitmap and use a binary search.
bool AttributeSelection::wants(int id) const {
    if (ids_.empty()) return true;
    if (!bits_.empty()) return id >= ids_.front() && id <= ids_.back() && bits_[(size_t)((long long)id - ids_.front())];
    return std::binary_search(ids_.begin(), ids_.end(), id);
}

// Keeps the pointer, not a copy, so the selection must outlive the hold. A null selection, or one
// that wants all, is stored as null and lifts an outer restriction until this hold ends.
SelectionHold::SelectionHold(const AttributeSelection* sel) : saved_(tls_selection) {
    tls_selection = sel && !sel->all() ? sel : nullptr;
}

// Puts back what was in force before, so holds nest; they must end in reverse order and on the
// thread that made them.
SelectionHold::~SelectionHold() { tls_selection = saved_; }

bool wanted(int id) { return !tls_selection || tls_selection->wants(id); }

const AttributeSelection* heldSelection() { return tls_selection; }

int putAttr(QvStream& s, int id, AttrKind kind, void* field) {
    switch (kind) {
    case K_INT: return qv_attr::putInt(s, id, *static_cast<int*>(field));
    case K_LONG: return qv_attr::putInt64(s, id, *static_cast<long*>(field));
    case K_STRING: return qv_attr::putString(s, id, *static_cast<string*>(field));
    case K_STRINGS: return qv_attr::putStrings(s, id, *static_cast<Vector<string>*>(field));
    case K_DOUBLE: return qv_attr::putFloat(s, id, *static_cast<double*>(field));
    case K_INTS: return qv_attr::putInts(s, id, *static_cast<Vector<int>*>(field));
    }
    return 0;
}

// Lists count as the same only when both are empty: two lists that each hold just 4 give 0. A 0
// therefore does not prove that the values differ.
int sameAttr(AttrKind kind, void* a, void* b) {
    switch (kind) {
    case K_INT: return *static_cast<int*>(a) == *static_cast<int*>(b);
    case K_LONG: return *static_cast<long*>(a) == *static_cast<long*>(b);
    case K_STRING: return *static_cast<string*>(a) == *static_cast<string*>(b);
    case K_STRINGS:
        return static_cast<Vector<string>*>(a)->size() == 0 && static_cast<Vector<string>*>(b)->size() == 0;
    case K_DOUBLE: return *static_cast<double*>(a) == *static_cast<double*>(b);
    case K_INTS: return static_cast<Vector<int>*>(a)->size() == 0 && static_cast<Vector<int>*>(b)->size() == 0;
    }
    return 0;
}

int getAttr(QvStream& s, int id, AttrKind kind, void* field) {
    switch (kind) {
    case K_INT: return qv_attr::getInt(s, id, *static_cast<int*>(field));
    case K_LONG: return qv_attr::getLong(s, id, *static_cast<long*>(field));
    case K_STRING: return qv_attr::getString(s, id, *static_cast<string*>(field));
    case K_STRINGS: return qv_attr::getStrings(s, id, *static_cast<Vector<string>*>(field));
    case K_DOUBLE: return qv_attr::getFloat(s, id, *static_cast<double*>(field));
    case K_INTS: return qv_attr::getInts(s, id, *static_cast<Vector<int>*>(field));
    }
    return 0;
}

// Makes an element from the field's present value; a kind outside the list gives null.
Element* fetchAttr(AttrKind kind, void* field) {
    switch (kind) {
    case K_INT: return Element::allocate_int(*static_cast<int*>(field));
    case K_LONG: return Element::allocate_int64((int64_t) * static_cast<long*>(field));
    case K_STRING: return Element::allocate_string(*static_cast<string*>(field));
    case K_STRINGS: return new ArrayElement(*static_cast<Vector<string>*>(field));
    case K_DOUBLE: return Element::allocate_float(*static_cast<double*>(field));
    case K_INTS: return new ArrayElement(*static_cast<Vector<int>*>(field));
    }
    return nullptr;
}

// Three outcomes: 0 for a missing or unexpected type, 1 with isNull set for a null object, and 1
// with isNull clear when the object's body comes next. Callers must look at isNull before reading
// on.
int readObjectType(QvStream& s, int id, int expected, bool& isNull) {
    isNull = false;
    int t = 0;
    if (!s.route(t)) {
        dprintfx(D_XDR, "%s: The record ended before the object of %s (%d).\n", dprintf_command(),
                 specification_name(id), id);
        return 0;
    }
    if (t == QV_NullType) {
        isNull = true;
        return 1;
    }
    if (t != expected) {
        dprintfx(D_ALWAYS, "%s: %s (%d) arrived as an object of type %d (%s) where a %s object was expected.\n",
                 dprintf_command(), specification_name(id), id, t, type_to_string(t), type_to_string(expected));
        return 0;
    }
    return 1;
}

// Fills an object that already exists, so a null in the stream is refused: there is no pointer
// here that could become null.
int decodeInto(QvStream& s, int id, int expected, Element& obj) {
    bool isNull = false;
    if (!readObjectType(s, id, expected, isNull)) return 0;
    if (isNull) {
        dprintfx(D_ALWAYS, "%s: %s (%d) arrived as a null object.\n", dprintf_command(), specification_name(id), id);
        return 0;
    }
    return obj.route(s);
}

int putObject(QvStream& s, Element* e) { return s.route(static_cast<Element* const&>(e)); }

// Writes the id, the array type, the element type and then the words as a vector. getUsage reads
// the same sequence from the array type on, its caller having already consumed the id.
int putUsage(QvStream& s, int id, const rusage64& u) {
    SimpleVector<long long> words(RUSAGE64_WORDS, 0);
    int64_t w[RUSAGE64_WORDS];
    rusage64_to_words(u, w);
    for (int i = 0; i < RUSAGE64_WORDS; ++i) words[i] = (long long)w[i];
    int t = QV_ArrayType, et = QV_Int64Type;
    return s.route(id) && s.route(t) && s.route(et) && qv_route::route_vector(s, words);
}

int getUsage(QvStream& s, int id, rusage64& u) {
    int t = 0, et = 0;
    if (!s.route(t) || !s.route(et)) return 0;
    if (t != QV_ArrayType || et != QV_Int64Type) {
        dprintfx(D_ALWAYS, "%s: %s (%d) arrived as an object of type %d (element type %d), not as 64-bit words.\n",
                 dprintf_command(), specification_name(id), id, t, et);
        return 0;
    }
    Vector<long long> words;
    if (!qv_route::route_vector(s, words)) return 0;
    // The copy below reads exactly RUSAGE64_WORDS entries, so any other count has to be refused
    // first. Until all checks have passed, u keeps its old value.
    if (words.count != RUSAGE64_WORDS) {
        dprintfx(D_ALWAYS, "%s: %s (%d) arrived with %d words instead of %d.\n", dprintf_command(),
                 specification_name(id), id, words.count, RUSAGE64_WORDS);
        return 0;
    }
    int64_t w[RUSAGE64_WORDS];
    for (int i = 0; i < RUSAGE64_WORDS; ++i) w[i] = (int64_t)words.rep[i];
    rusage64_from_words(u, w);
    return 1;
}

// The bare form: words in fixed order without id, types or count, so both ends must agree on their
// number. One loop serves both directions, and u is changed only after a complete decode.
int routeUsage(QvStream& s, rusage64& u) {
    int64_t w[RUSAGE64_WORDS];
    rusage64_to_words(u, w);
    for (int i = 0; i < RUSAGE64_WORDS; ++i) {
        long long v = (long long)w[i];
        if (!s.route(v)) return 0;
        w[i] = (int64_t)v;
    }
    if (s.isDecoding()) rusage64_from_words(u, w);
    return 1;
}

int routeCount(QvStream& s, int& count, const char* what) {
    if (!s.route(count)) return 0;
    // Only a received count is checked, before a caller can loop on it; 0 and MAX_OBJECTS
    // themselves pass. On refusal, count still holds the bad value.
    if (s.isDecoding() && (count < 0 || count > qv_attr::MAX_OBJECTS)) {
        dprintfx(D_ALWAYS, "%s: %s announced %d objects, outside 0 to %d.\n", dprintf_command(), what, count,
                 qv_attr::MAX_OBJECTS);
        return 0;
    }
    return 1;
}

// Joins runs of consecutive numbers: 0, 1, 2, 5, 7, 8 becomes "0-2 5 7-8". Runs are found only in
// ascending order, so 2, 1 stays "2 1", and an empty list gives empty text.
string cpuRangesText(const Vector<int>& cpus) {
    std::string t;
    for (int i = 0; i < cpus.size();) {
        int j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
        if (!t.empty()) t += " ";
        t += std::to_string(cpus[i]);
        if (j > i) t += "-" + std::to_string(cpus[j]);
        i = j + 1;
    }
    return string(t.c_str());
}

// The copy comes from malloc, so the caller owns it and must release it with free. Empty text
// yields a one-byte string holding just the terminator; null means that the allocation failed.
char* dupText(const string& text) {
    size_t n = (size_t)text.length();
    char* p = static_cast<char*>(std::malloc(n + 1));
    if (!p) return nullptr;
    std::memcpy(p, text.c_str(), n + 1);
    return p;
}

}  // namespace qv_job
