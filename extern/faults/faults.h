// Fault points of the outside layers' test builds.
//
// The portable code of a layer, above its system primitives, marks a place where the real
// system can fail with
//     if (VARNEK_FAULT("mirlan.write")) { ...behave as if the write failed... }
// In the shipped build (no VARNEK_FAULT_INJECTION) the macro is the constant false and the
// check vanishes. In a layer's *_faulty build it asks this module whether the point is armed.
//
// Arming:
//   - in-process, from a test:      faults::Arm("mirlan.write", 2);   // the next two hits
//   - in a child process (the real binaries linked with the faulty layers), through the
//     environment, read once at the first check:
//         VARNEK_FAULTS="mirlan.write*2,duvrok.download=3"
//     "name" arms forever, "*N" for the next N hits, "=V" hands the value V to the caller.
//
// Thread-safe: any thread may check or arm at any time.
#pragma once

namespace faults {

// True when `point` is armed; consumes one hit. *value (if given) receives the armed value.
bool Hit(const char* point, int* value = nullptr);

// Arms `point` for `times` hits (-1: until disarmed) with an optional value.
void Arm(const char* point, int times = -1, int value = 0);

// Forgets every armed point, including those from the environment.
void DisarmAll();

}  // namespace faults

#ifdef VARNEK_FAULT_INJECTION
#define VARNEK_FAULT(point) (::faults::Hit(point))
#define VARNEK_FAULT_VALUE(point, valuePtr) (::faults::Hit(point, valuePtr))
#else
#define VARNEK_FAULT(point) (false)
#define VARNEK_FAULT_VALUE(point, valuePtr) ((void)(valuePtr), false)
#endif
