// Trickle messages and upload requests.
#include "runtime/trickle.h"
