/*
 * Hands its arguments straight to libtracefs and returns the answer untouched, keeping no state,
 * so ownership and error rules are the library's. What it adds is a few fixed arguments: the
 * default tracing directory, all CPUs at once, and mounting on demand.
 */
#include "tracefs_calls.h"

#include <stdbool.h>
#include <tracefs.h>

int tick_tracefs_mount(const char** dir) {
  return tracefs_tracing_dir_is_mounted(true, dir);
}

char** tick_tracefs_instances(const char* regex) {
  return tracefs_instances(regex);
}

/* A list from tick_tracefs_instances() has to come back here: plain free() does not fit the way
   the library lays the list out. */
void tick_tracefs_list_free(char** list) { tracefs_list_free(list); }

struct tracefs_instance* tick_tracefs_instance_alloc(const char* name) {
  return tracefs_instance_alloc(NULL, name);
}

struct tracefs_instance* tick_tracefs_instance_create(const char* name) {
  return tracefs_instance_create(name);
}

/* Removes the instance from the kernel but leaves the struct allocated, so
   tick_tracefs_instance_free() has to follow it, not come first. */
int tick_tracefs_instance_destroy(struct tracefs_instance* instance) {
  return tracefs_instance_destroy(instance);
}

void tick_tracefs_instance_free(struct tracefs_instance* instance) {
  tracefs_instance_free(instance);
}

int tick_tracefs_event_enable(struct tracefs_instance* instance,
                              const char* system, const char* event) {
  return tracefs_event_enable(instance, system, event);
}

int tick_tracefs_event_disable(struct tracefs_instance* instance,
                               const char* system, const char* event) {
  return tracefs_event_disable(instance, system, event);
}

int tick_tracefs_event_file_write(struct tracefs_instance* instance,
                                  const char* system, const char* event,
                                  const char* file, const char* text) {
  return tracefs_event_file_write(instance, system, event, file, text);
}

int tick_tracefs_instance_file_write(struct tracefs_instance* instance,
                                     const char* file, const char* text) {
  return tracefs_instance_file_write(instance, file, text);
}

int tick_tracefs_set_affinity(struct tracefs_instance* instance,
                              const char* cpus) {
  return tracefs_instance_set_affinity(instance, cpus);
}

int tick_tracefs_set_buffer_size(struct tracefs_instance* instance,
                                 size_t kib) {
  /* The size is per CPU and -1 means all of them: 1024 KiB on 4 CPUs takes 4096 KiB. */
  return tracefs_instance_set_buffer_size(instance, kib, -1);
}

struct tep_handle* tick_tracefs_local_events(const char** systems) {
  return tracefs_local_events_system(NULL, systems);
}

int tick_tracefs_iterate(struct tep_handle* tep,
                         struct tracefs_instance* instance,
                         tick_trace_callback callback, void* context) {
  /* NULL and 0 stand for no CPU set, which selects all CPUs; a callback result other than 0 stops
     the reading early. */
  return tracefs_iterate_raw_events(tep, instance, NULL, 0, callback, context);
}
