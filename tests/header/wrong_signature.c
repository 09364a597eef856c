/* One entry point defined with a signature the header does not declare; the build
 * tests compile it as C and as C++ and expect the compiler to refuse it (unless
 * ZO_PLUGIN_NO_PROTOTYPES leaves the prototypes out). */
#include "zodvr/plugin.h"

#if defined(WRONG_LOAD)
/* The output record swapped for another. */
ZO_PLUGIN_EXPORT int Load(_LoadParmsIn *in, _OpenParmsOut *out) { (void)in; (void)out; return 0; }
#elif defined(WRONG_WRITE)
/* A result of the wrong type. */
ZO_PLUGIN_EXPORT void Write(_WriteParmsIn *in, _WriteParmsOut *out) { (void)in; (void)out; }
#elif defined(WRONG_IOCTL)
/* The records in the wrong order. */
ZO_PLUGIN_EXPORT int IOCTL(_IOCTLParmsOut *out, _IOCTLParmsIn *in) { (void)in; (void)out; return 0; }
#else
/* Without a choice, the right signatures: they compile. */
ZO_PLUGIN_EXPORT int Load(_LoadParmsIn *in, _LoadParmsOut *out) { (void)in; (void)out; return 0; }
ZO_PLUGIN_EXPORT int Write(_WriteParmsIn *in, _WriteParmsOut *out) { (void)in; (void)out; return 0; }
ZO_PLUGIN_EXPORT int IOCTL(_IOCTLParmsIn *in, _IOCTLParmsOut *out) { (void)in; (void)out; return 0; }
#endif
