// Binding a provider's SKF driver entry points into its function table.
#pragma once

#include "Records.h"

// Fills provider->gm_func from the library open in provider->handle; returns 1.
int LoadFunc(_st_csp_property* provider);
