// Stand-in so the program links until the REST probe lands in rest_probe.cpp;
// delete this file then. Weak, so a real definition wins if both are linked.
#include "main/rest_probe.h"

#if !__has_include("main/rest_probe.cpp")
__attribute__((weak)) void testVekServer() {}
#endif
