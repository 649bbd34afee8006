// A float64 reference of the proxy pixel shader's steps, and the texels the tests draw
// through it.
#pragma once

#include <span>

#include "postprocess_reference.h"

namespace talvex::shader_test::reference {

struct ProxyStages {
  Rgb bt2020;  // after step 4
  Rgb pulled;  // after step 5
  Rgb nits;    // after step 7
  Rgb output;  // step 9
};

// Steps 2 and 3: a texel of the source back to h.
Rgb ProxyDecode(const Rgb& texel);
// Steps 4 to 9, from h.
ProxyStages ProxyFromH(const Rgb& h, double peak, double ui);
// Steps 2 to 9, from a texel.
ProxyStages ProxyReference(const Rgb& texel, double peak, double ui);

double Pq(double y);  // 1.0 = 10000 nits
double PqToNits(double e);

struct ProxyTexel {
  const char* what;
  Rgb colour;
};
// Plain colours, the peak exceeded, and negatives before and after the conversion.
std::span<const ProxyTexel> ProxyTexels();

}  // namespace talvex::shader_test::reference
