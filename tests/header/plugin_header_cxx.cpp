// The public plugin header compiles alone as C++.
#include "zodvr/plugin.h"
