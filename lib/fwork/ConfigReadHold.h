// ConfigReadHold: the configuration lock held for reading, for one scope, by
// a thread that runs without thread control (a timer thread, or a handler
// that reads its request without the lock). Taken only when the thread does
// not hold it already, and then given back at the end of the scope.
#ifndef QV_CONFIGREADHOLD_H
#define QV_CONFIGREADHOLD_H

#include "Thread.h"

class ConfigReadHold {
public:
    ConfigReadHold() : taken_(Thread::gainControl()) {}
    ~ConfigReadHold() {
        if (taken_) Thread::loseControl();
    }
    ConfigReadHold(const ConfigReadHold&) = delete;
    ConfigReadHold& operator=(const ConfigReadHold&) = delete;

private:
    int taken_;
};

#endif
