// RefHold<T>: one reference on a reference-counted object (get_ref(label) /
// rel_ref(label)), given back with the same label when the holder goes out
// of scope, on every exit path.
//
//   RefHold<QvCluster> c(QvConfig::this_cluster, who);   // takes a reference
//   RefHold<Machine> m = RefHold<Machine>::adopt(Machine::find_machine(n, 1), who);
//                                           // takes over the one returned
//
// A holder may be empty (null object); it can be moved, not copied.
#ifndef QV_REFHOLD_H
#define QV_REFHOLD_H

template <class T>
class RefHold {
public:
    RefHold() : obj_(nullptr), label_(nullptr) {}
    // Takes a new reference on `obj` (none when it is null).
    RefHold(T* obj, const char* label) : obj_(obj), label_(label) {
        if (obj_) obj_->get_ref(label_);
    }
    // Takes over a reference the caller already has (a lookup's result).
    static RefHold adopt(T* obj, const char* label) {
        RefHold h;
        h.obj_ = obj;
        h.label_ = label;
        return h;
    }
    RefHold(RefHold&& other) noexcept : obj_(other.obj_), label_(other.label_) { other.obj_ = nullptr; }
    RefHold& operator=(RefHold&& other) noexcept {
        if (this != &other) {
            reset();
            obj_ = other.obj_;
            label_ = other.label_;
            other.obj_ = nullptr;
        }
        return *this;
    }
    RefHold(const RefHold&) = delete;
    RefHold& operator=(const RefHold&) = delete;
    ~RefHold() { reset(); }

    T* get() const { return obj_; }
    T* operator->() const { return obj_; }
    T& operator*() const { return *obj_; }
    explicit operator bool() const { return obj_ != nullptr; }

    // Gives the reference back now.
    void reset() {
        T* o = obj_;
        obj_ = nullptr;
        if (o) o->rel_ref(label_);
    }
    // Hands the reference to the caller, who gives it back.
    T* release() {
        T* o = obj_;
        obj_ = nullptr;
        return o;
    }

private:
    T* obj_;
    const char* label_;
};

#endif
