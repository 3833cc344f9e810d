// Timer thread, control messages, status reports and checkpoint timing.
#include "runtime/api.h"
