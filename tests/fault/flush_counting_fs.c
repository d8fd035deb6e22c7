/* A user-space file system that counts what it is asked to flush: it mounts
 * a directory holding one empty writable file, "out", and appends a line to
 * LOG for every flush of it (each close of a descriptor for it), for every
 * status of it asked for (the kernel keeps none), and for every write. It speaks the
 * kernel's protocol on /dev/fuse itself (fuse_wire.h). It prints "ready"
 * once mounted and serves until the mount goes away.
 *
 * usage: flush_counting_fs MOUNTPOINT LOG
 */
#define _GNU_SOURCE
#include "fuse_wire.h"

enum { kRoot = FUSE_ROOT_ID, kFile = 2 };

static uint64_t size;
static int log_file = -1;

static void attributes(uint64_t node, struct fuse_attr* attr) {
  memset(attr, 0, sizeof *attr);
  attr->ino = node;
  attr->nlink = 1;
  attr->mode = node == kRoot ? S_IFDIR | 0755 : S_IFREG | 0666;
  if (node == kFile) attr->size = size;
}

static void serve(const struct fuse_in_header* in, const void* body) {
  switch (in->opcode) {
    case FUSE_INIT: fuse_reply_init(in->unique, body, 1); return;
    case FUSE_LOOKUP:
      if (in->nodeid == kRoot && strcmp(body, "out") == 0) {
        fuse_reply_entry(in->unique, kFile, attributes);
      } else {
        fuse_reply(in->unique, ENOENT, NULL, 0);
      }
      return;
    case FUSE_GETATTR:
      if (in->nodeid == kFile && write(log_file, "status\n", 7) != 7) _exit(1);
      fuse_reply_attributes(in->unique, in->nodeid, attributes);
      return;
    case FUSE_SETATTR: fuse_reply_attributes(in->unique, in->nodeid, attributes); return;
    case FUSE_OPEN:
    case FUSE_OPENDIR: {
      struct fuse_open_out out;
      memset(&out, 0, sizeof out);
      fuse_reply(in->unique, 0, &out, sizeof out);
      return;
    }
    case FUSE_WRITE: {
      const struct fuse_write_in* write_in = body;
      struct fuse_write_out out = {write_in->size, 0};
      if (write(log_file, "write\n", 6) != 6) _exit(1);
      if (write_in->offset + write_in->size > size) size = write_in->offset + write_in->size;
      fuse_reply(in->unique, 0, &out, sizeof out);
      return;
    }
    case FUSE_FLUSH:
      if (write(log_file, "flush\n", 6) != 6) _exit(1);
      fuse_reply(in->unique, 0, NULL, 0);
      return;
    default:
      if (!fuse_serve_common(in)) fuse_reply(in->unique, ENOSYS, NULL, 0);
      return;
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: flush_counting_fs MOUNTPOINT LOG\n");
    return 2;
  }
  fuse_attributes_valid = 0;
  log_file = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_file < 0 || !fuse_mount_with(argv[1], "flush_counting_fs", 1)) return 1;
  return fuse_serve_requests(serve);
}
