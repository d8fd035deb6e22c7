/* Runs a program while another process holds a write lease on one of its
 * inputs and lets it go as soon as the lease is broken, as a file server
 * does: whichever open breaks it is told to try again, and later opens
 * find the file free. The holder waits at most ten seconds.
 *
 * usage: lease_holder FILE PROGRAM ARGV0 [ARG ...]
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

static int leased = -1;

static void let_go(int signal_number) {
  (void)signal_number;
  fcntl(leased, F_SETLEASE, F_UNLCK);
  _exit(0);
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: lease_holder FILE PROGRAM ARGV0 [ARG ...]\n");
    return 2;
  }
  int ready[2];
  if (pipe(ready) != 0) return 2;
  const pid_t holder = fork();
  if (holder < 0) return 2;
  if (holder == 0) {
    close(ready[0]);
    signal(SIGIO, let_go);
    leased = open(argv[1], O_WRONLY);
    const char answer = leased >= 0 && fcntl(leased, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
    if (write(ready[1], &answer, 1) != 1 || answer != 'y') _exit(1);
    close(ready[1]);
    alarm(10);
    for (;;) pause();
  }
  close(ready[1]);
  char answer = 'n';
  if (read(ready[0], &answer, 1) != 1 || answer != 'y') {
    fprintf(stderr, "lease_holder: no lease could be taken on %s\n", argv[1]);
    return 77;
  }
  close(ready[0]);
  execv(argv[2], argv + 3);
  return 127;
}
