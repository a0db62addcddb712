/* An update that passes every check made before it is installed and then
 * never comes up: it answers "-h" and "-self-test" with exit status 0 and
 * exits 1 at every other start. Built statically, for the family under test,
 * by scripts/router-test.sh (a real program of that processor: updates are
 * checked for it). */
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "-self-test") == 0) return 0;
  }
  fputs("failing-update: this build does not start\n", stderr);
  return 1;
}
