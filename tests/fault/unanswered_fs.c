/* A user-space file system, served over /dev/fuse, whose root holds the
 * empty directories a00 to a39, then "b", whose opening fails with an I/O
 * error after 300 ms, then "z", whose opening is answered (with the same
 * error) only after ten seconds, as a server that has stopped answering
 * would never: a walk fails at "b" and must end without ever asking for
 * "z".
 *
 * usage: unanswered_fs MOUNTPOINT   (prints "ready" once mounted)
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static int device, nA = 40, delay_ms = 300, late_ms = 10000;
enum { ROOT = 1, NB = 2, NZ = 3, NA0 = 100 };
static void reply(uint64_t unique, int error, const void* body, size_t length) {
  struct fuse_out_header h = {(uint32_t)(sizeof h + length), -error, unique};
  struct iovec p[2] = {{&h, sizeof h}, {(void*)body, length}};
  if (writev(device, p, body ? 2 : 1) < 0 && errno != ENOENT) perror("reply");
}
static void attr(uint64_t n, struct fuse_attr* a) {
  memset(a, 0, sizeof *a);
  a->ino = n;
  a->blksize = 4096;
  a->mode = S_IFDIR | 0555;
  a->nlink = 2;
}
static void name_of(uint64_t n, char* out) {
  if (n == NB)
    strcpy(out, "b");
  else if (n == NZ)
    strcpy(out, "z");
  else
    sprintf(out, "a%02d", (int)(n - NA0));
}
static uint64_t pending[64];
static int npending;
static long long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}
static long long due[64];
static void serve(const struct fuse_in_header* in, const void* body) {
  switch (in->opcode) {
    case FUSE_INIT: {
      const struct fuse_init_in* i = body;
      struct fuse_init_out o;
      memset(&o, 0, sizeof o);
      o.major = FUSE_KERNEL_VERSION;
      o.minor = FUSE_KERNEL_MINOR_VERSION;
      o.max_readahead = i->max_readahead;
      o.max_background = 16;
      o.congestion_threshold = 12;
      o.max_write = 4096;
      o.time_gran = 1;
      reply(in->unique, 0, &o, sizeof o);
      return;
    }
    case FUSE_LOOKUP: {
      const char* nm = body;
      uint64_t n = 0;
      if (in->nodeid == ROOT) {
        if (!strcmp(nm, "b"))
          n = NB;
        else if (!strcmp(nm, "z"))
          n = NZ;
        else if (nm[0] == 'a' && strlen(nm) == 3) {
          int k = atoi(nm + 1);
          if (k < nA) n = NA0 + k;
        }
      }
      if (!n) {
        reply(in->unique, ENOENT, NULL, 0);
        return;
      }
      struct fuse_entry_out o;
      memset(&o, 0, sizeof o);
      o.nodeid = n;
      o.entry_valid = 60;
      o.attr_valid = 60;
      attr(n, &o.attr);
      reply(in->unique, 0, &o, sizeof o);
      return;
    }
    case FUSE_GETATTR: {
      struct fuse_attr_out o;
      memset(&o, 0, sizeof o);
      o.attr_valid = 60;
      attr(in->nodeid, &o.attr);
      reply(in->unique, 0, &o, sizeof o);
      return;
    }
    case FUSE_OPENDIR:
      if ((in->nodeid == NZ || in->nodeid == NB) && npending < 64) {
        pending[npending] = in->unique;
        due[npending++] = now_ms() + (in->nodeid == NZ ? late_ms : delay_ms);
        return;
      }
      /* fallthrough */
    case FUSE_OPEN: {
      struct fuse_open_out o;
      memset(&o, 0, sizeof o);
      reply(in->unique, 0, &o, sizeof o);
      return;
    }
    case FUSE_READDIR: {
      const struct fuse_read_in* r = body;
      char room[8192];
      size_t used = 0;
      int total = (in->nodeid == ROOT) ? 2 + nA + 2 : 2;
      for (uint64_t i = r->offset; i < (uint64_t)total; ++i) {
        char nm[16];
        uint64_t node;
        if (i == 0) {
          strcpy(nm, ".");
          node = in->nodeid;
        } else if (i == 1) {
          strcpy(nm, "..");
          node = ROOT;
        } else if (i - 2 < (uint64_t)nA) {
          node = NA0 + i - 2;
          name_of(node, nm);
        } else if (i - 2 == (uint64_t)nA) {
          node = NB;
          strcpy(nm, "b");
        } else {
          node = NZ;
          strcpy(nm, "z");
        }
        size_t len = strlen(nm), whole = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + len);
        if (used + whole > r->size || used + whole > sizeof room) break;
        struct fuse_dirent* d = (struct fuse_dirent*)(room + used);
        memset(d, 0, whole);
        d->ino = node;
        d->off = i + 1;
        d->namelen = len;
        d->type = S_IFDIR >> 12;
        memcpy(d->name, nm, len);
        used += whole;
      }
      reply(in->unique, 0, room, used);
      return;
    }
    case FUSE_STATFS: {
      struct fuse_statfs_out o;
      memset(&o, 0, sizeof o);
      o.st.bsize = 4096;
      o.st.namelen = 255;
      reply(in->unique, 0, &o, sizeof o);
      return;
    }
    case FUSE_RELEASE:
    case FUSE_RELEASEDIR:
    case FUSE_FLUSH: reply(in->unique, 0, NULL, 0); return;
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT: return;
    case FUSE_DESTROY: reply(in->unique, 0, NULL, 0); exit(0);
    default: reply(in->unique, ENOSYS, NULL, 0); return;
  }
}
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  char opt[128];
  snprintf(opt, sizeof opt, "fd=%d,rootmode=%o,user_id=0,group_id=0,allow_other", device, S_IFDIR);
  if (mount("unanswered_fs", argv[1], "fuse", MS_NOSUID | MS_NODEV | MS_RDONLY, opt)) {
    perror("mount");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  static char req[1 << 20 | 4096];
  for (;;) {
    long long t = now_ms();
    int wait = -1;
    for (int i = 0; i < npending; ++i) {
      if (due[i] <= t) {
        reply(pending[i], EIO, NULL, 0);
        pending[i] = pending[--npending];
        due[i] = due[npending];
        --i;
        continue;
      }
      int w = (int)(due[i] - t);
      if (wait < 0 || w < wait) wait = w;
    }
    struct pollfd p = {device, POLLIN, 0};
    if (poll(&p, 1, wait) <= 0) continue;
    ssize_t got = read(device, req, sizeof req);
    if (got < 0) {
      if (errno == EINTR || errno == ENOENT || errno == EAGAIN) continue;
      return errno == ENODEV ? 0 : 1;
    }
    if ((size_t)got < sizeof(struct fuse_in_header)) continue;
    serve((void*)req, req + sizeof(struct fuse_in_header));
  }
}
