// toml++'s parser and formatters, compiled once for the Windows build (Debian's library is a
// Linux shared object; its headers carry the implementation).
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
