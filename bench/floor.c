/* The floor: the bundle of collect made with only the system calls the job
 * cannot avoid. One pass; getdents64 with d_type, fstatat only for links and
 * unknown types, per file openat relative to its directory + fstat + read
 * into one reused buffer + the read that returns 0 + one writev + close.
 * Canonical paths come from the walk. No error reporting beyond a status:
 * it exists to be measured against.
 *
 * usage: floor DIR OUTPUT_FILE [ext,ext,...] [false]
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

static const char kOpen[] = "-------------------------------------------\n--- ";
static const char kClose[] = " ---\n-------------------------------------------\n";

static char **extensions;
static int extension_count;
static int headers = 1;
static int out_fd;
static char *buffer;
static size_t capacity;

static int listed(const char *name) {
  const char *dot = strrchr(name, '.');
  if (dot == NULL || dot == name) return 0;
  for (int i = 0; i < extension_count; ++i)
    if (strcasecmp(dot + 1, extensions[i]) == 0) return 1;
  return 0;
}

static int resolve(int fd, char *out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, size - 1);
  if (n < 0) return -1;
  out[n] = 0;
  return (int)n;
}

static int emit(int dir_fd, const char *name, const char *canon_dir, int is_link) {
  int fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) { close(fd); return -1; }
  size_t want = (size_t)st.st_size + 1;
  if (want > capacity) {
    free(buffer);
    capacity = want > 65536 ? want : 65536;
    buffer = malloc(capacity);
    if (!buffer) { close(fd); return -1; }
  }
  size_t length = 0;
  for (;;) {
    if (length == capacity) {
      capacity *= 2;
      buffer = realloc(buffer, capacity);
      if (!buffer) { close(fd); return -1; }
    }
    ssize_t got = read(fd, buffer + length, capacity - length);
    if (got < 0) { close(fd); return -1; }
    if (got == 0) break;
    length += (size_t)got;
  }
  char target[PATH_MAX];
  struct iovec v[7];
  int n = 0;
  if (headers) {
    v[n++] = (struct iovec){(void *)kOpen, sizeof kOpen - 1};
    if (is_link) {
      int len = resolve(fd, target, sizeof target);
      if (len < 0) { close(fd); return -1; }
      v[n++] = (struct iovec){target, (size_t)len};
    } else {
      v[n++] = (struct iovec){(void *)canon_dir, strlen(canon_dir)};
      v[n++] = (struct iovec){(void *)"/", 1};
      v[n++] = (struct iovec){(void *)name, strlen(name)};
    }
    v[n++] = (struct iovec){(void *)kClose, sizeof kClose - 1};
  }
  v[n++] = (struct iovec){buffer, length};
  v[n++] = (struct iovec){(void *)"\n\n", 2};
  ssize_t total = 0;
  for (int i = 0; i < n; ++i) total += (ssize_t)v[i].iov_len;
  ssize_t written = writev(out_fd, v, n);
  close(fd);
  return written == total ? 0 : -1;
}

static int walk_records(int dir_fd, const char *canon, char *records);

static int walk(int dir_fd, const char *canon) {
  /* On the heap: a deep tree would exhaust the stack. */
  char *records = malloc(32768);
  if (records == NULL) return -1;
  int status = walk_records(dir_fd, canon, records);
  free(records);
  return status;
}

static int walk_records(int dir_fd, const char *canon, char *records) {
  for (;;) {
    ssize_t got = getdents64(dir_fd, records, 32768);
    if (got < 0) return -1;
    if (got == 0) return 0;
    for (ssize_t at = 0; at < got;) {
      struct dirent64 *e = (struct dirent64 *)(records + at);
      at += e->d_reclen;
      const char *name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      int is_dir = e->d_type == DT_DIR, is_link = e->d_type == DT_LNK;
      if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
        struct stat st;
        if (e->d_type == DT_UNKNOWN && fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
          is_link = S_ISLNK(st.st_mode);
        is_dir = fstatat(dir_fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir) {
        int child = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (child < 0) return -1;
        char *child_canon;
        /* Copied at once: one for every level would overflow the stack of a
         * deep tree. */
        static char target[PATH_MAX];
        if (is_link) {
          if (resolve(child, target, sizeof target) < 0) { close(child); return -1; }
          child_canon = strdup(target);
        } else if (asprintf(&child_canon, "%s/%s", canon, name) < 0) {
          child_canon = NULL;
        }
        int status = child_canon ? walk(child, child_canon) : -1;
        free(child_canon);
        close(child);
        if (status != 0) return -1;
      } else if (listed(name)) {
        if (emit(dir_fd, name, canon, is_link) != 0) return -1;
      }
    }
  }
}

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  char *list = strdup(argc > 3 ? argv[3] : "rs,txt,svg");
  extensions = malloc(sizeof(char *) * (strlen(list) + 1));
  for (char *piece = strtok(list, ","); piece; piece = strtok(NULL, ",")) extensions[extension_count++] = piece;
  headers = !(argc > 4 && strcmp(argv[4], "false") == 0);
  int root = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return 1;
  char canon[PATH_MAX];
  if (resolve(root, canon, sizeof canon) < 0) return 1;
  if (strcmp(canon, "/") == 0) canon[0] = 0;
  out_fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out_fd < 0) return 1;
  return walk(root, canon) == 0 ? 0 : 1;
}
