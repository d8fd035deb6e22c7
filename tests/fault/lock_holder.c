/* Runs a program holding a record lock on one of its inputs, the way a
 * parent that locked a file and then ran the program hands it over: the
 * lock belongs to the process, and closing any descriptor of that file in
 * the process lets it go. The program's standard output is a pipe filled to
 * the brim, so the program waits at its first line while a second process
 * looks at the lock, for at most five seconds, and writes to VERDICT
 * "free" once it finds it let go, or "held"; then it empties the pipe.
 *
 * usage: lock_holder FILE VERDICT PROGRAM ARGV0 [ARG ...]
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int locks(int fd, int command, struct flock* lock) {
  memset(lock, 0, sizeof *lock);
  lock->l_type = F_WRLCK;
  lock->l_whence = SEEK_SET;
  return fcntl(fd, command, lock);
}

static void watch(const char* file, const char* verdict, int output) {
  const int fd = open(file, O_RDONLY | O_CLOEXEC);
  const char* seen = "held";
  for (int look = 0; fd >= 0 && look < 500; ++look) {
    struct flock lock;
    if (locks(fd, F_GETLK, &lock) == 0 && lock.l_type == F_UNLCK) {
      seen = "free";
      break;
    }
    const struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  FILE* out = fopen(verdict, "w");
  if (out != NULL) {
    fputs(seen, out);
    fclose(out);
  }
  char chunk[4096];
  while (read(output, chunk, sizeof chunk) > 0) {
  }
  _exit(0);
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: lock_holder FILE VERDICT PROGRAM ARGV0 [ARG ...]\n");
    return 126;
  }
  const int held = open(argv[1], O_RDWR);
  struct flock lock;
  int output[2];
  if (held < 0 || locks(held, F_SETLK, &lock) != 0 || pipe2(output, O_CLOEXEC) != 0) {
    perror("lock_holder");
    return 126;
  }
  const int flags = fcntl(output[1], F_GETFL);
  fcntl(output[1], F_SETFL, flags | O_NONBLOCK);
  static const char fill[4096];
  while (write(output[1], fill, sizeof fill) > 0 || errno == EINTR) {
  }
  while (write(output[1], fill, 1) > 0 || errno == EINTR) {
  }
  fcntl(output[1], F_SETFL, flags);
  const pid_t watcher = fork();
  if (watcher < 0) return 126;
  if (watcher == 0) {
    close(output[1]);
    watch(argv[1], argv[2], output[0]);
  }
  if (dup2(output[1], STDOUT_FILENO) < 0) return 126;
  execv(argv[3], argv + 4);
  perror("lock_holder: execv");
  return 127;
}
