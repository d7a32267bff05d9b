#pragma once
// lwIP's operating-system types, mapped onto the core runtime's objects.
// The operations on them live in lwip_glue.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct MivoMutex;
struct MivoSemaphore;
struct MivoMessageQueue;
struct MivoThread;

// sys_arch_protect always returns 1; the value handed back is ignored.
typedef uint32_t sys_prot_t;

typedef struct sys_mutex {
    struct MivoMutex* mut;
} sys_mutex_t;

// Declared for lwIP only: the stack is configured to need no semaphore.
typedef struct sys_sem {
    struct MivoSemaphore* sem;
} sys_sem_t;

// A queue of pointers.
typedef struct sys_mbox {
    struct MivoMessageQueue* mbx;
} sys_mbox_t;

// Heap record tying an lwIP thread function to its core thread.
typedef struct ThreadWrapper ThreadWrapper;

typedef struct sys_thread {
    ThreadWrapper* thread_handle;
} sys_thread_t;

// Entry of every lwIP thread: runs the wrapper's function (lwip_glue).
int32_t sys_thread_wrapper(void* arg);

// An object is valid once its core object exists.
#define sys_mutex_valid(m) ((m) != NULL && (m)->mut != NULL)
#define sys_mutex_set_invalid(m) ((m)->mut = NULL)
#define sys_sem_valid(s) ((s) != NULL && (s)->sem != NULL)
#define sys_sem_set_invalid(s) ((s)->sem = NULL)
#define sys_mbox_valid(mb) ((mb) != NULL && (mb)->mbx != NULL)
#define sys_mbox_set_invalid(mb) ((mb)->mbx = NULL)

#ifdef __cplusplus
}
#endif
