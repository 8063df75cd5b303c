#include "ivek-client/routing.h"
