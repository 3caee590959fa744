// A machine's power state: one bit per state.
#ifndef QV_POWERSTATES_H
#define QV_POWERSTATES_H

typedef enum {
    PowerWorking = 1,
    PowerAutoS3 = 2,
    PowerManualS3 = 4,
    PowerStateW2S = 8,   // going from working to suspended
    PowerStateS2W = 16,  // going from suspended to working
    PowerError = 32,
    PowerOff = 64,
    PowerUnknown = 128
} PowerStates;

#endif
