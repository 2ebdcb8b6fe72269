/*
 * The texts of the block job layer: what a blocked operation on a held
 * node, a refused change or query, and the edge of a job report, shared
 * with its tests.
 */
#ifndef BLOCKJOB_MESSAGES_H
#define BLOCKJOB_MESSAGES_H

/* job type name */
inline constexpr char BLOCKJOB_MSG_IN_USE[] = "block device is in use by block job: %s";
inline constexpr char BLOCKJOB_MSG_NO_CHANGE[] = "Job type does not support change";
inline constexpr char BLOCKJOB_MSG_QUERY_INTERNAL[] = "Cannot query YOVA internal jobs";
/* job type name, job ID: how a permission conflict names the job's edge */
inline constexpr char BLOCKJOB_MSG_PARENT_DESC[] = "%s job '%s'";
/* The name and the wanted value of a rejected speed (YAPI_MSG_EXPECTS). */
inline constexpr char BLOCKJOB_SPEED_PARAM[] = "speed";
inline constexpr char BLOCKJOB_SPEED_EXPECTS[] = "a non-negative value";

#endif
