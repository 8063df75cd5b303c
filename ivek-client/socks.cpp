#include "ivek-client/socks.h"
