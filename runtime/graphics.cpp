// Graphics status file and graphics addresses.
#include "runtime/graphics.h"
