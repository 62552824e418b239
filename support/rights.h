// The right to real-time scheduling and to raised priority.
#pragma once

// Whether a thread of this process may switch itself to SCHED_FIFO.
bool realtime_allowed();

// Gives up, for good, the right to real-time scheduling and to nice values
// below the current one: CAP_SYS_NICE and the RTPRIO limit, with RLIMIT_NICE
// left at nice_limit (0: no nice below the current one). False when
// real-time scheduling is still possible afterwards.
bool drop_realtime_rights(unsigned nice_limit = 0);
