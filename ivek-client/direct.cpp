#include "ivek-client/direct.h"
