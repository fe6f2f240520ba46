// Diagnostic lines on standard error.
#pragma once

#include <cstdio>

#define MOTRU_TRACE() std::fprintf(stderr, "%s[%d]\n", __FILE__, __LINE__)
