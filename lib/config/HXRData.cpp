// The tables are defined in one translation unit, in this order, so they are
// built in this order and destroyed in the reverse order at exit.
#include "HXRData.h"

const std::string HXR::DIMENSION_STRINGS[5] = {"A", "B", "C", "D", "E"};
const std::string HXR::MIDPLANE_INUSE_STRINGS[3] = {"NotInUse", "AllInUse", "Subdivided"};
const std::string HXR::HARDWARE_STATE_STRINGS[4] = {"AVAILABLE", "MISSING", "ERROR", "SERVICE"};
const std::string HXR::NODEBOARD_QUADRANT_STRINGS[4] = {"Q1", "Q2", "Q3", "Q4"};
const std::string HXR::PORTS_SETTING_STRINGS[3] = {"In", "Out", "Both"};
const std::string HXR::CONNECTIVITY_LETTERS[3] = {"T", "M", "E"};
const std::string HXR::HXR_NODE_CONFIGURATION_DEFAULT[1] = {"ZMKDefault"};
