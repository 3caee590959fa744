// ConfigReadHold: the configuration lock held for reading, for one scope, by
// a thread that runs without thread control (a timer thread, or a handler
// that reads its request without the lock): a ThreadControlHold that gains
// control.
#ifndef QV_CONFIGREADHOLD_H
#define QV_CONFIGREADHOLD_H

#include "ThreadControlHold.h"

class ConfigReadHold : public ThreadControlHold {
public:
    ConfigReadHold() : ThreadControlHold(GAIN) {}
};

#endif
