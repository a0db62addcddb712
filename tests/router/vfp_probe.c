// A floating-point sum done by the VFP (built with -mfloat-abi=softfp
// -mfpu=vfpv3-d16): on a processor without a VFP it stops with SIGILL. The
// arm empty-root test runs it first, to show that its emulated processor has
// none, so the soft-float program that then passes has used none either.
int main(int argc, char** argv) {
  (void)argv;
  volatile double x = argc;
  x = x * 1.5 + 0.25;
  return x > 1.0 ? 0 : 1;
}
