/*
 * librmx hooks for tests; never called by the programs of a node.
 */
#ifndef RMX_TESTING_H
#define RMX_TESTING_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The next N gets of this process that would answer 0 answer RMX_ERR_SEQID
 * instead, with the value still filled in, so that the retry paths of a
 * reader run deterministically.  Gets that fail for another reason do not
 * count.  0 turns it off.  The count starts from ORCH_FAILPOINT_SEQID
 * (orch_failpoint_seqid()) at the first get of the process; this call
 * replaces it.
 */
void rmx_failpoint_seqid(int n);

#ifdef __cplusplus
}
#endif

#endif
