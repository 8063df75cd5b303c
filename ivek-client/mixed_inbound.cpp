#include "ivek-client/mixed_inbound.h"
