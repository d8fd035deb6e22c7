/* A user-space file system whose reads come short: it mounts a directory
 * holding one read-only file with the bytes of SOURCE under SOURCE's own
 * name, opened for direct I/O so that the kernel passes each read through,
 * and answers every read with at most 4 KiB. It speaks the kernel's protocol
 * on /dev/fuse itself, so it needs no library. It prints "ready" once
 * mounted and serves until the mount goes away.
 *
 * usage: short_read_fs MOUNTPOINT SOURCE   (SOURCE of at most 1 MiB)
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

enum { kRoot = FUSE_ROOT_ID, kFile = 2, kMostPerRead = 4096, kRequestRoom = 1 << 20 };

static char *contents;
static size_t size;
static const char *name;
static int device;

static void reply(uint64_t unique, int error, const void *body, size_t length) {
  struct fuse_out_header header = {(uint32_t)(sizeof header + length), -error, unique};
  struct iovec pieces[2] = {{&header, sizeof header}, {(void *)body, length}};
  /* A request the kernel gave up on (interrupted) takes no answer: ENOENT. */
  if (writev(device, pieces, body != NULL ? 2 : 1) < 0 && errno != ENOENT) {
    perror("short_read_fs: reply");
  }
}

static void attributes(uint64_t node, struct fuse_attr *attr) {
  memset(attr, 0, sizeof *attr);
  attr->ino = node;
  attr->blksize = 4096;
  if (node == kRoot) {
    attr->mode = S_IFDIR | 0555;
    attr->nlink = 2;
  } else {
    attr->mode = S_IFREG | 0444;
    attr->nlink = 1;
    attr->size = size;
    attr->blocks = (size + 511) / 512;
  }
}

static void entry(uint64_t unique, uint64_t node) {
  struct fuse_entry_out out;
  memset(&out, 0, sizeof out);
  out.nodeid = node;
  out.entry_valid = 60;
  out.attr_valid = 60;
  attributes(node, &out.attr);
  reply(unique, 0, &out, sizeof out);
}

static void list(uint64_t unique, const struct fuse_read_in *in) {
  char room[4096];
  size_t used = 0;
  const char *names[] = {".", "..", name};
  const uint64_t nodes[] = {kRoot, kRoot, kFile};
  const uint32_t types[] = {S_IFDIR >> 12, S_IFDIR >> 12, S_IFREG >> 12};
  for (uint64_t i = in->offset; i < 3; ++i) {
    const size_t length = strlen(names[i]);
    const size_t whole = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + length);
    if (used + whole > in->size || used + whole > sizeof room) break;
    struct fuse_dirent *dirent = (struct fuse_dirent *)(room + used);
    memset(dirent, 0, whole);
    dirent->ino = nodes[i];
    dirent->off = i + 1;
    dirent->namelen = (uint32_t)length;
    dirent->type = types[i];
    memcpy(dirent->name, names[i], length);
    used += whole;
  }
  reply(unique, 0, room, used);
}

static void serve(const struct fuse_in_header *in, const void *body) {
  switch (in->opcode) {
    case FUSE_INIT: {
      const struct fuse_init_in *init = body;
      struct fuse_init_out out;
      memset(&out, 0, sizeof out);
      out.major = FUSE_KERNEL_VERSION;
      out.minor = FUSE_KERNEL_MINOR_VERSION;
      out.max_readahead = init->max_readahead;
      out.max_background = 1;
      out.congestion_threshold = 1;
      out.max_write = 4096;
      out.time_gran = 1;
      reply(in->unique, 0, &out, sizeof out);
      return;
    }
    case FUSE_LOOKUP:
      if (in->nodeid == kRoot && strcmp(body, name) == 0) {
        entry(in->unique, kFile);
      } else {
        reply(in->unique, ENOENT, NULL, 0);
      }
      return;
    case FUSE_GETATTR: {
      struct fuse_attr_out out;
      memset(&out, 0, sizeof out);
      out.attr_valid = 60;
      attributes(in->nodeid, &out.attr);
      reply(in->unique, 0, &out, sizeof out);
      return;
    }
    case FUSE_OPEN:
    case FUSE_OPENDIR: {
      struct fuse_open_out out;
      memset(&out, 0, sizeof out);
      if (in->opcode == FUSE_OPEN) out.open_flags = FOPEN_DIRECT_IO;
      reply(in->unique, 0, &out, sizeof out);
      return;
    }
    case FUSE_READ: {
      const struct fuse_read_in *read_in = body;
      size_t count = 0;
      if (read_in->offset < size) {
        count = size - read_in->offset;
        if (count > read_in->size) count = read_in->size;
        if (count > kMostPerRead) count = kMostPerRead;
      }
      reply(in->unique, 0, contents + (count > 0 ? read_in->offset : 0), count);
      return;
    }
    case FUSE_READDIR: list(in->unique, body); return;
    case FUSE_STATFS: {
      struct fuse_statfs_out out;
      memset(&out, 0, sizeof out);
      out.st.bsize = 4096;
      out.st.frsize = 4096;
      out.st.namelen = 255;
      reply(in->unique, 0, &out, sizeof out);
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

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: short_read_fs MOUNTPOINT SOURCE\n");
    return 2;
  }
  FILE *source = fopen(argv[2], "rb");
  if (source == NULL) {
    perror("short_read_fs: source");
    return 1;
  }
  contents = malloc(kRequestRoom);
  size = fread(contents, 1, kRequestRoom, source);
  fclose(source);
  name = strrchr(argv[2], '/') != NULL ? strrchr(argv[2], '/') + 1 : argv[2];

  device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (device < 0) {
    perror("short_read_fs: /dev/fuse");
    return 1;
  }
  char options[128];
  snprintf(options, sizeof options, "fd=%d,rootmode=%o,user_id=%u,group_id=%u", device,
           S_IFDIR, getuid(), getgid());
  if (mount("short_read_fs", argv[1], "fuse", MS_NOSUID | MS_NODEV | MS_RDONLY, options) != 0) {
    perror("short_read_fs: mount");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);

  char *request = malloc(kRequestRoom + 4096);
  for (;;) {
    const ssize_t got = read(device, request, kRequestRoom + 4096);
    if (got < 0) {
      if (errno == EINTR || errno == ENOENT || errno == EAGAIN) continue;
      /* ENODEV: unmounted. */
      return errno == ENODEV ? 0 : 1;
    }
    if ((size_t)got < sizeof(struct fuse_in_header)) continue;
    serve((const struct fuse_in_header *)request, request + sizeof(struct fuse_in_header));
  }
}
