/* Preloaded into the program by the end-to-end tests.
 *
 * COLLECT_SHIM_SHORT_WRITES=N   every write or writev to a regular file
 *                               takes at most N bytes: real short writes.
 * COLLECT_SHIM_FD_REPORT=PATH   at exit, writes to PATH how many file
 *                               descriptors beyond the standard three are
 *                               still open.
 * COLLECT_SHIM_IDLE_MACHINE=1   /proc/loadavg says no other thread is ready
 *                               to run, so that the program plans its
 *                               threads as on an idle machine, however busy
 *                               the tests keep this one.
 * COLLECT_SHIM_REFILL_AHEAD=NAME  the first read of the file NAME made on
 *                               another thread than the first finds it
 *                               emptied and filled again with as many bytes
 *                               of 'R': the read brings nothing, as one
 *                               made between the two would.
 * Only the program itself is affected, not a wrapper such as strace.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

static int is_program(void) { return strcmp(program_invocation_short_name, "collect") == 0; }

static long short_write_limit(int fd) {
  const char *limit = getenv("COLLECT_SHIM_SHORT_WRITES");
  struct stat st;
  if (limit == NULL || fd <= 2 || !is_program() || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return atol(limit);
}

ssize_t writev(int fd, const struct iovec *iov, int count) {
  static ssize_t (*real)(int, const struct iovec *, int);
  if (real == NULL) real = (ssize_t(*)(int, const struct iovec *, int))dlsym(RTLD_NEXT, "writev");
  const long limit = short_write_limit(fd);
  if (limit <= 0) return real(fd, iov, count);
  struct iovec part[1024];
  int parts = 0;
  long left = limit;
  for (int i = 0; i < count && parts < 1024 && left > 0; ++i) {
    if (iov[i].iov_len == 0) continue;
    part[parts].iov_base = iov[i].iov_base;
    part[parts].iov_len = iov[i].iov_len < (size_t)left ? iov[i].iov_len : (size_t)left;
    left -= (long)part[parts].iov_len;
    ++parts;
  }
  return real(fd, part, parts);
}

ssize_t write(int fd, const void *data, size_t size) {
  static ssize_t (*real)(int, const void *, size_t);
  if (real == NULL) real = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
  const long limit = short_write_limit(fd);
  if (limit > 0 && size > (size_t)limit) size = (size_t)limit;
  return real(fd, data, size);
}

// The load line of an idle machine, read from a pipe in place of the file.
static int idle_load(const char *path) {
  if (strcmp(path, "/proc/loadavg") != 0 || getenv("COLLECT_SHIM_IDLE_MACHINE") == NULL ||
      !is_program()) {
    return -1;
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  static const char kIdle[] = "0.00 0.00 0.00 1/100 1\n";
  const ssize_t written = write(ends[1], kIdle, sizeof kIdle - 1);
  close(ends[1]);
  if (written != (ssize_t)(sizeof kIdle - 1)) {
    close(ends[0]);
    return -1;
  }
  return ends[0];
}

typedef int (*OpenCall)(const char *, int, ...);

// The C library's own `name` (open or open64), past the idle load line.
static int open_as(const char *name, OpenCall *real, const char *path, int flags, mode_t mode) {
  if (*real == NULL) *real = (OpenCall)dlsym(RTLD_NEXT, name);
  const int idle = idle_load(path);
  return idle >= 0 ? idle : (*real)(path, flags, mode);
}

#define MODE_OF(flags, last)                                                      \
  mode_t mode = 0;                                                                \
  if (((flags) & (O_CREAT | O_TMPFILE)) != 0) {                                   \
    va_list rest;                                                                 \
    va_start(rest, last);                                                         \
    mode = va_arg(rest, mode_t);                                                  \
    va_end(rest);                                                                 \
  }

int open(const char *path, int flags, ...) {
  static OpenCall real;
  MODE_OF(flags, flags)
  return open_as("open", &real, path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  static OpenCall real;
  MODE_OF(flags, flags)
  return open_as("open64", &real, path, flags, mode);
}

// Whether `fd` is open on a file whose name is `name`; its path in `path`.
static int is_named(int fd, const char *name, char *path, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, path, size - 1);
  if (length <= 0) return 0;
  path[length] = '\0';
  const char *base = strrchr(path, '/');
  return base != NULL && strcmp(base + 1, name) == 0;
}

ssize_t read(int fd, void *buffer, size_t size) {
  static ssize_t (*real)(int, void *, size_t);
  static int refilled;
  if (real == NULL) real = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
  const char *name = getenv("COLLECT_SHIM_REFILL_AHEAD");
  char path[4096];
  if (name != NULL && is_program() && gettid() != getpid() && is_named(fd, name, path, sizeof path) &&
      !__atomic_exchange_n(&refilled, 1, __ATOMIC_SEQ_CST)) {
    struct stat status;
    if (fstat(fd, &status) != 0) return -1;
    const int out = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (out < 0) return -1;
    char fill[4096];
    memset(fill, 'R', sizeof fill);
    for (off_t left = status.st_size; left > 0;) {
      const ssize_t wrote = write(out, fill, left < (off_t)sizeof fill ? (size_t)left : sizeof fill);
      if (wrote <= 0) break;
      left -= wrote;
    }
    close(out);
    return 0;
  }
  return real(fd, buffer, size);
}

__attribute__((destructor)) static void report_descriptors(void) {
  const char *report = getenv("COLLECT_SHIM_FD_REPORT");
  if (report == NULL || !is_program()) return;
  DIR *fds = opendir("/proc/self/fd");
  if (fds == NULL) return;
  int open_count = 0;
  char names[4096] = "";
  for (struct dirent *entry; (entry = readdir(fds)) != NULL;) {
    const int fd = atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd <= 2 || fd == dirfd(fds)) continue;
    ++open_count;
    char target[256] = "";
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0) target[n] = 0;
    size_t used = strlen(names);
    snprintf(names + used, sizeof names - used, " %d=%s", fd, target);
  }
  closedir(fds);
  FILE *out = fopen(report, "w");
  if (out == NULL) return;
  fprintf(out, "%d%s\n", open_count, names);
  fclose(out);
}
