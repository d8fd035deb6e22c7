/* What the fault tests' user-space file systems share: they speak the
 * kernel's protocol on /dev/fuse themselves, so they need no library. */
#pragma once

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

/* Room for the largest request the kernel sends. */
enum { kFuseRequestRoom = (1 << 20) + 4096 };

static int fuse_device = -1;

static void fuse_reply(uint64_t unique, int error, const void* body, size_t length) {
  struct fuse_out_header header = {(uint32_t)(sizeof header + length), -error, unique};
  struct iovec pieces[2] = {{&header, sizeof header}, {(void*)body, length}};
  /* A request the kernel gave up on (interrupted) takes no answer: ENOENT. */
  if (writev(fuse_device, pieces, body != NULL ? 2 : 1) < 0 && errno != ENOENT) {
    perror("fuse reply");
  }
}

static void fuse_reply_init(uint64_t unique, const struct fuse_init_in* init,
                            uint16_t max_background) {
  struct fuse_init_out out;
  memset(&out, 0, sizeof out);
  out.major = FUSE_KERNEL_VERSION;
  out.minor = FUSE_KERNEL_MINOR_VERSION;
  out.max_readahead = init->max_readahead;
  out.max_background = max_background;
  out.congestion_threshold = max_background;
  out.max_write = 4096;
  out.time_gran = 1;
  fuse_reply(unique, 0, &out, sizeof out);
}

/* Fills in a node's attributes. */
typedef void (*fuse_attributes)(uint64_t node, struct fuse_attr* attr);

/* How long the kernel may keep the attributes it is given, in seconds: with
 * 0, every status asked for is a request. */
static uint64_t fuse_attributes_valid = 60;

static void fuse_reply_entry(uint64_t unique, uint64_t node, fuse_attributes fill) {
  struct fuse_entry_out out;
  memset(&out, 0, sizeof out);
  out.nodeid = node;
  out.entry_valid = 60;
  out.attr_valid = fuse_attributes_valid;
  fill(node, &out.attr);
  fuse_reply(unique, 0, &out, sizeof out);
}

static void fuse_reply_attributes(uint64_t unique, uint64_t node, fuse_attributes fill) {
  struct fuse_attr_out out;
  memset(&out, 0, sizeof out);
  out.attr_valid = fuse_attributes_valid;
  fill(node, &out.attr);
  fuse_reply(unique, 0, &out, sizeof out);
}

/* Appends the listing's entry at `offset` to `room`, which holds `used`
 * bytes of at most `limit`; 0 where it does not fit. */
static inline size_t fuse_add_entry(char* room, size_t used, size_t limit, uint64_t node,
                                    uint64_t offset, const char* name, uint32_t mode) {
  const size_t length = strlen(name);
  const size_t whole = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + length);
  if (used + whole > limit) return 0;
  struct fuse_dirent* entry = (struct fuse_dirent*)(room + used);
  memset(entry, 0, whole);
  entry->ino = node;
  entry->off = offset + 1;
  entry->namelen = (uint32_t)length;
  entry->type = mode >> 12;
  memcpy(entry->name, name, length);
  return used + whole;
}

/* Answers what every one of these file systems answers alike; false for
 * a request that is its own to answer. */
static int fuse_serve_common(const struct fuse_in_header* in) {
  switch (in->opcode) {
    case FUSE_STATFS: {
      struct fuse_statfs_out out;
      memset(&out, 0, sizeof out);
      out.st.bsize = 4096;
      out.st.frsize = 4096;
      out.st.namelen = 255;
      fuse_reply(in->unique, 0, &out, sizeof out);
      return 1;
    }
    case FUSE_RELEASE:
    case FUSE_RELEASEDIR:
    case FUSE_FLUSH: fuse_reply(in->unique, 0, NULL, 0); return 1;
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT: return 1;
    case FUSE_DESTROY: fuse_reply(in->unique, 0, NULL, 0); exit(0);
    default: return 0;
  }
}

/* Mounts the file system `name` at `mountpoint`, read-only unless
 * `writable`, and prints "ready"; false with the reason on standard error
 * where it cannot. */
static int fuse_mount_with(const char* mountpoint, const char* name, int writable) {
  fuse_device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse_device < 0) {
    perror("/dev/fuse");
    return 0;
  }
  char options[128];
  snprintf(options, sizeof options, "fd=%d,rootmode=%o,user_id=%u,group_id=%u", fuse_device,
           S_IFDIR, getuid(), getgid());
  const unsigned long flags = MS_NOSUID | MS_NODEV | (writable ? 0 : MS_RDONLY);
  if (mount(name, mountpoint, "fuse", flags, options) != 0) {
    perror("mount");
    return 0;
  }
  printf("ready\n");
  fflush(stdout);
  return 1;
}

static inline int fuse_mount_at(const char* mountpoint, const char* name) {
  return fuse_mount_with(mountpoint, name, 0);
}

/* Reads the next request into `request`: its length, 0 for none this time,
 * or -1 once the mount is gone (with `status` the server's exit status). */
static ssize_t fuse_next_request(char* request, int* status) {
  const ssize_t got = read(fuse_device, request, kFuseRequestRoom);
  if (got < 0) {
    if (errno == EINTR || errno == ENOENT || errno == EAGAIN) return 0;
    /* ENODEV: unmounted. */
    *status = errno == ENODEV ? 0 : 1;
    return -1;
  }
  return (size_t)got < sizeof(struct fuse_in_header) ? 0 : got;
}

/* Answers each request with `serve` until the mount goes away; the
 * server's exit status. */
static inline int fuse_serve_requests(void (*serve)(const struct fuse_in_header*, const void*)) {
  char* request = malloc(kFuseRequestRoom);
  int status = 0;
  for (;;) {
    const ssize_t got = fuse_next_request(request, &status);
    if (got < 0) return status;
    if (got > 0)
      serve((const struct fuse_in_header*)request, request + sizeof(struct fuse_in_header));
  }
}
