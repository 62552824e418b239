/* The calls of libtracefs that the trace session makes, from C: the
 * library's header is C, not C++. Each returns what the library's call of
 * the same name returns (negative or NULL on failure). */
#ifndef TICK_TRACEFS_CALLS_H
#define TICK_TRACEFS_CALLS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct tracefs_instance;
struct tep_handle;
struct tep_event;
struct tep_record;

// A typedef, not using: the header is C's too.
// NOLINTNEXTLINE(modernize-use-using)
typedef int (*tick_trace_callback)(struct tep_event*, struct tep_record*, int,
                                   void*);

/* tracefs_tracing_dir_is_mounted(true, dir): mounts tracefs if need be. */
int tick_tracefs_mount(const char** dir);
char** tick_tracefs_instances(const char* regex);
void tick_tracefs_list_free(char** list);
struct tracefs_instance* tick_tracefs_instance_alloc(const char* name);
struct tracefs_instance* tick_tracefs_instance_create(const char* name);
int tick_tracefs_instance_destroy(struct tracefs_instance* instance);
void tick_tracefs_instance_free(struct tracefs_instance* instance);
int tick_tracefs_event_enable(struct tracefs_instance* instance,
                              const char* system, const char* event);
int tick_tracefs_event_disable(struct tracefs_instance* instance,
                               const char* system, const char* event);
int tick_tracefs_event_file_write(struct tracefs_instance* instance,
                                  const char* system, const char* event,
                                  const char* file, const char* text);
int tick_tracefs_instance_file_write(struct tracefs_instance* instance,
                                     const char* file, const char* text);
int tick_tracefs_set_affinity(struct tracefs_instance* instance,
                              const char* cpus);
int tick_tracefs_set_buffer_size(struct tracefs_instance* instance, size_t kib);
/* The event formats of the systems named (NULL-ended). */
struct tep_handle* tick_tracefs_local_events(const char** systems);
/* Reads every CPU's raw buffer, oldest first, emptying it. */
int tick_tracefs_iterate(struct tep_handle* tep,
                         struct tracefs_instance* instance,
                         tick_trace_callback callback, void* context);

#ifdef __cplusplus
}
#endif

#endif
