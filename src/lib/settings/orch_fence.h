/*
 * The node's fence: the instant until which this node may run the
 * processes of the groups it owns.  orchd moves it on after every lease
 * keepalive that succeeds; every supervisor of a tag started under it
 * (ORCH_FENCE, orch_fence_path()) kills the tag's processes itself once it
 * has passed, so that it holds whether orchd runs, hangs or is gone.
 *
 * The file, written whole and renamed into place, so that a reader sees
 * the old text or the new one and never half of either:
 *   orch-fence 1
 *   boot BOOT_ID       /proc/sys/kernel/random/boot_id of the writer's boot
 *   deadline MS        milliseconds of CLOCK_BOOTTIME
 *
 * CLOCK_BOOTTIME because the wall clock steps, and CLOCK_MONOTONIC stands
 * still while the machine is suspended: a node that wakes up after its
 * lease ran out must find its fence passed, not as far off as when it
 * slept.  Its values mean nothing in another boot, so a fence written
 * before this boot counts as passed.
 */
#ifndef ORCH_FENCE_H
#define ORCH_FENCE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Largest fence file; anything longer is none of ours. */
#define ORCH_FENCE_TEXT_MAX 128
/* A boot id as the kernel writes it, without its newline. */
#define ORCH_FENCE_BOOT_LEN 36

struct orch_fence_rec {
    char boot[ORCH_FENCE_BOOT_LEN + 1];
    int64_t deadline_ms;
};

/* The clock of deadlines: milliseconds of CLOCK_BOOTTIME. */
int64_t orch_fence_now(void);

/*
 * This boot's id into BUF (ORCH_FENCE_BOOT_LEN + 1 bytes).  0, or -1 with
 * errno set when the kernel's cannot be read.
 */
int orch_fence_boot_id(char *buf);

/*
 * REC as the file's text into BUF; its length, or -1 (EINVAL) when REC is
 * not a fence (a boot id of other characters, a negative deadline) or the
 * text does not fit SIZE bytes.
 */
int orch_fence_format(const struct orch_fence_rec *rec, char *buf, size_t size);

/* TEXT of LEN bytes into *REC when it is a whole fence file: 0, or -1. */
int orch_fence_parse(const char *text, size_t len, struct orch_fence_rec *rec);

/*
 * Replaces the fence at PATH (absolute) with DEADLINE_MS of this boot: a
 * temporary file beside it, renamed over it.  0, or -1 with errno set;
 * the fence is then left as it was.
 */
int orch_fence_renew(const char *path, int64_t deadline_ms);

/*
 * The deadline of the fence at PATH (absolute) into *DEADLINE_MS.  0, or
 * -1 with errno set and *DEADLINE_MS untouched:
 *   ENOENT   there is none
 *   EPERM    not a regular file of this user's (or root's) that only its
 *            owner may write: a deadline that anyone could move is none
 *   EBADMSG  not a fence file
 *   ESTALE   written before this boot
 *   EINVAL   PATH is not absolute
 *   others   as open and read set them
 */
int orch_fence_read(const char *path, int64_t *deadline_ms);

/* What orch_fence_read's ERR means, in words. */
const char *orch_fence_strerror(int err);

#ifdef __cplusplus
}
#endif

#endif
