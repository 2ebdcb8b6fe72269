/*
 * What the job core keeps to itself but its tests reach: the status
 * transition every status change goes through. Called with job_mutex held;
 * a transition that JobSTT forbids stops the program.
 */
#ifndef JOB_INTERNAL_H
#define JOB_INTERNAL_H

#include "block/jobs/job.h"

void job_state_transition_locked(Job *job, JobStatus s1);

#endif
