/* A user-space file system whose root holds the empty directories a00 to
 * a39, then "b", whose opening fails with an I/O error after 300 ms, then
 * "z", whose opening is answered (with the same error) only after ten
 * seconds, as a server that has stopped answering would never: a walk
 * fails at "b" and must end without ever asking for "z".
 *
 * With --files, the root lists the regular files f00.txt to f39.txt
 * instead, and every lookup of a name is answered (with the same error)
 * only after ten seconds: a run that fails before their turn must end
 * without ever asking for them.
 *
 * With --statfs, the root holds the empty directories alone, every one
 * answered at once, and only the question what the file system is (its
 * statistics) is answered after ten seconds: a run asks it nothing, so it
 * ends at once.
 *
 * With --too-many-once, the root holds the empty directories and "b", whose
 * first opening fails at once with "too many open files" (EMFILE) and every
 * later one succeeds: a walk fails at "b" when it asks once.
 *
 * usage: unanswered_fs MOUNTPOINT [--files | --statfs | --too-many-once]
 *        (prints "ready" once mounted)
 */
#define _GNU_SOURCE
#include <poll.h>
#include <time.h>

#include "fuse_wire.h"

enum {
  kRoot = FUSE_ROOT_ID,
  kFailing = 2,    /* "b" */
  kUnanswered = 3, /* "z" */
  kFirstEmpty = 100,
  kEmpty = 40,
  kFailingAfterMs = 300,
  kAnsweredAfterMs = 10000,
  kMostHeld = 64,
};

/* Openings held back, and when each is answered with an error. */
static uint64_t held[kMostHeld];
static long long due[kMostHeld];
static int held_count;
static int files_only;
static int statfs_held;
static int too_many_once;

static long long now_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

/* The root's entry at `index` past "." and "..": the empty directories,
 * then "b", then "z"; 0 past the end. */
static uint64_t node_at(uint64_t index, char* name) {
  if (files_only) {
    if (index >= kEmpty) return 0;
    sprintf(name, "f%02d.txt", (int)index);
    return kFirstEmpty + index;
  }
  if (index < kEmpty) {
    sprintf(name, "a%02d", (int)index);
    return kFirstEmpty + index;
  }
  if (statfs_held) return 0;
  if (index == kEmpty) {
    strcpy(name, "b");
    return kFailing;
  }
  if (too_many_once) return 0;
  if (index == kEmpty + 1) {
    strcpy(name, "z");
    return kUnanswered;
  }
  return 0;
}

static uint64_t node_named(const char* name) {
  char listed[16];
  for (uint64_t index = 0; index < kEmpty + 2; ++index) {
    const uint64_t node = node_at(index, listed);
    if (strcmp(listed, name) == 0) return node;
  }
  return 0;
}

static void attributes(uint64_t node, struct fuse_attr* attr) {
  memset(attr, 0, sizeof *attr);
  attr->ino = node;
  attr->blksize = 4096;
  attr->mode = S_IFDIR | 0555;
  attr->nlink = 2;
}

static void list(const struct fuse_in_header* in, const struct fuse_read_in* read_in) {
  char room[8192];
  size_t used = 0;
  const size_t limit = read_in->size < sizeof room ? read_in->size : sizeof room;
  for (uint64_t offset = read_in->offset;; ++offset) {
    char name[16];
    uint64_t node;
    if (offset < 2) {
      strcpy(name, offset == 0 ? "." : "..");
      node = offset == 0 ? in->nodeid : kRoot;
    } else {
      node = in->nodeid == kRoot ? node_at(offset - 2, name) : 0;
      if (node == 0) break;
    }
    const mode_t type = files_only && offset >= 2 ? S_IFREG : S_IFDIR;
    const size_t grown = fuse_add_entry(room, used, limit, node, offset, name, type);
    if (grown == 0) break;
    used = grown;
  }
  fuse_reply(in->unique, 0, room, used);
}

static void hold(uint64_t unique, int after_ms) {
  if (held_count == kMostHeld) return;
  held[held_count] = unique;
  due[held_count++] = now_ms() + after_ms;
}

static void serve(const struct fuse_in_header* in, const void* body) {
  switch (in->opcode) {
    case FUSE_INIT: fuse_reply_init(in->unique, body, 16); return;
    case FUSE_LOOKUP: {
      if (files_only) {
        hold(in->unique, kAnsweredAfterMs);
        return;
      }
      const uint64_t node = in->nodeid == kRoot ? node_named(body) : 0;
      if (node == 0) {
        fuse_reply(in->unique, ENOENT, NULL, 0);
        return;
      }
      fuse_reply_entry(in->unique, node, attributes);
      return;
    }
    case FUSE_GETATTR: fuse_reply_attributes(in->unique, in->nodeid, attributes); return;
    case FUSE_OPENDIR:
      if (too_many_once && in->nodeid == kFailing) {
        if (too_many_once++ == 1) {
          fuse_reply(in->unique, EMFILE, NULL, 0);
          return;
        }
      } else if ((in->nodeid == kFailing || in->nodeid == kUnanswered) &&
                 held_count < kMostHeld) {
        hold(in->unique, in->nodeid == kUnanswered ? kAnsweredAfterMs : kFailingAfterMs);
        return;
      }
      /* fallthrough */
    case FUSE_OPEN: {
      struct fuse_open_out out;
      memset(&out, 0, sizeof out);
      fuse_reply(in->unique, 0, &out, sizeof out);
      return;
    }
    case FUSE_READDIR: list(in, body); return;
    case FUSE_STATFS:
      if (statfs_held) {
        hold(in->unique, kAnsweredAfterMs);
        return;
      }
      /* fallthrough */
    default:
      if (!fuse_serve_common(in)) fuse_reply(in->unique, ENOSYS, NULL, 0);
      return;
  }
}

/* Answers the held openings that are due; how long until the next is. */
static int answer_due(void) {
  const long long now = now_ms();
  int wait = -1;
  for (int i = 0; i < held_count;) {
    if (due[i] <= now) {
      fuse_reply(held[i], EIO, NULL, 0);
      --held_count;
      held[i] = held[held_count];
      due[i] = due[held_count];
      continue;
    }
    const int left = (int)(due[i] - now);
    if (wait < 0 || left < wait) wait = left;
    ++i;
  }
  return wait;
}

int main(int argc, char** argv) {
  files_only = argc == 3 && strcmp(argv[2], "--files") == 0;
  statfs_held = argc == 3 && strcmp(argv[2], "--statfs") == 0;
  too_many_once = argc == 3 && strcmp(argv[2], "--too-many-once") == 0;
  if (argc != 2 + files_only + statfs_held + too_many_once) {
    fprintf(stderr, "usage: unanswered_fs MOUNTPOINT [--files | --statfs | --too-many-once]\n");
    return 2;
  }
  if (!fuse_mount_at(argv[1], "unanswered_fs")) return 1;
  char* request = malloc(kFuseRequestRoom);
  int status = 0;
  for (;;) {
    struct pollfd ready = {fuse_device, POLLIN, 0};
    if (poll(&ready, 1, answer_due()) <= 0) continue;
    const ssize_t got = fuse_next_request(request, &status);
    if (got < 0) return status;
    if (got > 0)
      serve((const struct fuse_in_header*)request, request + sizeof(struct fuse_in_header));
  }
}
