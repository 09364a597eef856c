/* The library that needsdep.so depends on. */
__attribute__((visibility("default"))) int zo_dep_id(void) { return 0x4445; }
