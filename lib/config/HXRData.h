// The text tables of the supercomputer hardware data: dimension letters,
// midplane use, hardware states, node-board quadrants, port settings and
// connectivity letters. Built by static initialisation in the order below and
// destroyed at exit in the reverse order.
#ifndef QV_HXRDATA_H
#define QV_HXRDATA_H

#include <string>

struct HXR {
    static const std::string DIMENSION_STRINGS[5];           // "A" .. "E"
    static const std::string MIDPLANE_INUSE_STRINGS[3];      // "NotInUse", "AllInUse", "Subdivided"
    static const std::string HARDWARE_STATE_STRINGS[4];      // "AVAILABLE", "MISSING", "ERROR", "SERVICE"
    static const std::string NODEBOARD_QUADRANT_STRINGS[4];  // "Q1" .. "Q4"
    static const std::string PORTS_SETTING_STRINGS[3];       // "In", "Out", "Both"
    static const std::string CONNECTIVITY_LETTERS[3];        // "T", "M", "E"
    static const std::string HXR_NODE_CONFIGURATION_DEFAULT[1];  // "ZMKDefault"
};

#endif
