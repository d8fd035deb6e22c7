/* A user-space file system whose reads come short: it mounts a directory
 * holding one read-only file with the bytes of SOURCE under SOURCE's own
 * name, opened for direct I/O so that the kernel passes each read through,
 * and answers every read with at most 4 KiB. It speaks the kernel's protocol
 * on /dev/fuse itself (fuse_wire.h). It prints "ready" once
 * mounted and serves until the mount goes away.
 *
 * usage: short_read_fs MOUNTPOINT SOURCE   (SOURCE of at most 1 MiB)
 */
#define _GNU_SOURCE
#include "fuse_wire.h"

enum { kRoot = FUSE_ROOT_ID, kFile = 2, kMostPerRead = 4096, kSourceRoom = 1 << 20 };

static char* contents;
static size_t size;
static const char* name;

static void attributes(uint64_t node, struct fuse_attr* attr) {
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

static void list(uint64_t unique, const struct fuse_read_in* in) {
  char room[4096];
  size_t used = 0;
  const char* names[] = {".", "..", name};
  const uint64_t nodes[] = {kRoot, kRoot, kFile};
  const uint32_t modes[] = {S_IFDIR, S_IFDIR, S_IFREG};
  const size_t limit = in->size < sizeof room ? in->size : sizeof room;
  for (uint64_t i = in->offset; i < 3; ++i) {
    const size_t grown = fuse_add_entry(room, used, limit, nodes[i], i, names[i], modes[i]);
    if (grown == 0) break;
    used = grown;
  }
  fuse_reply(unique, 0, room, used);
}

static void serve(const struct fuse_in_header* in, const void* body) {
  switch (in->opcode) {
    case FUSE_INIT: fuse_reply_init(in->unique, body, 1); return;
    case FUSE_LOOKUP:
      if (in->nodeid == kRoot && strcmp(body, name) == 0) {
        fuse_reply_entry(in->unique, kFile, attributes);
      } else {
        fuse_reply(in->unique, ENOENT, NULL, 0);
      }
      return;
    case FUSE_GETATTR: fuse_reply_attributes(in->unique, in->nodeid, attributes); return;
    case FUSE_OPEN:
    case FUSE_OPENDIR: {
      struct fuse_open_out out;
      memset(&out, 0, sizeof out);
      if (in->opcode == FUSE_OPEN) out.open_flags = FOPEN_DIRECT_IO;
      fuse_reply(in->unique, 0, &out, sizeof out);
      return;
    }
    case FUSE_READ: {
      const struct fuse_read_in* read_in = body;
      size_t count = 0;
      if (read_in->offset < size) {
        count = size - read_in->offset;
        if (count > read_in->size) count = read_in->size;
        if (count > kMostPerRead) count = kMostPerRead;
      }
      fuse_reply(in->unique, 0, contents + (count > 0 ? read_in->offset : 0), count);
      return;
    }
    case FUSE_READDIR: list(in->unique, body); return;
    default:
      if (!fuse_serve_common(in)) fuse_reply(in->unique, ENOSYS, NULL, 0);
      return;
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: short_read_fs MOUNTPOINT SOURCE\n");
    return 2;
  }
  FILE* source = fopen(argv[2], "rb");
  if (source == NULL) {
    perror("short_read_fs: source");
    return 1;
  }
  contents = malloc(kSourceRoom);
  size = fread(contents, 1, kSourceRoom, source);
  fclose(source);
  name = strrchr(argv[2], '/') != NULL ? strrchr(argv[2], '/') + 1 : argv[2];
  if (!fuse_mount_at(argv[1], "short_read_fs")) return 1;

  return fuse_serve_requests(serve);
}
