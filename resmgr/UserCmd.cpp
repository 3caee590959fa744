// The placeholders of UserCmd.h are defined in the header.
#include "UserCmd.h"
