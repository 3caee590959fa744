// ThreadControlHold: the calling thread's thread control (its read hold on
// the configuration lock, see Thread.h) set for one scope and put back as it
// was at the end of the scope, on every exit path.
//
//   ThreadControlHold hold(ThreadControlHold::GAIN);  // the configuration
//                                                     // is read here
//   ThreadControlHold hold(ThreadControlHold::LOSE);  // network I/O or a
//                                                     // long wait here
//
// GAIN takes control unless the thread has it (and then gives it back); LOSE
// gives it up when the thread has it (and then takes it again). restore()
// puts it back earlier.
#ifndef QV_THREADCONTROLHOLD_H
#define QV_THREADCONTROLHOLD_H

#include "Thread.h"

class ThreadControlHold {
public:
    enum Mode { GAIN, LOSE };

    explicit ThreadControlHold(Mode mode = GAIN)
        : mode_(mode), changed_(mode == GAIN ? Thread::gainControl() : Thread::loseControl()) {}
    ~ThreadControlHold() { restore(); }
    ThreadControlHold(const ThreadControlHold&) = delete;
    ThreadControlHold& operator=(const ThreadControlHold&) = delete;

    void restore() {
        if (!changed_) return;
        changed_ = 0;
        if (mode_ == GAIN)
            Thread::loseControl();
        else
            Thread::gainControl();
    }
    // Whether this hold changed the thread's control (and will put it back).
    bool changed() const { return changed_ != 0; }

private:
    Mode mode_;
    int changed_;
};

#endif
