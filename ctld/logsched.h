// Rollover schedule and hourly size checks of live logs: once an hour a
// long-running program asks whether daemon.raw or qdxim.raw is due, by a
// schedule entry or by size, and then copies the log to a new version and
// truncates it in place ("copy and truncate"), so that writers keep their
// open descriptors. The settings come from the log context's log-settings
// hook; without a hook nothing is ever due.
#pragma once

#include <sys/types.h>

#include "kbdirs.h"
#include "kbvallist.h"

// One copy job: the log, the render log (empty when none), the versions to
// keep, and whether the worker runs in a forked child (it then ends the
// child with status 0).
struct log_copy_job {
  char path[KB_PATH_MAX];
  char second_path[KB_PATH_MAX];
  int versions;
  int fork;
};

// 1 when an entry of the schedule is due now, else 0. Entries, tried in
// order: "HH:MM" (the hour from that time of day), a weekday name (the first
// hour of that day), "<n> day every month" (the first hour of day n).
int log_schedule_due(const vallist_t *schedule);

// "sunday" 0 to "saturday" 6 (exact lower case); anything else 7.
int log_weekday_index(const char *word);

// The hourly check of daemon.raw / qdxim.raw at `path`: -1 when nothing was
// done (or the settings could not be had), 0 when the copy and truncate ran
// in this process, else the pid of the forked worker (the caller reaps it).
// Each log has one job buffer: two checks of the same log must not overlap.
pid_t log_hourly_check_daemon(const char *path, const char *banner, int fork_flag);
pid_t log_hourly_check_im(const char *path, const char *banner, int fork_flag);

// The worker: copies the log to a new version, truncates it under its file
// lock, keeps the last block's lines in both files, prunes old versions, then
// does the same for the render log.
void log_copy_truncate(log_copy_job *job);
