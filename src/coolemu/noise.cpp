/*
 * Approximates an out-of-focus image by averaging point samples of the scene, with a step that
 * grows with blur to limit the number of calls.
 */
#include "coolemu/noise.h"

namespace pelorin::coolemu {

double defocus(double (*scene)(void* user, int c, double x, double y), void* user, int c, double x, double y,
               double blur) {
  if (blur < 0.5) return scene(user, c, x, y);
  const double step = blur / 3 > 0.5 ? blur / 3 : 0.5;
  double sum = 0;
  int n = 0;
  for (double d = -blur; d <= blur; d += step) {
    sum += scene(user, c, x + d, y) + scene(user, c, x, y + d);
    n += 2;
  }
  return sum / n;
}

}  // namespace pelorin::coolemu
