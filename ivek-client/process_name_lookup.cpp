#include "ivek-client/process_name_lookup.h"
