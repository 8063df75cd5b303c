#include "ivek-client/http_connect.h"
