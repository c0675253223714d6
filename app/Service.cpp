// The exported owning pointer to the one core, in a file of its own so that
// linking the core into a test does not pull in the application object.
#include "app/ZovtarApp.h"

DVRCore* g_Service = nullptr;
