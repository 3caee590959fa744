// The value kinds of data objects: integer, 64-bit integer, floating point,
// string and array. Each is created with new (or Element::allocate_*), freed
// with deallocate(), and copies itself with copy().
#ifndef QV_VALUEELEMENT_H
#define QV_VALUEELEMENT_H

#include <cstdint>

#include "Element.h"
#include "QvString.h"
#include "Vector.h"

class IntegerElement : public Element {
public:
    explicit IntegerElement(int v = 0) : value(v) {}
    QV_Type type() override { return QV_IntegerType; }
    string& to_string(string& s) override;
    int to_int(int& v) override {
        v = value;
        return 1;
    }
    int to_int64(int64_t& v) override {
        v = value;
        return 1;
    }
    int to_float(double& v) override {
        v = value;
        return 1;
    }
    int route(QvStream& s) override;
    Element* copy() override { return new IntegerElement(value); }
    void clear() override { value = 0; }

    int value;
};

class Int64Element : public Element {
public:
    explicit Int64Element(int64_t v = 0) : value(v) {}
    QV_Type type() override { return QV_Int64Type; }
    string& to_string(string& s) override;
    // The value when it fits an int, else 0.
    int to_int(int& v) override;
    int to_int64(int64_t& v) override {
        v = value;
        return 1;
    }
    int to_float(double& v) override {
        v = (double)value;
        return 1;
    }
    int route(QvStream& s) override;
    Element* copy() override { return new Int64Element(value); }
    void clear() override { value = 0; }

    int64_t value;
};

class FloatElement : public Element {
public:
    explicit FloatElement(double v = 0.0) : value(v) {}
    QV_Type type() override { return QV_FloatType; }
    string& to_string(string& s) override;
    int to_float(double& v) override {
        v = value;
        return 1;
    }
    int route(QvStream& s) override;
    Element* copy() override { return new FloatElement(value); }
    void clear() override { value = 0.0; }

    double value;
};

class StringElement : public Element {
public:
    StringElement() {}
    explicit StringElement(const string& v) : value(v) {}
    explicit StringElement(const char* v) : value(v) {}
    QV_Type type() override { return QV_StringType; }
    string& to_string(string& s) override {
        s = value;
        return s;
    }
    int route(QvStream& s) override;
    Element* copy() override { return new StringElement(value); }
    void clear() override { value = ""; }

    string value;
};

// An array of strings, ints, 64-bit ints, doubles or whole objects; the kind
// is the element type (QV_StringType, QV_IntegerType, QV_Int64Type,
// QV_FloatType, QV_ElementType). Value form: int element type, then the array
// form of Vector<T>. An array of objects owns them: it deallocates its value
// elements and holds one reference on each context (given back when the array
// is cleared or destroyed).
class ArrayElement : public Element {
public:
    // An empty array of that kind; an unknown kind gives an array of strings.
    explicit ArrayElement(QV_Type element_type = QV_StringType);
    explicit ArrayElement(const Vector<string>& v);
    explicit ArrayElement(const Vector<int>& v);
    ~ArrayElement() override;

    QV_Type type() override { return QV_ArrayType; }
    QV_Type element_type() const { return _element_type; }
    int size() const;
    // The array of this kind, null for another kind.
    Vector<string>* strings() { return as<string>(QV_StringType); }
    Vector<int>* ints() { return as<int>(QV_IntegerType); }
    Vector<long long>* int64s() { return as<long long>(QV_Int64Type); }
    Vector<double>* floats() { return as<double>(QV_FloatType); }
    Vector<Element*>* elements() { return as<Element*>(QV_ElementType); }
    // Appends an object to an array of objects (taking a reference on a
    // context); 0 for another kind or a null object.
    int add(Element* e);

    // The elements' texts separated by blanks (objects by their own texts).
    string& to_string(string& s) override;
    // Copies into a SimpleVector of the same element type: 1, else 0.
    int to_vector(GenericVector& v) override;
    int route(QvStream& s) override;
    Element* copy() override;
    // Empties the array (keeping its kind).
    void clear() override;

private:
    // Replaces the storage by an empty array of kind `t`; 0 for an unknown kind.
    int reset(QV_Type t);
    void releaseElements();
    void destroy();

    template <class T>
    Vector<T>* as(QV_Type t) {
        return _element_type == t ? static_cast<Vector<T>*>(_vec) : nullptr;
    }

    QV_Type _element_type;
    GenericVector* _vec;  // a Vector of the element type's C++ type
};

#endif
