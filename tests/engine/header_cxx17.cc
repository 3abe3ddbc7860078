// Compiles the engine headers as C++17.
#include "tavo_engine_testing.h"

int tavo_engine_header_cxx17_check();
int tavo_engine_header_cxx17_check() { return static_cast<int>(sizeof(struct _TavoSession)); }
