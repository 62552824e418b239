#include "scale.h"

#include <cstdio>

int run_scale(const ScaleOptions&) {
  std::printf("scale: not built\n");
  return std::fflush(stdout) == 0 ? 0 : 3;
}
