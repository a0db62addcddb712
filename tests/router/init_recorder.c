/* A recording stand-in for the agent's init script in the router tests' empty
 * root (no shell there): appends its arguments, one line per call, to the
 * file named like itself with ".log" appended, and exits 0. Built statically
 * by scripts/router-test.sh. */
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  char path[4096];
  if (argc < 1 || strlen(argv[0]) + 5 > sizeof path) return 1;
  snprintf(path, sizeof path, "%s.log", argv[0]);
  FILE* f = fopen(path, "a");
  if (f == NULL) return 1;
  for (int i = 1; i < argc; ++i) fprintf(f, "%s%s", i > 1 ? " " : "", argv[i]);
  fputc('\n', f);
  return fclose(f) == 0 ? 0 : 1;
}
