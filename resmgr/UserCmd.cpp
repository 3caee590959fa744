// The handler UserCmd.h declares is defined in the header.
#include "UserCmd.h"
