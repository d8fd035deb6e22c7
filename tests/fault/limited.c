/* Runs a program with its open-file limit lowered, the way `ulimit -n`
 * does, from inside whatever wraps this launcher (a tracer keeps the
 * descriptors it needs).
 *
 * usage: limited OPEN_FILES PROGRAM ARGV0 [ARG ...]
 */

#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: limited OPEN_FILES PROGRAM ARGV0 [ARG ...]\n");
    return 126;
  }
  const struct rlimit limit = {strtoul(argv[1], NULL, 10), strtoul(argv[1], NULL, 10)};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    perror("limited: setrlimit");
    return 126;
  }
  execv(argv[2], argv + 3);
  perror("limited: execv");
  return 127;
}
