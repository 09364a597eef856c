/* The public plugin header compiles alone as C99. */
#include "zodvr/plugin.h"
